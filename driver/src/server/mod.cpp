// The local HTTP server: routing, the cross-origin layer, the request log and
// the request tracing, over HTTP/1.1 connections served one task each.
#include "server/mod.hpp"

#include "http_text.hpp"
#include "json_writer.hpp"

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "runtime.hpp"
#include "server/handlers/handlers.hpp"
#include "system_error.hpp"

namespace e_tarvo_driver::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Awaited operations return their error code in a tuple instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A request body is read and dropped (no route reads one); larger ones end
// the connection with 413.
constexpr std::uint64_t MAX_REQUEST_BODY = 1024 * 1024;

// Bytes asked for when waiting for the first byte of the next request.
constexpr std::size_t READ_CHUNK = 4096;

// While every connection is being answered, how often the accept loop looks
// again for one it may close.
constexpr auto AT_CAP_RECHECK = std::chrono::milliseconds(250);

// This is the code the layers take as "the client went away": log_requests logs it, and route
// rethrows it.
bool is_aborted(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (http_text::ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

// The result is truncated toward zero, so 1.9 ms reads as 1.
long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// One event, inside the request's span when there is one.
void emit_in_span(Level level, std::string_view target, std::string_view message,
                  std::span<const LogField> fields, const LogSpan* span) {
  // The level is checked first, so a disabled level costs nothing more.
  if (!logging::enabled(level, target)) return;
  // The event is emitted inside a one-element span list only when a span exists; otherwise it goes
  // out with an empty list.
  std::array<const LogSpan*, 1> spans{span};
  logging::emit(level, target, message, fields,
                span ? std::span<const LogSpan* const>(spans) : std::span<const LogSpan* const>());
}

// --- HTTP/1.1 connections ----------------------------------------------------

std::string http_version_text(unsigned version) {
  // Beast stores the version as major*10 + minor, so 11 gives "HTTP/1.1" and 10 gives "HTTP/1.0".
  return fmt::format("HTTP/{}.{}", version / 10, version % 10);
}

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t now) {
  static constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // gmtime_r gives UTC fields into a local struct. tm_wday 0 is Sunday, tm_mon 0 is January, and
  // tm_year counts from 1900, which is why 1900 is added below.
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // The zero padding turns day 6 into "06" and 8 hours into "08".
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", DAYS[tm.tm_wday], tm.tm_mday,
                     MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Request to_request(const http::request<http::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = http_version_text(message.version());
  // Each field is copied into the record in order, duplicates included, so the Request does not
  // depend on the parser once it has been built.
  for (const auto& field : message)
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  return request;
}

// The wire form of an answer: the body left out for HEAD, its length kept.
http::response<http::string_body> to_message(Response response, unsigned version, bool head,
                                             bool keep_alive) {
  // result() takes any numeric code, so statuses unknown to Beast still go out.
  http::response<http::string_body> message;
  message.version(version);
  message.result(response.status);
  // The handler's headers are inserted first, and "content-length" and "date" are added after
  // them.
  for (auto& h : response.headers) message.insert(h.name, h.value);
  // The length is that of the full body even for HEAD, where the body itself is dropped below.
  message.insert("content-length", std::to_string(response.body.size()));
  message.insert("date", http_date(std::time(nullptr)));
  // HTTP/1.1 connections persist by default, so only a close is announced. For HTTP/1.0 it is the
  // reverse: only keep-alive is announced.
  if (version >= 11 && !keep_alive) message.insert("connection", "close");
  if (version < 11 && keep_alive) message.insert("connection", "keep-alive");
  if (!head) message.body() = std::move(response.body);
  return message;
}

// The answer to a request that cannot be read, or nothing when the peer
// simply went away.
std::optional<unsigned> status_for_read_error(const boost::system::error_code& ec) {
  // The category is taken once from any Beast HTTP error. Errors of other categories, such as
  // socket errors or an expired deadline, get no answer.
  static const auto& http_category = http::make_error_code(http::error::bad_target).category();
  if (ec.category() != http_category) return std::nullopt;
  // end_of_stream means the peer closed between requests, and partial_message means it closed in
  // the middle of one; neither is answered.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  // Any other parse error, such as a malformed request line, gets 400.
  return 400;
}

// A refusal is always HTTP/1.1 with "connection: close" and an empty body. Its write error is
// ignored, because the connection ends right after.
asio::awaitable<void> write_refusal(beast::tcp_stream& stream, unsigned status) {
  Response response;
  response.status = status;
  auto message = to_message(std::move(response), 11, false, false);
  co_await http::async_write(stream, message, use_tuple);
}

// The open local connections, shared by the accept loop and the connections.
// A connection is listed while it waits for a request (keep-alive or request
// not yet complete); the one that has waited longest is closed at the cap.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  // fd is used only to shut down an evicted connection. waiting is true while a request is read or
  // the connection is idle. since records when waiting last changed.
  struct Entry {
    int fd = -1;
    bool waiting = true;
    std::chrono::steady_clock::time_point since;
  };
  using Slot = std::list<Entry>::iterator;

  // The timer belongs to the accept strand, so waiting on it and cancelling it both happen there.
  explicit ConnectionTable(asio::strand<asio::any_io_executor> accept_strand)
      : accept_strand_(std::move(accept_strand)), slot_freed_(accept_strand_) {}

  // The mutex is needed because connections on their own strands call set_waiting and remove while
  // the accept loop calls open and add.
  std::size_t open() const {
    std::lock_guard hold(mutex_);
    return entries_.size();
  }

  // A new entry counts as waiting from now, so a connection that never sends anything becomes
  // evictable once evictable_after has passed.
  Slot add(int fd) {
    std::lock_guard hold(mutex_);
    return entries_.insert(entries_.end(), Entry{fd, true, std::chrono::steady_clock::now()});
  }

  // Every change resets since, so "longest waiting" measures only the current waiting phase.
  void set_waiting(Slot slot, bool waiting) {
    std::lock_guard hold(mutex_);
    slot->waiting = waiting;
    slot->since = std::chrono::steady_clock::now();
  }

  // Before the connection's socket is closed; wakes the accept loop.
  void remove(Slot slot) {
    {
      std::lock_guard hold(mutex_);
      entries_.erase(slot);
    }
    // The cancel is posted because the timer is touched only on the accept strand.
    // shared_from_this keeps the table alive until the posted call runs.
    asio::post(accept_strand_, [self = shared_from_this()] { self->slot_freed_.cancel(); });
  }

  // Shuts down the connection that has waited longest for a request, if for
  // `at_least`; false when there is none. Its task then ends by itself.
  bool close_longest_waiting(std::chrono::milliseconds at_least) {
    std::lock_guard hold(mutex_);
    // With at_least set to 250 ms, a connection waiting 300 ms qualifies and one waiting 200 ms
    // does not.
    const auto before = std::chrono::steady_clock::now() - at_least;
    auto oldest = entries_.end();
    // A linear scan keeps the waiting entry with the earliest since among those old enough.
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->waiting && it->since <= before &&
          (oldest == entries_.end() || it->since < oldest->since))
        oldest = it;
    if (oldest == entries_.end()) return false;
    ::shutdown(oldest->fd, SHUT_RDWR);
    oldest->waiting = false;  // not chosen twice
    return true;
  }

  // On the accept strand: until a connection ends, or `limit` has passed.
  asio::awaitable<void> wait_for_free_slot(std::chrono::milliseconds limit) {
    // expires_after also cancels any pending wait. The wait ends on expiry or on a cancel posted
    // by remove, and the tuple's code is ignored either way.
    slot_freed_.expires_after(limit);
    co_await slot_freed_.async_wait(use_tuple);
  }

 private:
  mutable std::mutex mutex_;
  // List iterators stay valid across other inserts and erasures, which lets each connection keep
  // its Slot for its whole life.
  std::list<Entry> entries_;
  asio::strand<asio::any_io_executor> accept_strand_;
  asio::steady_timer slot_freed_;
};

