// Every module operation runs as one job on the blocking pool: against the
// simulated module when mock is set, else on the real port under DEVICE_LOCK.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "driver/mock.hpp"
#include "driver/port.hpp"
#include "driver/serial.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "runtime.hpp"

namespace e_tarvo_driver::driver {

// Held by every real-module job from before the port is opened until after it
// is closed.
extern std::mutex DEVICE_LOCK;

namespace detail {
// Lock, open, run, close, unlock; `operation` runs only when the port opened.
template <class Op>
auto run_real_job(Op& operation) -> std::invoke_result_t<Op&, void*, ExchangeFn> {
  std::lock_guard lock(DEVICE_LOCK);
  auto port = open_port();
  if (!port) return std::unexpected(std::move(port.error()));
  return operation(static_cast<void*>(&*port), &serial::serial_exchange);
  // the port closes before the lock is released (reverse order of construction)
}
}  // namespace detail

// Runs one module operation, a callable (void* context, ExchangeFn) returning
// Result<T>, as a job and awaits it. A job that does not complete gives
// DriverError::Internal with the failure's text.
template <class Op>
auto run_module_job(Op operation)
    -> boost::asio::awaitable<std::invoke_result_t<Op&, void*, ExchangeFn>> {
  using R = std::invoke_result_t<Op&, void*, ExchangeFn>;
  const bool simulated = config().mock;
  if (simulated) log_info(target::SERIAL, "[mock] Appel QPA simulé (QPA_MOCK=true)");
  // Named before the co_await: g++ 12 corrupts lambda temporaries passed by
  // value to a coroutine inside a co_await expression.
  auto job = [simulated, operation = std::move(operation)]() mutable -> R {
    if (simulated) return operation(nullptr, &mock::mock_exchange);
    return detail::run_real_job(operation);
  };
  auto outcome = co_await spawn_blocking(std::move(job));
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
