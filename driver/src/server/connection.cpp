// One local HTTP/1.1 connection: the wire form of requests and answers, the
// request loop with its phases, and the watch for a client that leaves while
// its request waits for the module.
#include "server/connection.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include "logging.hpp"
#include "server/limits.hpp"

namespace e_tarvo_driver::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Phase = ConnectionTable::Phase;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// --- wire form ---------------------------------------------------------------------

std::string http_version_text(unsigned version) {
  return fmt::format("HTTP/{}.{}", version / 10, version % 10);
}

// The "date" of an answer now, in IMF-fixdate ("Sun, 06 Nov 1994 08:49:37
// GMT"): made once a second per thread, from the time itself (no time-zone
// lock, unlike gmtime_r).
const std::string& http_date_now() {
  using namespace std::chrono;
  static constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local sys_seconds made_for{};
  thread_local std::string date;
  const auto now = floor<seconds>(system_clock::now());
  if (date.empty() || now != made_for) {
    const auto day = floor<days>(now);
    const year_month_day ymd{day};
    const hh_mm_ss clock{now - day};
    date = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", DAYS[weekday{day}.c_encoding()],
                       static_cast<unsigned>(ymd.day()),
                       MONTHS[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    made_for = now;
  }
  return date;
}

Request to_request(const http::request<http::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = http_version_text(message.version());
  for (const auto& field : message)
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  return request;
}

// The wire form of an answer: the body left out for HEAD, its length kept.
http::response<http::string_body> to_message(Response response, unsigned version, bool head,
                                             bool keep_alive) {
  http::response<http::string_body> message;
  message.version(version);
  message.result(response.status);
  for (auto& h : response.headers) message.insert(h.name, h.value);
  message.insert("content-length", std::to_string(response.body.size()));
  message.insert("date", http_date_now());
  if (version >= 11 && !keep_alive) message.insert("connection", "close");
  if (version < 11 && keep_alive) message.insert("connection", "keep-alive");
  if (!head) message.body() = std::move(response.body);
  return message;
}

// The answer to a request that cannot be read, or nothing when the peer
// simply went away (or the table closed the connection).
std::optional<unsigned> status_for_read_error(const boost::system::error_code& ec) {
  static const auto& http_category = http::make_error_code(http::error::bad_target).category();
  if (ec.category() != http_category) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  return 400;
}

asio::awaitable<void> write_refusal(tcp::socket& socket, unsigned status) {
  Response response;
  response.status = status;
  auto message = to_message(std::move(response), 11, false, false);
  co_await http::async_write(socket, message, use_tuple);
}

// --- reading requests ----------------------------------------------------------------

// The connection's socket as the request parser reads it. After a keep-alive
// wait, the first bytes that arrive move the connection from Idle to
// Reading, so that the request's own deadline counts from its first byte
// without a read of its own before the parser's.
class RequestReader {
 public:
  using executor_type = tcp::socket::executor_type;

  RequestReader(tcp::socket& socket, ConnectionTable::Listing& listed)
      : socket_(socket), listed_(listed) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }

  // The connection has entered Idle: its next bytes start a request.
  void wait_for_request() { idle_ = true; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                         std::size_t got = 0) mutable {
          if (!started) {
            started = true;
            socket_.async_read_some(buffers, std::move(self));
            return;
          }
          if (got > 0 && idle_) {
            idle_ = false;
            listed_.enter(Phase::Reading);  // when the table has closed it, the next read fails
          }
          self.complete(ec, got);
        },
        token, socket_);
  }

 private:
  tcp::socket& socket_;
  ConnectionTable::Listing& listed_;
  bool idle_ = false;
};

// --- the client watch --------------------------------------------------------------

// Suspends until cancelled.
asio::awaitable<void> until_cancelled() {
  asio::steady_timer never_expires(co_await asio::this_coro::executor,
                                   asio::steady_timer::time_point::max());
  co_await never_expires.async_wait(use_tuple);
}

// Ends when the client has closed (or reset) its side of the connection while
// its request is being answered. Bytes of a next request stop the watch: the
// client is still there.
asio::awaitable<void> until_client_leaves(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) break;
    char byte;
    const auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) co_return;
    if (got > 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    // Woken without anything to read: wait for the next event.
  }
  co_await until_cancelled();
}

// Runs on a strand of its own: the request's handler raced against its
// client leaving, both started from the strand, so that neither can end
// before the other has started. A client that leaves first cancels the
// handler; whether that drops the request (RequestDropped) or the handler,
// past its wait, still answers is the router's to say. A handler's exception
// ends the race at once.
asio::awaitable<Response> race_handler_and_client(const Router& router, Request request,
                                                  tcp::socket& socket) {
  auto strand = co_await asio::this_coro::executor;
  auto handling = asio::co_spawn(strand, router.handle(std::move(request)), asio::deferred);
  auto watching = asio::co_spawn(strand, until_client_leaves(socket), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(handling), std::move(watching));
  auto [order, handler_error, response, watch_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (handler_error) std::rethrow_exception(handler_error);
  co_return std::move(response);
}

// The answer to a request that may wait for the module. The handler, the
// watch and the cancellation between them share one strand: the socket's
// wait and the handler's cancellation state are touched by one thread at a
// time.
asio::awaitable<Response> answer_watching_client(const Router& router, Request request,
                                                 tcp::socket& socket) {
  auto strand = asio::make_strand(socket.get_executor());
  // Named first (see runtime.hpp on coroutine temporaries).
  auto race = race_handler_and_client(router, std::move(request), socket);
  co_return co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket accepted, std::shared_ptr<const Router> router,
                                       ConnectionTable::Listing listing) {
  // In this order: the table lets the connection go before its socket closes.
  tcp::socket socket = std::move(accepted);
  ConnectionTable::Listing listed = std::move(listing);
  RequestReader reader(socket, listed);
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // The first request is Reading since the accept.
    if (!first && buffer.size() == 0) {
      // Keep-alive: the idle limit until the next request begins.
      if (!listed.enter(Phase::Idle)) break;
      reader.wait_for_request();
    } else if (!first && !listed.enter(Phase::Reading)) {  // pipelined: begun already
      break;
    }
    http::request_parser<http::string_body> parser;
    parser.body_limit(MAX_REQUEST_BODY);
    parser.header_limit(MAX_REQUEST_HEADER);
    auto [read_error, read_bytes] = co_await http::async_read(reader, buffer, parser, use_tuple);
    if (read_error) {
      if (auto status = status_for_read_error(read_error); status && listed.enter(Phase::Writing))
        co_await write_refusal(socket, *status);
      break;
    }
    if (!listed.enter(Phase::Answering)) break;
    const auto& message = parser.get();
    const bool head = message.method() == http::verb::head;
    const bool keep_alive = message.keep_alive();
    const unsigned version = message.version();

    Response response;
    try {
      Request request = to_request(message);
      if (router->waits_for_module(request.method, request.target))
        response = co_await answer_watching_client(*router, std::move(request), socket);
      else
        response = co_await router->handle(std::move(request));
    } catch (const RequestDropped&) {
      break;  // the client left before its request's job started
    } catch (const std::exception& e) {
      log_error(target::SERVER, "[http] {}", e.what());
      response = Response{LAYER_FAILURE, {}, {}};
    }

    auto out = to_message(std::move(response), version, head, keep_alive);
    if (!listed.enter(Phase::Writing)) break;
    auto [write_error, written] = co_await http::async_write(socket, out, use_tuple);
    if (write_error || !keep_alive) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace e_tarvo_driver::server