// A connection's place in the table, given up before its socket closes.
class Listed {
 public:
  // The slot comes from add, and the destructor gives it back.
  Listed(std::shared_ptr<ConnectionTable> table, ConnectionTable::Slot slot)
      : table_(std::move(table)), slot_(slot) {}
  // In serve_connection, Listed is declared after the stream, so it is destroyed first: the entry
  // leaves the table while the socket is still open. That way an eviction never shuts down a
  // descriptor number that has already been closed and perhaps reused.
  ~Listed() { table_->remove(slot_); }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;
  // Each connection marks its phases here: true before reading a request, false once the request
  // is complete.
  void waiting(bool yes) { table_->set_waiting(slot_, yes); }

 private:
  std::shared_ptr<ConnectionTable> table_;
  ConnectionTable::Slot slot_;
};

// Ends when the client has closed (or reset) its side of the connection while
// its request is being answered. Bytes of a next request stop the watch: the
// connection is still in use.
asio::awaitable<void> until_client_leaves(tcp::socket& socket) {
  for (;;) {
    // wait_read only reports readiness and consumes nothing. An error, such as cancellation by the
    // race in answer, ends the watch.
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) break;
    char byte;
    // MSG_PEEK leaves the bytes for the next parse, and MSG_DONTWAIT keeps a spurious wake-up from
    // blocking.
    const auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // A return of 0 is an orderly close, so the coroutine finishes and wins the race in answer.
    if (got == 0) co_return;
    if (got > 0) break;
    // Any other receive error, such as a reset, is also taken as the client having gone.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    // Woken without anything to read: wait for the next event.
  }
  // A timer set to the maximum time point never fires; it waits until the race cancels it when the
  // handler finishes.
  asio::steady_timer never(socket.get_executor(), std::chrono::steady_clock::time_point::max());
  co_await never.async_wait(use_tuple);
}

