// Every module operation runs as one job on the blocking pool: against the
// simulated module when mock is set, else on the real port under DEVICE_LOCK.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "config.hpp"
#include "driver/device_lock.hpp"
#include "driver/mock.hpp"
#include "driver/port.hpp"
#include "driver/serial.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "runtime.hpp"

namespace e_tarvo_driver::driver {

// Held by every real-module job from before the port is opened until after it
// is closed. Jobs get it in the order they asked for it; a job waiting for it
// holds no thread.
extern FifoLock DEVICE_LOCK;

// Whether a job still waiting for the port goes away when its caller is
// cancelled (a local client that has closed its connection), or always runs
// (a bill from the cloud).
enum class JobWait { Always, UntilCancelled };

namespace detail {
// Open, run, close, then release `held`; `operation` runs only when the port
// opened. The port, a local, closes before the parameter `held` goes, also
// when `operation` throws.
template <class Op>
auto run_real_job(Op& operation, [[maybe_unused]] FifoLock::Guard held)
    -> std::invoke_result_t<Op&, void*, ExchangeFn> {
  auto port = open_port();
  if (!port) return std::unexpected(std::move(port.error()));
  return operation(static_cast<void*>(&*port), &serial::serial_exchange);
}

// Waits for DEVICE_LOCK, then runs the job on the blocking pool while holding
// it. Once the lock is held, the job runs and its outcome is returned whatever
// the caller does: a cancellation only ends the wait, and only with GiveUp.
template <class Op>
auto lock_and_run(Op operation, FifoLock::OnCancel on_cancel) -> boost::asio::awaitable<
    std::expected<std::invoke_result_t<Op&, void*, ExchangeFn>, std::string>> {
  using R = std::invoke_result_t<Op&, void*, ExchangeFn>;
  auto guard = co_await DEVICE_LOCK.lock(on_cancel);
  auto job = [operation = std::move(operation), guard = std::move(guard)]() mutable -> R {
    return run_real_job(operation, std::move(guard));
  };
  co_return co_await spawn_blocking(std::move(job));
}
}  // namespace detail

// Runs one module operation, a callable (void* context, ExchangeFn) returning
// Result<T>, as a job and awaits it. A real job first waits for DEVICE_LOCK
// without a thread, then takes a blocking-pool thread while it holds it. With
// JobWait::UntilCancelled, a cancellation while waiting ends the coroutine
// with operation_aborted and the job never runs; once the job has started its
// result is returned. With JobWait::Always a cancellation changes nothing. A
// job that does not complete gives DriverError::Internal with the failure's
// text.
template <class Op>
auto run_module_job(Op operation, JobWait wait = JobWait::Always)
    -> boost::asio::awaitable<std::invoke_result_t<Op&, void*, ExchangeFn>> {
  using R = std::invoke_result_t<Op&, void*, ExchangeFn>;
  std::expected<R, std::string> outcome;
  if (config().mock) {
    log_info(target::SERIAL, "[mock] Appel QPA simulé (QPA_MOCK=true)");
    // Named first (see runtime.hpp on coroutine temporaries).
    auto job = [operation = std::move(operation)]() mutable -> R {
      return operation(nullptr, &mock::mock_exchange);
    };
    outcome = co_await spawn_blocking(std::move(job));
  } else if (wait == JobWait::UntilCancelled) {
    auto waiting = detail::lock_and_run(std::move(operation), FifoLock::OnCancel::GiveUp);
    outcome = co_await std::move(waiting);
  } else {
    // A cancellation of the caller neither ends the wait nor the job: the
    // caller's throw_if_cancelled is off meanwhile and put back on every way
    // out. (It belongs to the whole coroutine stack and only a co_await can
    // change it, so a destructor cannot put it back.)
    const bool throw_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    std::exception_ptr failure;
    try {
      auto waiting = detail::lock_and_run(std::move(operation), FifoLock::OnCancel::KeepWaiting);
      outcome = co_await std::move(waiting);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throw_if_cancelled);
    if (failure) std::rethrow_exception(failure);
  }
  if (!outcome) co_return R(std::unexpected(DriverError::internal(std::move(outcome.error()))));
  co_return std::move(*outcome);
}

// The machine's serial ports (never the simulated module).
boost::asio::awaitable<Result<std::vector<SerialPortEntry>>> list_ports();

// The detected module port, or none (also when the job does not complete).
boost::asio::awaitable<std::optional<std::string>> detect_port();

namespace detail {
// list_ports and detect_port over another job body (tests).
boost::asio::awaitable<Result<std::vector<SerialPortEntry>>> list_ports_with(
    Result<std::vector<SerialPortEntry>> (*task)());
boost::asio::awaitable<std::optional<std::string>> detect_port_with(
    std::optional<std::string> (*task)());
}  // namespace detail

}  // namespace e_tarvo_driver::driver
