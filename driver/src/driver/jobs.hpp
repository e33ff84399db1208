// Every module operation runs as one job on the blocking pool: against the
// simulated module when mock is set, else on the real port under DEVICE_LOCK.
#pragma once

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
// Open, run, close, then release `guard`; `operation` runs only when the port
// opened.
template <class Op>
auto run_real_job(Op& operation, FifoLock::Guard& guard)
    -> std::invoke_result_t<Op&, void*, ExchangeFn> {
  const FifoLock::Guard held = std::move(guard);
  auto port = open_port();
  if (!port) return std::unexpected(std::move(port.error()));
  return operation(static_cast<void*>(&*port), &serial::serial_exchange);
  // the port closes before the lock is released (reverse order of construction),
  // also when `operation` throws
}
}  // namespace detail

// Runs one module operation, a callable (void* context, ExchangeFn) returning
// Result<T>, as a job and awaits it. A real job first waits for DEVICE_LOCK
// without a thread, then takes a blocking-pool thread while it holds it. With
// JobWait::UntilCancelled, a cancellation while waiting ends the coroutine
// with operation_aborted and the job never runs. A job that does not complete
// gives DriverError::Internal with the failure's text.
template <class Op>
auto run_module_job(Op operation, JobWait wait = JobWait::Always)
    -> boost::asio::awaitable<std::invoke_result_t<Op&, void*, ExchangeFn>> {
  using R = std::invoke_result_t<Op&, void*, ExchangeFn>;
  const bool simulated = config().mock;
  std::expected<R, std::string> outcome;
  if (simulated) {
    log_info(target::SERIAL, "[mock] Appel QPA simulé (QPA_MOCK=true)");
    // Named before the co_await: g++ 12 corrupts lambda temporaries passed by
    // value to a coroutine inside a co_await expression.
    auto job = [operation = std::move(operation)]() mutable -> R {
      return operation(nullptr, &mock::mock_exchange);
    };
    outcome = co_await spawn_blocking(std::move(job));
  } else {
    // A job that must run is not stopped by a cancellation of its caller.
    const bool throw_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    if (wait == JobWait::Always) co_await boost::asio::this_coro::throw_if_cancelled(false);
    auto guard = co_await DEVICE_LOCK.lock(wait == JobWait::UntilCancelled
                                               ? FifoLock::OnCancel::GiveUp
                                               : FifoLock::OnCancel::KeepWaiting);
    auto job = [operation = std::move(operation), guard = std::move(guard)]() mutable -> R {
      return detail::run_real_job(operation, guard);
    };
    outcome = co_await spawn_blocking(std::move(job));
    co_await boost::asio::this_coro::throw_if_cancelled(throw_if_cancelled);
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