// The answer to one request, or none when its client left first.
asio::awaitable<std::optional<Response>> answer(const Router& router, Request request,
                                                tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  // Named before the co_await: g++ 12 corrupts temporaries passed by value to
  // a coroutine inside a co_await expression.
  auto handling = router.handle(std::move(request));
  auto watching = until_client_leaves(socket);
  // Whichever of the two finishes first cancels the other.
  auto outcome = co_await (std::move(handling) || std::move(watching));
  // Index 1 means the watch ended first: the handler is cancelled and nothing is answered.
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       std::shared_ptr<ConnectionTable> table,
                                       ConnectionTable::Slot slot, ServerLimits limits) {
  beast::tcp_stream stream(std::move(socket));
  Listed listed(std::move(table), slot);  // leaves the table before the socket closes
  beast::flat_buffer buffer;
  // On the first pass the buffer is empty and there is no idle wait, so request_read effectively
  // runs from the accept.
  for (bool first = true;; first = false) {
    listed.waiting(true);
    // When pipelined bytes are already buffered, the idle wait is skipped, and request_read runs
    // from the end of the previous answer.
    if (!first && buffer.size() == 0) {
      // Keep-alive: the idle limit until the next request begins.
      stream.expires_after(limits.keep_alive_idle);
      auto [idle_error, got] =
          co_await stream.async_read_some(buffer.prepare(READ_CHUNK), use_tuple);
      // Any error ends the connection quietly, including the idle deadline or the peer closing.
      if (idle_error) break;
      // commit makes the bytes read into the prepared space visible to the parser.
      buffer.commit(got);
    }
    stream.expires_after(limits.request_read);  // header and body together
    // A fresh parser is made for each request, because a parser handles only one message.
    http::request_parser<http::string_body> parser;
    parser.body_limit(MAX_REQUEST_BODY);
    // The read stops at the end of one message; bytes past it stay in the buffer for the next
    // pass.
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (read_error) {
      if (auto status = status_for_read_error(read_error)) {
        stream.expires_after(limits.write);
        // Only HTTP parse errors get an answer, and the connection ends either way.
        co_await write_refusal(stream, *status);
      }
      break;
    }
    // From here on the connection cannot be evicted.
    listed.waiting(false);
    stream.expires_never();  // a request being answered is never cut
    const auto& message = parser.get();
    // These values are read from the parsed message before it is handed to the router; to_request
    // copies what the router needs.
    const bool head = message.method() == http::verb::head;
    const bool keep_alive = message.keep_alive();
    const unsigned version = message.version();

    std::optional<Response> response;
    try {
      // Any exception the router lets through is answered with 500 and an empty body, and the
      // connection goes on.
      response = co_await answer(*router, to_request(message), stream.socket());
    } catch (const std::exception& e) {
      log_error(target::SERVER, "[http] {}", e.what());
      response = Response{500, {}, {}};
    }
    if (!response) break;  // the client is gone

    auto out = to_message(std::move(*response), version, head, keep_alive);
    stream.expires_after(limits.write);
    auto [write_error, written] = co_await http::async_write(stream, out, use_tuple);
    // A failed write, or a request without keep-alive, ends the connection.
    if (write_error || !keep_alive) break;
  }
  boost::system::error_code ignored;
  // Shutting down the send side tells the peer no more answers will come. Its error is ignored
  // because the socket closes right after, once Listed has left the table.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Accept failures that concern one connection only.
bool is_connection_error(const boost::system::error_code& ec) {
  // For these codes the accept loop simply accepts again at once.
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::would_block;
}

// --- bind ------------------------------------------------------------------------

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

std::expected<HostPort, std::string> split_address(std::string_view address) {
  // The split happens at the last colon, so an IPv6 host keeps its inner colons.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument).message());
  auto host = address.substr(0, colon);
  auto port_text = address.substr(colon + 1);
  unsigned long port = 0;
  // At most five digits, then a range check: "65536" is refused, "65535" passes.
  bool digits =
      !port_text.empty() && port_text.size() <= 5 &&
      std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) port = std::stoul(std::string(port_text));
  if (!digits || port > 0xFFFF)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument).message());
  // "[fe80::1]" becomes "fe80::1" so that make_address can parse it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

