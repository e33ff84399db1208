// The router of the local API and its three layers: the cross-origin rule,
// the request log and the request tracing.
#include "server/router.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "http_text.hpp"
#include "runtime.hpp"
#include "server/handlers/handlers.hpp"

namespace e_tarvo_driver::server {

namespace asio = boost::asio;

namespace {

bool is_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Whether the request has been cancelled: only the connection's watch does
// that, when the client goes away while the handler waits for the module.
// (Read where it is needed: awaiting another coroutine once cancelled
// throws.)
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// One event, inside the request's span when there is one.
void emit_in_span(Level level, std::string_view target, std::string_view message,
                  std::span<const LogField> fields, const LogSpan* span) {
  if (!logging::enabled(level, target)) return;
  std::array<const LogSpan*, 1> spans{span};
  logging::emit(level, target, message, fields,
                span ? std::span<const LogSpan* const>(spans) : std::span<const LogSpan* const>());
}

}  // namespace

CorsRule cors_rule_from(const std::vector<std::string>& cors_origins) {
  CorsRule rule;
  if (cors_origins.empty()) return rule;
  rule.any_origin = false;
  for (const auto& entry : cors_origins) {
    if (!http_text::valid_header_value(entry)) continue;
    if (entry == "*") return CorsRule{};
    rule.origins.push_back(entry);
  }
  return rule;
}

asio::awaitable<Response> log_requests(const Request& request, const Stage& next) {
  const std::string method = request.method;
  const std::string path(request_path(request.target));
  const auto start = std::chrono::steady_clock::now();
  auto log = [&](unsigned status) {
    if (!logging::enabled(Level::Info, target::SERVER)) return;
    emit_in_span(Level::Info, target::SERVER,
                 fmt::format("[http] {} {} → {} ({}ms)", method, path, status, elapsed_ms(start)),
                 {}, request.span);
  };
  std::optional<Response> response;
  try {
    response = co_await next(request);
  } catch (const RequestDropped&) {
    log(CLIENT_CLOSED_REQUEST);  // never answered
    throw;
  } catch (...) {
    log(LAYER_FAILURE);  // what the connection answers
    throw;
  }
  log(response->status);
  co_return std::move(*response);
}

Router::Router(CorsRule cors, Routes routes) : cors_(std::move(cors)), routes_(std::move(routes)) {}

const Route* Router::find(std::string_view target) const {
  const auto path = request_path(target);
  auto found =
      std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == path; });
  return found == routes_.end() ? nullptr : &*found;
}

bool Router::waits_for_module(std::string_view method, std::string_view target) const {
  if (method != "GET" && method != "HEAD") return false;  // OPTIONS, 405: answered at once
  const Route* found = find(target);
  return found && found->waits_for_module;
}

asio::awaitable<Response> Router::route(const Request& request) const {
  const Route* found = find(request.target);
  if (!found) co_return Response{404, {}, {}};
  if (request.method != "GET" && request.method != "HEAD") {
    Response response{405, {}, {}};
    response.add_header("allow", std::string(ALLOWED_METHODS));
    co_return response;
  }
  std::exception_ptr failure;
  try {
    co_return co_await found->handler();
  } catch (...) {
    failure = std::current_exception();
  }
  // A handler that gave up because its client went away is dropped; any
  // other exception, operation_aborted while the client stays included, is
  // answered.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (is_aborted(failure) && cancelled(state)) throw RequestDropped{};
  co_return into_response(DriverError::internal(describe_exception(failure)));
}

asio::awaitable<Response> Router::cross_origin(const Request& request) const {
  std::optional<std::string> allow_origin;
  if (cors_.any_origin) {
    allow_origin = "*";
  } else if (const std::string* origin = request.header("origin")) {
    if (std::find(cors_.origins.begin(), cors_.origins.end(), *origin) != cors_.origins.end())
      allow_origin = *origin;
  }

  // Every OPTIONS request is answered here, whatever its path: no route runs.
  const bool preflight = request.method == "OPTIONS";
  Response response{200, {}, {}};
  if (!preflight) response = co_await route(request);

  if (allow_origin) response.set_header("access-control-allow-origin", *allow_origin);
  response.add_header("vary", std::string(CORS_VARY));
  if (preflight) {
    response.add_header("access-control-allow-methods", "*");
    response.add_header("access-control-allow-headers", "*");
  }
  co_return response;
}

asio::awaitable<Response> Router::trace(const Request& request) const {
  const auto start = std::chrono::steady_clock::now();
  emit_in_span(Level::Debug, TRACE_TARGET, "started processing request", {}, request.span);
  const Stage inner = [this](const Request& r) { return cross_origin(r); };
  auto finished = [&](unsigned status) {
    const std::string latency = fmt::format("{} ms", elapsed_ms(start));
    const LogField done[] = {{"latency", latency}, {"status", std::to_string(status)}};
    emit_in_span(Level::Debug, TRACE_TARGET, "finished processing request", done, request.span);
    if (status >= 500 && status <= 599) {
      const LogField failed[] = {
          {"classification", fmt::format("Status code: {} {}", status, reason_phrase(status))},
          {"latency", latency}};
      emit_in_span(Level::Error, TRACE_TARGET, "response failed", failed, request.span);
    }
  };
  std::optional<Response> response;
  try {
    response = co_await log_requests(request, inner);
  } catch (const RequestDropped&) {
    throw;  // nothing is sent
  } catch (...) {
    finished(LAYER_FAILURE);
    throw;
  }
  finished(response->status);
  co_return std::move(*response);
}

asio::awaitable<Response> Router::handle(Request request) const {
  // The span is made only when the filter shows it (events leave out the
  // spans it hides).
  std::optional<LogSpan> span;
  if (logging::enabled(Level::Debug, TRACE_TARGET)) {
    span.emplace(LogSpan{
        Level::Debug,
        std::string(TRACE_TARGET),
        "request",
        {{"method", request.method}, {"uri", request.target}, {"version", request.version}}});
    request.span = &*span;
  }
  co_return co_await trace(request);
}

std::shared_ptr<const Router> build_router_with(const RuntimeConfig& config, Routes routes) {
  return std::make_shared<const Router>(cors_rule_from(config.cors_origins), std::move(routes));
}

}  // namespace e_tarvo_driver::server
