// Cloud messages: the strict reader, then the whole handling against the
// simulated module (bills certified, checks, information, port listing), with
// every reply checked to be one JSON object of the expected type.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "driver/mock.hpp"
#include "fuzz_check.hpp"
#include "logging.hpp"
#include "ws_client/handlers.hpp"
#include "ws_client/message.hpp"

namespace ws = e_tarvo_driver::ws_client;
namespace logging = e_tarvo_driver::logging;
using e_tarvo_driver::Level;

namespace {

// The "type" of the reply that each message asks for; none for "PONG".
std::optional<std::string_view> reply_type(const ws::IncomingMsg& message) {
  struct Visitor {
    std::optional<std::string_view> operator()(const ws::Certify&) const { return "BILL_RESULT"; }
    std::optional<std::string_view> operator()(const ws::Check&) const { return "CHECK_RESULT"; }
    std::optional<std::string_view> operator()(const ws::Info&) const { return "INFO_RESULT"; }
    std::optional<std::string_view> operator()(const ws::Ports&) const { return "PORTS_RESULT"; }
    std::optional<std::string_view> operator()(const ws::Pong&) const { return std::nullopt; }
  };
  return std::visit(Visitor{}, message);
}

// Runs the handling to its end; a handling that does not end is a hang.
std::optional<std::string> handle(std::string text) {
  boost::asio::io_context context;
  std::optional<std::optional<std::string>> result;
  auto task = ws::handle_message(std::move(text));
  boost::asio::co_spawn(context, std::move(task),
                        [&result](std::exception_ptr e, std::optional<std::string> reply) {
                          FUZZ_CHECK(!e);
                          result.emplace(std::move(reply));
                        });
  context.run();
  FUZZ_CHECK(result.has_value());
  return std::move(*result);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  e_tarvo_driver::RuntimeConfig config;
  config.mock = true;
  e_tarvo_driver::replace_config_for_testing(config);
  e_tarvo_driver::driver::mock::set_mock_reply_delay_for_testing(std::chrono::milliseconds(0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return -1;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto message = ws::parse_incoming(text);

  logging::ScopedCapture capture;
  const auto reply = handle(text);

  for (const auto& event : capture.events()) {
    // Nothing in the handling is meant to throw: it would end in this line.
    FUZZ_CHECK(!event.message.starts_with("[wss] Erreur interne"));
    // Every line can be written, whatever the message held.
    const std::string line =
        logging::format_line(std::chrono::system_clock::now(), event.level, event.target,
                             event.message, event.fields, {}, false);
    FUZZ_CHECK(!line.empty() && line.back() == '\n');
    FUZZ_CHECK(line.find('\n') == line.size() - 1);
  }

  if (!message) {
    FUZZ_CHECK(!reply.has_value());
    return 0;
  }
  const auto expected_type = reply_type(*message);
  FUZZ_CHECK(reply.has_value() == expected_type.has_value());
  if (!reply) return 0;
  const auto value = nlohmann::json::parse(*reply, nullptr, false);
  FUZZ_CHECK(!value.is_discarded() && value.is_object());
  FUZZ_CHECK(value.value("type", std::string()) == *expected_type);
  if (const auto* certify = std::get_if<ws::Certify>(&*message)) {
    FUZZ_CHECK(value.value("invoiceId", std::string()) == certify->invoice_id);
  }
  return 0;
}
