// The local API's router: the routes wrapped in the cross-origin layer, the
// request log and the request tracing.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "server/http_message.hpp"

namespace e_tarvo_driver::server {

// Target of the request-tracing span and events (debug level, except
// "response failed").
inline constexpr std::string_view TRACE_TARGET = "e_tarvo_driver::server::trace";

// The status logged for a request whose client went away before its answer
// was ready (no answer is sent).
inline constexpr unsigned CLIENT_CLOSED_REQUEST = 499;

// The end of a request whose client went away while its handler waited: the
// connection cancelled the handler, which gave up its wait. It is logged
// with CLIENT_CLOSED_REQUEST and gets no answer. The router alone decides
// this; every other way a handler ends gives an answer.
struct RequestDropped : std::exception {
  const char* what() const noexcept override { return "the client left before its answer"; }
};

// The status sent (and logged) when the layers themselves fail, with an
// empty body.
inline constexpr unsigned LAYER_FAILURE = 500;

// The methods answered on a known path, as sent in the "allow" header of a 405.
inline constexpr std::string_view ALLOWED_METHODS = "GET,HEAD";

// The "vary" value added to every answer by the cross-origin layer.
inline constexpr std::string_view CORS_VARY =
    "origin, access-control-request-method, access-control-request-headers";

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
  // The handler may wait for the module's port. While it waits, the
  // connection watches for a client that leaves: such a request is dropped
  // before its job starts (the handler is cancelled and must give up its
  // wait, as run_module_job does with JobWait::UntilCancelled).
  bool waits_for_module = false;
};
using Routes = std::vector<Route>;

// Request log: hands the request on, then logs "[http] {method} {path} →
// {status} ({ms}ms)" at information level and returns the answer unchanged.
// A dropped request is logged with CLIENT_CLOSED_REQUEST, a failure of the
// inner layers with LAYER_FAILURE, and both go on to the caller.
boost::asio::awaitable<Response> log_requests(const Request& request, const Stage& next);

// The routes wrapped in the three layers, innermost first: cross-origin layer,
// request log, request tracing. Built once, never changed.
class Router {
 public:
  Router(CorsRule cors, Routes routes);

  // Answers one request through all the layers; RequestDropped when its
  // client left while the handler waited (the handler was cancelled).
  boost::asio::awaitable<Response> handle(Request request) const;

  // Whether that request reaches a route that may wait for the module.
  bool waits_for_module(std::string_view method, std::string_view target) const;

  const CorsRule& cors() const { return cors_; }

 private:
  const Route* find(std::string_view target) const;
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

}  // namespace e_tarvo_driver::server