// The system resolver; blocks, so it runs on the blocking pool.
std::expected<std::vector<tcp::endpoint>, std::string> resolve_host(const std::string& host,
                                                                    std::uint16_t port) {
  // No lookup is made for an empty host.
  if (host.empty()) return std::unexpected(std::string(::gai_strerror(EAI_NONAME)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The lookup uses no service, so the port is applied to each endpoint below.
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(system_error_text(errno));
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    // An entry too large for the endpoint's storage is skipped, not truncated.
    if (ai->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    endpoint.port(port);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  // Empty after filtering: only non-IP families were returned.
  if (endpoints.empty()) return std::unexpected(std::string(::gai_strerror(EAI_NONAME)));
  return endpoints;
}

std::expected<tcp::acceptor, std::string> listen_on(const asio::any_io_executor& executor,
                                                    const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(ec.message());
  // reuse_address must be set before bind to take effect.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec)
    return std::unexpected(ec.message());
  if (acceptor.bind(endpoint, ec); ec) return std::unexpected(ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return std::unexpected(ec.message());
  return acceptor;
}

}  // namespace

// --- records ---------------------------------------------------------------------

const std::string* Request::header(std::string_view name) const {
  // Returns the first match in insertion order, or null when there is none.
  return find_header(headers, name);
}

const std::string* Response::header(std::string_view name) const {
  return find_header(headers, name);
}

std::vector<std::string> Response::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& h : headers)
    if (http_text::ascii_iequals(h.name, name)) values.push_back(h.value);
  return values;
}

void Response::set_header(std::string_view name, std::string value) {
  // Every matching header goes, whatever its case, before the single new one is appended.
  std::erase_if(headers, [&](const Header& h) { return http_text::ascii_iequals(h.name, name); });
  add_header(name, std::move(value));
}

void Response::add_header(std::string_view name, std::string value) {
  headers.push_back({std::string(name), std::move(value)});
}

std::string compact_json(const nlohmann::json& value) {
  return to_compact_json(value);
}

// The body is serialized compactly, with "content-type" as its only header.
Response json_response(unsigned status, const nlohmann::json& body) {
  Response response;
  response.status = status;
  response.headers.push_back({"content-type", "application/json"});
  response.body = compact_json(body);
  return response;
}

// A target of "*", as in "OPTIONS *", has no scheme and no query, so its path is "*".
std::string_view request_path(std::string_view target) {
  // Absolute form: "http://host:port/path?query".
  if (auto scheme = target.find("://");
      !target.starts_with('/') && scheme != std::string_view::npos) {
    auto rest = target.substr(scheme + 3);
    auto start = rest.find_first_of("/?");
    target = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  }
  // Only the first '?' splits: "/a?b?c" gives "/a".
  auto path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

std::string_view reason_phrase(unsigned status) {
  // Codes Beast does not know give an empty reason, so 599 is classified with no text.
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  // Beast answers "<unknown-status>" for codes it does not know.
  if (reason.starts_with('<')) return {};
  return {reason.data(), reason.size()};
}

CorsRule cors_rule_from(const std::vector<std::string>& cors_origins) {
  CorsRule rule;
  // An empty list keeps the default rule.
  if (cors_origins.empty()) return rule;
  rule.any_origin = false;
  for (const auto& entry : cors_origins) {
    // Entries that are not valid header values are skipped. If every entry is skipped, no origin
    // is allowed at all.
    if (!http_text::valid_header_value(entry)) continue;
    // A "*" entry returns the default rule at once, dropping any origins collected before it.
    if (entry == "*") return CorsRule{};
    rule.origins.push_back(entry);
  }
  return rule;
}

// --- layers ----------------------------------------------------------------------

asio::awaitable<Response> log_requests(const Request& request, const Stage& next) {
  // The method and path are copied once, for the log line written after the inner stages finish.
  const std::string method = request.method;
  const std::string path(request_path(request.target));
  const auto start = std::chrono::steady_clock::now();
  // The log line is built only when Info is enabled for the server target. Its time runs from the
  // start of this layer.
  auto log = [&](unsigned status) {
    if (!logging::enabled(Level::Info, target::SERVER)) return;
    emit_in_span(Level::Info, target::SERVER,
                 fmt::format("[http] {} {} → {} ({}ms)", method, path, status, elapsed_ms(start)),
                 {}, request.span);
  };
  std::optional<Response> response;
  try {
    response = co_await next(request);
  } catch (const boost::system::system_error& e) {
    // Cancelled because the client went away: logged, never answered.
    if (is_aborted(e)) log(CLIENT_CLOSED_REQUEST);
    throw;
  }
  // response always holds a value here, because every path without a value has thrown.
  log(response->status);
  co_return std::move(*response);
}

Router::Router(CorsRule cors, Routes routes) : cors_(std::move(cors)), routes_(std::move(routes)) {}

asio::awaitable<Response> Router::route(const Request& request) const {
  const auto path = request_path(request.target);
  // The path must match exactly: "/info/" gets 404, while "/info?x" matches "/info" because the
  // query was dropped.
  auto found =
      std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == path; });
  // An unknown path gets 404 before the method is looked at, so a POST to it also gets 404.
  if (found == routes_.end()) co_return Response{404, {}, {}};
  // The method is compared as received, so "get" gets 405.
  if (request.method != "GET" && request.method != "HEAD") {
    Response response{405, {}, {}};
    response.add_header("allow", std::string(ALLOWED_METHODS));
    co_return response;
  }
  std::optional<std::string> failure;
  try {
    // The await sits inside the try, so exceptions thrown by the handler are caught here.
    co_return co_await found->handler();
  } catch (const boost::system::system_error& e) {
    // An abort is rethrown, so log_requests can log it and no answer is built.
    if (is_aborted(e)) throw;  // the client went away: nothing to answer
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = describe_exception(std::current_exception());
  }
  // failure always holds a value here, because every catch either sets it or rethrows.
  co_return into_response(DriverError::internal(std::move(*failure)));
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
  // A preflight gets 200 with an empty body on any path, even one with no route.
  Response response{200, {}, {}};
  if (!preflight) response = co_await route(request);

  // set_header replaces any origin header the route set. "vary" is added to every answer.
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
  // The stages run in this order: handle, trace, log_requests, cross_origin, route, then the
  // handler.
  const Stage inner = [this](const Request& r) { return cross_origin(r); };
  Response response = co_await log_requests(request, inner);
  const auto ms = elapsed_ms(start);
  const std::string latency = fmt::format("{} ms", ms);
  const LogField finished[] = {{"latency", latency}, {"status", std::to_string(response.status)}};
  emit_in_span(Level::Debug, TRACE_TARGET, "finished processing request", finished, request.span);
  // Every 5xx is reported, including the 500 built from a handler's exception. For example, 503
  // gives "Status code: 503 Service Unavailable".
  if (response.status >= 500 && response.status <= 599) {
    const LogField failed[] = {{"classification", fmt::format("Status code: {} {}", response.status,
                                                              reason_phrase(response.status))},
                               {"latency", latency}};
    emit_in_span(Level::Error, TRACE_TARGET, "response failed", failed, request.span);
  }
  co_return response;
}

