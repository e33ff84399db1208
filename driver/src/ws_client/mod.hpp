// The cloud connection: one secure WebSocket to the cloud service at a time,
// authenticated by the API key, with the application PING, the hand-over of
// every text message to the message handler and the reconnection policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "logging.hpp"

namespace e_tarvo_driver::ws_client {

// The built-in trusted roots, generated at configure time.
extern const std::string_view BUILTIN_ROOT_CERTIFICATES;

inline constexpr std::chrono::seconds RECONNECT_DELAY{1};
inline constexpr std::uint32_t RECONNECT_FAST_ATTEMPTS = 6;
inline constexpr std::chrono::seconds RECONNECT_SLOW_DELAY{300};
inline constexpr std::chrono::seconds PING_INTERVAL{30};
// Name resolution, TCP connection, TLS handshake and upgrade together.
inline constexpr std::chrono::seconds CONNECT_DEADLINE{30};

// The application PING, a text message.
inline constexpr std::string_view PING_MESSAGE = R"({"type":"PING"})";
// The path of the cloud endpoint.
inline constexpr std::string_view ENDPOINT_PATH = "/api/qpa-ws";

// Takes the text of one received message; gives the reply text or nothing.
// It does not fail: every error inside it becomes a reply or a log line.
using MessageHandler =
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::string text)>;

// How a connection ended: a clean end, or a failure with its French text.
using Outcome = std::expected<void, std::string>;

struct ConnectOptions {
  // PEM text of the certificate authorities to trust instead of the built-in
  // roots; none: the built-in roots.
  std::optional<std::string> trusted_roots_pem;
  std::chrono::milliseconds ping_interval = PING_INTERVAL;
  std::chrono::milliseconds connect_deadline = CONNECT_DEADLINE;
};

struct RunOptions {
  ConnectOptions connect;
  // Length of one second of the reconnection policy's waits.
  std::chrono::milliseconds policy_second = std::chrono::seconds(1);
  // Waits between connections; none: a timer of the running executor.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// The parts of the endpoint URL a connection uses.
struct Endpoint {
  std::string host;  // for name resolution and the certificate check: no brackets
  std::uint16_t port = 443;
  std::string host_header;  // as sent in "Host": brackets for IPv6, ":port" unless 443
  std::string target;       // the request path
};

// wss://host[:port]/api/qpa-ws; the reason of a refusal otherwise.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view url);

// Checks that "Bearer {key}" is a valid header value (no byte below 0x20
// other than tab, no 0x7F); the reason of a refusal otherwise, without the key.
std::expected<void, std::string> check_authorization_value(std::string_view value);

// The endpoint of the cloud service: DRIVER_WSS_URL when set and not empty,
// else the built-in one. Read after config() has loaded the ".env" files.
std::string cloud_ws_url();

// What the task does after a connection ends, and the state it keeps between
// connections.
struct ReconnectPolicy {
  std::uint32_t reconnect_attempt = 0;
  std::uint64_t backoff_secs = 1;

  struct Step {
    std::chrono::seconds wait;
    Level level;
    std::string log_line;
  };
  // Updates the state for the outcome and tells the wait and the log line.
  Step after(const Outcome& outcome);
};

// Runs one connection to its end. Logs its progress lines; logs nothing of
// its failure, which comes back as the text.
boost::asio::awaitable<Outcome> connect_and_run(std::string url, std::string api_key,
                                                MessageHandler handler,
                                                ConnectOptions options = {});

// Runs one connection after another, forever, waiting between them as the
// reconnection policy says.
boost::asio::awaitable<void> run_ws_client(std::string url, std::string api_key,
                                           MessageHandler handler, RunOptions options = {});

// The driver's cloud task: the endpoint from cloud_ws_url(), the key from
// config(). Never returns.
boost::asio::awaitable<void> run_ws_client(MessageHandler handler);

}  // namespace e_tarvo_driver::ws_client
