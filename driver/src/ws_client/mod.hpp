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
#include "ws_client/api_key.hpp"
#include "ws_client/endpoint.hpp"

namespace e_tarvo_driver::ws_client {

inline constexpr std::chrono::seconds RECONNECT_DELAY{1};
inline constexpr std::uint32_t RECONNECT_FAST_ATTEMPTS = 6;
inline constexpr std::chrono::seconds RECONNECT_SLOW_DELAY{300};
inline constexpr std::chrono::seconds PING_INTERVAL{30};
// Name resolution, TCP connection, TLS handshake and upgrade together.
inline constexpr std::chrono::seconds CONNECT_DEADLINE{30};

// The application PING, a text message.
inline constexpr std::string_view PING_MESSAGE = R"({"type":"PING"})";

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