asio::awaitable<Response> Router::handle(Request request) const {
  // The span lives in this coroutine's frame, which outlasts the whole trace. The request is taken
  // by value, so setting its span pointer leaves the caller's copy untouched.
  const LogSpan span{
      Level::Debug,
      std::string(TRACE_TARGET),
      "request",
      {{"method", request.method}, {"uri", request.target}, {"version", request.version}}};
  request.span = &span;
  co_return co_await trace(request);
}

std::shared_ptr<const Router> build_router_with(const RuntimeConfig& config, Routes routes) {
  // The router is shared and const, so every connection task reads the same routes and origin
  // rule.
  return std::make_shared<const Router>(cors_rule_from(config.cors_origins), std::move(routes));
}

// --- serving ---------------------------------------------------------------------

asio::awaitable<std::expected<tcp::acceptor, std::string>> bind_listener(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  auto parts = split_address(address);
  if (!parts) co_return std::unexpected(std::move(parts.error()));

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code not_numeric;
  // An IPv4 or IPv6 literal needs no resolution. Any other host, an empty one included, goes to
  // resolve_host.
  auto numeric = asio::ip::make_address(parts->host, not_numeric);
  if (!not_numeric) {
    endpoints.emplace_back(numeric, parts->port);
  } else {
    // Named, not a temporary: g++ 12 corrupts a lambda or braced temporary
    // passed by value to a coroutine inside a co_await expression.
    auto job = [host = parts->host, port = parts->port] { return resolve_host(host, port); };
    auto resolved = co_await spawn_blocking(std::move(job));
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    // The first check is spawn_blocking's own failure, the second is the resolver's.
    if (!*resolved) co_return std::unexpected(std::move(resolved->error()));
    endpoints = std::move(**resolved);
  }

  std::string last_error;
  for (const auto& endpoint : endpoints) {
    auto acceptor = listen_on(executor, endpoint);
    // The first endpoint that binds and listens is returned. Only the last endpoint's error is
    // kept.
    if (acceptor) co_return std::move(*acceptor);
    last_error = std::move(acceptor.error());
  }
  co_return std::unexpected(std::move(last_error));
}

