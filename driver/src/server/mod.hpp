// The driver's local HTTP diagnostic API: the router with its cross-origin
// rule, request log and request tracing, the listener bind and the server loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "logging.hpp"

namespace e_tarvo_driver::server {

// Target of the request-tracing span and events (debug level, except
// "response failed").
inline constexpr std::string_view TRACE_TARGET = "e_tarvo_driver::server::trace";

// The status logged for a request whose client went away before its answer
// was ready (no answer is sent).
inline constexpr unsigned CLIENT_CLOSED_REQUEST = 499;

// The methods answered on a known path, as sent in the "allow" header of a 405.
inline constexpr std::string_view ALLOWED_METHODS = "GET,HEAD";

// The "vary" value added to every answer by the cross-origin layer.
inline constexpr std::string_view CORS_VARY =
    "origin, access-control-request-method, access-control-request-headers";

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// A request as the layers and the routes see it.
struct Request {
  std::string method;  // as received: "GET", "OPTIONS", "get", ...
  std::string target;  // the request target: path and query
  std::string version = "HTTP/1.1";
  std::vector<Header> headers;
  // The request-tracing span, while the request is inside the layers.
  const LogSpan* span = nullptr;

  // The first header of that name (names compare case-insensitively).
  const std::string* header(std::string_view name) const;
};

// A complete answer: status, headers and body. The connection adds
// "content-length" and "date" and leaves the body out for HEAD.
struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;

  const std::string* header(std::string_view name) const;
  // Every header of that name (case-insensitive), in order.
  std::vector<std::string> header_values(std::string_view name) const;
  // Replaces every header of that name by one.
  void set_header(std::string_view name, std::string value);
  void add_header(std::string_view name, std::string value);
};

// Compact JSON text; invalid UTF-8 in texts is replaced, never thrown.
std::string compact_json(const nlohmann::json& value);

// An answer with a compact JSON body and "content-type" "application/json".
Response json_response(unsigned status, const nlohmann::json& body);

// The path of a request target without its query ("" stays "").
std::string_view request_path(std::string_view target);

// The standard reason phrase of a status ("Service Unavailable"), or "".
std::string_view reason_phrase(unsigned status);

// Who may read the answers from another origin.
struct CorsRule {
  bool any_origin = true;            // "*" on every answer
  std::vector<std::string> origins;  // else: exactly these, byte for byte

  bool operator==(const CorsRule&) const = default;
};

// The rule of a `cors_origins` list: empty allows any origin; otherwise the
// entries valid as header values, in order (none left allows no origin). An
// entry that is exactly "*" stands for any origin.
CorsRule cors_rule_from(const std::vector<std::string>& cors_origins);

// One stage of the request pipeline: the request in, its answer out.
using Stage = std::function<boost::asio::awaitable<Response>(const Request&)>;

// A route handler: reads nothing of the request.
using Handler = std::function<boost::asio::awaitable<Response>()>;

struct Route {
  std::string path;  // exact, case-sensitive
  Handler handler;   // serves GET and HEAD
};
using Routes = std::vector<Route>;

// Request log: hands the request on, then logs "[http] {method} {path} →
// {status} ({ms}ms)" at information level and returns the answer unchanged.
boost::asio::awaitable<Response> log_requests(const Request& request, const Stage& next);

// The routes wrapped in the three layers, innermost first: cross-origin layer,
// request log, request tracing. Built once, never changed.
class Router {
 public:
  Router(CorsRule cors, Routes routes);

  // Answers one request through all the layers.
  boost::asio::awaitable<Response> handle(Request request) const;

  const CorsRule& cors() const { return cors_; }

 private:
  boost::asio::awaitable<Response> route(const Request& request) const;
  boost::asio::awaitable<Response> cross_origin(const Request& request) const;
  boost::asio::awaitable<Response> trace(const Request& request) const;

  CorsRule cors_;
  Routes routes_;
};

// The local API: "/health", "/check", "/ports", "/info" and the cross-origin
// rule of config().cors_origins.
std::shared_ptr<const Router> build_router();

// The same assembly over the given routes and configuration.
std::shared_ptr<const Router> build_router_with(const RuntimeConfig& config, Routes routes);

// Bounds on local connections, so that a client that opens connections and
// never finishes a request cannot take the descriptors the cloud connection
// and the module port need. A request being answered (a "/check" waiting for
// its job) is never cut.
struct ServerLimits {
  // The header and body of one request: from the accept for the first one,
  // from the first byte for the next ones.
  std::chrono::milliseconds request_read = std::chrono::seconds(30);
  // A keep-alive connection waiting for its next request.
  std::chrono::milliseconds keep_alive_idle = std::chrono::seconds(60);
  // Sending one answer.
  std::chrono::milliseconds write = std::chrono::seconds(30);
  // Open local connections; 0 derives it from RLIMIT_NOFILE (connection_cap).
  std::size_t max_connections = 0;
  // At the cap, a connection waiting for a request for this long may be
  // closed to make room for a new one.
  std::chrono::milliseconds evictable_after = std::chrono::milliseconds(250);
  // Pauses after failed accepts: from the first, doubling up to the last.
  std::chrono::milliseconds accept_retry_first = std::chrono::milliseconds(100);
  std::chrono::milliseconds accept_retry_last = std::chrono::seconds(5);
  // During a run of failed accepts, one log line at most per interval.
  std::chrono::milliseconds accept_log_interval = std::chrono::seconds(60);
};

// Descriptors always left for everything but local connections.
inline constexpr std::size_t RESERVED_DESCRIPTORS = 64;
// Largest number of open local connections, whatever the descriptor limit.
inline constexpr std::size_t MAX_LOCAL_CONNECTIONS = 1024;
// Fewest open local connections, however low the descriptor limit.
inline constexpr std::size_t MIN_LOCAL_CONNECTIONS = 4;

// The cap on local connections under a descriptor limit: half of what the
// reserve leaves, within MIN_LOCAL_CONNECTIONS..MAX_LOCAL_CONNECTIONS.
std::size_t connection_cap(std::uint64_t descriptor_limit);
// The same for the process's current soft RLIMIT_NOFILE.
std::size_t connection_cap();

// Binds a listener to "{host}:{port}": a numeric address is used directly,
// any other host name is resolved on the blocking pool and each address is
// tried in turn. An empty host is a name that does not resolve. The error is
// the system's text ("Address already in use").
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::acceptor, std::string>> bind_listener(
    std::string address);

// Accepts connections until the listener fails for good, serving each one as
// its own task (keep-alive, pipelined requests answered in order). At the cap
// the connection that has waited longest for a request (at least
// `evictable_after`) is closed to make room; when there is none, the new
// connection waits until one ends.
// A request whose client closes its connection before the answer is ready is
// dropped: its module job, if still waiting for the port, never runs.
// Returns the failure.
boost::asio::awaitable<boost::system::error_code> serve(boost::asio::ip::tcp::acceptor acceptor,
                                                        std::shared_ptr<const Router> router,
                                                        ServerLimits limits = {});

// Writes "Impossible de démarrer le serveur TCP : {error}" on standard error
// and ends the process at once, without clean-up.
[[noreturn]] void fatal_bind_failure(std::string_view error);

// The same for a server loop that stopped with an error.
[[noreturn]] void fatal_server_failure(std::string_view error);

}  // namespace e_tarvo_driver::server
