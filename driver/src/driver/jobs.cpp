// The lock of the serial port and the port-listing and port-detection jobs,
// which take no lock and always look at the machine's real ports.
#include "driver/jobs.hpp"

namespace e_tarvo_driver::driver {

FifoLock DEVICE_LOCK;

namespace detail {

boost::asio::awaitable<Result<std::vector<SerialPortEntry>>> list_ports_with(
    Result<std::vector<SerialPortEntry>> (*task)()) {
  auto outcome = co_await spawn_blocking(task);
  if (!outcome) co_return std::unexpected(DriverError::internal(std::move(outcome.error())));
  co_return std::move(*outcome);
}

boost::asio::awaitable<std::optional<std::string>> detect_port_with(
    std::optional<std::string> (*task)()) {
  auto outcome = co_await spawn_blocking(task);
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

}  // namespace detail

boost::asio::awaitable<Result<std::vector<SerialPortEntry>>> list_ports() {
  return detail::list_ports_with(&list_ports_task);
}

boost::asio::awaitable<std::optional<std::string>> detect_port() {
  return detail::detect_port_with(&detect_port_task);
}

}  // namespace e_tarvo_driver::driver