std::size_t connection_cap(std::uint64_t descriptor_limit) {
  // The reserve comes off first, then half of the rest is allowed: a limit of 256 gives 96.
  const std::uint64_t spare =
      descriptor_limit > RESERVED_DESCRIPTORS ? descriptor_limit - RESERVED_DESCRIPTORS : 0;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(spare / 2, MIN_LOCAL_CONNECTIONS, MAX_LOCAL_CONNECTIONS));
}

std::size_t connection_cap() {
  rlimit limit{};
  // If the limit cannot be read, or is unlimited, the largest cap is used.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return MAX_LOCAL_CONNECTIONS;
  return connection_cap(static_cast<std::uint64_t>(limit.rlim_cur));
}

namespace {

// Runs on `accept_strand`, where connections that end wake it up.
asio::awaitable<boost::system::error_code> accept_loop(
    tcp::acceptor& acceptor, std::shared_ptr<const Router> router, ServerLimits limits,
    asio::any_io_executor executor, asio::strand<asio::any_io_executor> accept_strand) {
  // The cap is fixed for the loop's lifetime, taken from the limits when they set one.
  const std::size_t cap = limits.max_connections ? limits.max_connections : connection_cap();
  // The table is bound to the accept strand, so connections that end wake this loop there.
  auto table = std::make_shared<ConnectionTable>(accept_strand);

  auto retry = limits.accept_retry_first;
  std::optional<std::chrono::steady_clock::time_point> last_logged;
  for (;;) {
    // Each connection gets its own strand, and both its socket and its task run on it. Connections
    // can therefore run on several threads at once, while the table's mutex guards the entries
    // they share.
    auto strand = asio::make_strand(executor);
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_tuple);
    if (!ec) {
      retry = limits.accept_retry_first;
      last_logged.reset();
      // Room for the newcomer: close the connection that has waited longest
      // for a request, else wait until one being answered ends.
      while (table->open() >= cap && !table->close_longest_waiting(limits.evictable_after))
        co_await table->wait_for_free_slot(AT_CAP_RECHECK);
      // The connection is listed before its task is spawned, so the next pass of the cap check
      // already counts it.
      auto slot = table->add(socket.native_handle());
      asio::co_spawn(strand, serve_connection(std::move(socket), router, table, slot, limits),
                     [](std::exception_ptr error) {
                       if (error) log_error(target::SERVER, "[http] {}", describe_exception(error));
                     });
      continue;
    }
    if (is_connection_error(ec)) continue;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        !acceptor.is_open())
      co_return ec;
    // Out of descriptors or memory: wait longer each time instead of
    // spinning, and log a run of failures once per interval.
    const auto now = std::chrono::steady_clock::now();
    if (!last_logged || now - *last_logged >= limits.accept_log_interval) {
      log_error(target::SERVER, "[server] Erreur accept : {}", ec.message());
      last_logged = now;
    }
    // The pause runs on the accept strand, so no other accept starts while it lasts.
    asio::steady_timer pause(accept_strand, retry);
    co_await pause.async_wait(use_tuple);
    // The pause doubles each time up to the last value; a success resets it.
    retry = std::min(retry * 2, limits.accept_retry_last);
  }
}

}  // namespace

asio::awaitable<boost::system::error_code> serve(tcp::acceptor acceptor,
                                                 std::shared_ptr<const Router> router,
                                                 ServerLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto accept_strand = asio::make_strand(executor);
  // The loop is created here but starts only when it is spawned on the accept strand.
  auto loop = accept_loop(acceptor, std::move(router), limits, executor, accept_strand);
  // The acceptor lives in this frame and the loop holds a reference to it; awaiting the loop keeps
  // that reference valid until the loop returns its failure.
  co_return co_await asio::co_spawn(accept_strand, std::move(loop), asio::use_awaitable);
}

void fatal_bind_failure(std::string_view error) {
  std::fprintf(stderr, "Impossible de démarrer le serveur TCP : %.*s\n",
               static_cast<int>(error.size()), error.data());
  std::fflush(stderr);
  // Nothing is cleaned up: no destructors or exit handlers run.
  std::abort();
}

void fatal_server_failure(std::string_view error) {
  std::fprintf(stderr, "Le serveur HTTP a échoué : %.*s\n", static_cast<int>(error.size()),
               error.data());
  std::fflush(stderr);
  // The same immediate exit, after the message has been flushed to standard error.
  std::abort();
}

}  // namespace e_tarvo_driver::server
