// The lock of the serial port and the port-listing and port-detection jobs,
// which take no lock and always look at the machine's real ports.
#include "driver/jobs.hpp"

#include "text.hpp"

namespace e_tarvo_driver::driver {

FifoLock DEVICE_LOCK;

namespace detail {

#ifdef E_TARVO_TEST_HOOKS
namespace {
std::chrono::milliseconds test_reply_timeout() {
  static const std::chrono::milliseconds timeout = [] {
    auto text = text::env_text("E_TARVO_TEST_REPLY_TIMEOUT_MS");
    if (!text) return serial::REPLY_TIMEOUT;
    auto ms = config_detail::parse_unsigned(*text, 3'600'000);
    return ms ? std::chrono::milliseconds(*ms) : serial::REPLY_TIMEOUT;
  }();
  return timeout;
}

Result<DeviceReply> exchange_with_test_timeout(void* context, std::uint8_t command,
                                               std::string_view data) {
  return serial::exchange_frame(*static_cast<SerialPort*>(context), command, data,
                                test_reply_timeout());
}
}  // namespace

ExchangeFn real_exchange() {
  if (test_reply_timeout() == serial::REPLY_TIMEOUT) return &serial::serial_exchange;
  return &exchange_with_test_timeout;
}
#else
ExchangeFn real_exchange() {
  return &serial::serial_exchange;
}
#endif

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
