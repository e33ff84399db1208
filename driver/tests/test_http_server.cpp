// The local HTTP server over real connections: routing, HEAD, OPTIONS, the
// cross-origin rule, the request log and tracing, error replies, keep-alive,
// the listener bind, and the health reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "driver/device_lock.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "runtime.hpp"
#include "server/handlers/handlers.hpp"
#include "server/mod.hpp"

namespace e_tarvo_driver::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Upper bound on every client wait, so a server that never answers makes a test fail instead of
// hanging it.
constexpr auto CLIENT_WAIT = 5s;

// Runs an awaitable on `context` (served by other threads) and waits for it.
template <class T>
T run_on(asio::io_context& context, asio::awaitable<T> task) {
  // The coroutine sets the value itself, and the completion handler only forwards an exception, so
  // future.get either returns the result or rethrows what the awaitable threw; the calling thread
  // blocks, so another thread must be running the context.
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(
      context,
      [&promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
        promise.set_value(co_await std::move(task));
      },
      [&promise](std::exception_ptr e) {
        // On success the exception pointer is null and the promise already holds its value, so
        // nothing more is set.
        if (e) promise.set_exception(e);
      });
  return future.get();
}

// The server on 127.0.0.1, an ephemeral port, two worker threads unless
// told otherwise.
class TestServer {
 public:
  // The context threads start before the listener is bound because run_on blocks until one of them
  // runs the bind; port 0 lets the system choose, and the chosen port is read back from the
  // acceptor.
  TestServer(const RuntimeConfig& config, Routes routes, ServerLimits limits = {},
             int threads = 2) {
    // The runtime configuration is replaced before the router is built and the server runs, so
    // both see the test's values.
    replace_config_for_testing(config);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
    auto acceptor = run_on(context_, bind_listener("127.0.0.1:0"));
    // A bind failure reaches the test as an exception carrying the error text.
    if (!acceptor) throw std::runtime_error(acceptor.error());
    port_ = acceptor->local_endpoint().port();
    // The completion handler ignores both the exception and the error code, so an end of serve is
    // silent.
    asio::co_spawn(
        context_, serve(std::move(*acceptor), build_router_with(config, std::move(routes)), limits),
        [](std::exception_ptr, boost::system::error_code) {});
  }
  // The work guard is released and the context stopped so run returns even with connections still
  // open, then every thread is joined before the context and acceptor go.
  ~TestServer() {
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context context_;
  // Declared after context_, so built from it; it keeps run from returning while the queue is
  // empty before serve is spawned.
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(context_);
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

// A plain HTTP/1.1 client on one connection; every wait is bounded.
class Client {
 public:
  // The client has its own context, apart from the server's, and connects synchronously.
  explicit Client(std::uint16_t port) : socket_(context_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }

  // False once the connection refuses more bytes.
  bool try_send(std::string_view raw) {
    // Unlike send, a write error is returned as false instead of thrown, so a trickling sender can
    // stop once the server has closed.
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(raw), ec);
    return !ec;
  }

  // True when the server ends the connection (closed or reset) without an
  // answer, within the client's wait.
  bool ended_by_server() {
    // Any byte that arrives completes the read without error and counts as not ended, so an
    // unexpected answer also makes this false; a time-out also gives false.
    char byte;
    std::optional<boost::system::error_code> result;
    socket_.async_read_some(asio::buffer(&byte, 1),
                            [&](boost::system::error_code ec, std::size_t) { result = ec; });
    wait_for(result);
    return result && (*result == asio::error::eof || *result == asio::error::connection_reset);
  }

  void close() { socket_.close(); }

  // Ends the client's sending side; answers can still be read.
  void shut_sending() { socket_.shutdown(tcp::socket::shutdown_send); }

  // One answer; none on a time-out or a closed connection.
  std::optional<Response> read(bool head = false) {
    // skip tells the parser no body follows, because a HEAD answer carries the content-length of
    // the GET body; buffer_ is a member so bytes of a pipelined next answer stay for the next
    // read.
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    std::optional<beast::error_code> result;
    http::async_read(socket_, buffer_, parser,
                     [&](beast::error_code ec, std::size_t) { result = ec; });
    wait_for(result);
    // An empty result is a time-out; any error code, end of stream included, also yields no
    // answer.
    if (!result || *result) return std::nullopt;
    const auto& message = parser.get();
    Response response;
    response.status = message.result_int();
    // Fields are copied in arrival order with duplicates kept, so header_values can tell a field
    // sent twice from one sent once.
    for (const auto& field : message)
      response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    response.body = message.body();
    return response;
  }

  // True when the server closes the connection without sending anything more.
  bool closed_by_server() {
    char byte;
    std::optional<boost::system::error_code> result;
    socket_.async_read_some(asio::buffer(&byte, 1),
                            [&](boost::system::error_code ec, std::size_t) { result = ec; });
    wait_for(result);
    // Only a clean end of stream counts, unlike ended_by_server which also accepts a reset.
    return result && *result == asio::error::eof;
  }

 private:
  // The read handlers capture locals of the caller by reference, so after a time-out the socket is
  // cancelled and the context run to completion, letting the handler run before the caller
  // returns; the result is then cleared so a cancelled read reads as a time-out.
  template <class T>
  void wait_for(std::optional<T>& result) {
    // restart is needed because the previous run_for left the context stopped.
    context_.restart();
    context_.run_for(CLIENT_WAIT);
    if (!result) {
      socket_.cancel();
      context_.restart();
      context_.run();
      result.reset();
    }
  }

  // Declared before socket_, which the constructor builds from it.
  asio::io_context context_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Builds a request with no body; each extra header line must end in CRLF, and the final CRLF ends
// the block, so get("GET", "/check") is "GET /check HTTP/1.1", the host line, then an empty line.
std::string get(std::string_view method, std::string_view target,
                std::string_view extra_headers = "") {
  return fmt::format("{} {} HTTP/1.1\r\nhost: 127.0.0.1\r\n{}\r\n", method, target, extra_headers);
}

// Each call opens a new connection, and a HEAD request reads its answer without a body.
std::optional<Response> fetch(std::uint16_t port, std::string_view method, std::string_view target,
                              std::string_view extra_headers = "") {
  Client client(port);
  client.send(get(method, target, extra_headers));
  return client.read(method == "HEAD");
}

// Keeps only the request log lines, which all begin with the "[http]" tag.
std::vector<std::string> http_lines(const logging::ScopedCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& e : capture.events())
    if (e.message.starts_with("[http]")) lines.push_back(e.message);
  return lines;
}

// Handlers with fixed answers, counting their runs.
struct FixedRoutes {
  // Atomic because handlers run on the server's worker threads while the test thread reads the
  // count.
  std::atomic<int> runs{0};

  Routes routes() {
    // Each handler holds its own copy of the response and counts one run per call.
    auto fixed = [this](Response response) -> Handler {
      return [this, response]() -> asio::awaitable<Response> {
        ++runs;
        co_return response;
      };
    };
    return {
        {"/health", fixed(json_response(200, {{"status", "ok"}}))},
        {"/check", fixed(json_response(200, {{"status", "Ready"}}))},
        // Members added out of order: they must come out sorted.
        {"/ports", fixed(json_response(200, nlohmann::json::parse(
                                                R"({"target_vid":"03EB","detected":null,
                                                    "available":[],"configured":null,
                                                    "target_pid":"6119"})")))},
        {"/info",
         fixed(into_response(DriverError::device_not_connected("Module QPA introuvable")))},
        {"/boom",
         [this]() -> asio::awaitable<Response> {
           ++runs;
           // The co_return below makes the lambda a coroutine, so the throw happens inside the
           // awaitable the server runs and reaches it as a handler failure.
           throw std::runtime_error("boom");
           co_return Response{};
         }},
    };
  }
};

// --- routing ---------------------------------------------------------------------

struct RouteCase {
  // logged_path is the path as the log line shows it: the query stripped and an absolute-form
  // target reduced to its path.
  const char* name;
  const char* method;
  const char* target;
  unsigned status;
  const char* body;
  std::vector<Header> expected_headers;
  const char* logged_path;
  bool handler_runs;
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class RoutingTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RoutingTest, StatusHeadersBodyAndLogLine) {
  const auto& c = GetParam();
  FixedRoutes fixed;
  TestServer server(RuntimeConfig{}, fixed.routes());
  logging::ScopedCapture capture;

  auto response = fetch(server.port(), c.method, c.target);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, c.status);
  EXPECT_EQ(response->body, c.body);
  // content-length appears exactly once and equals the body size, 0 for the empty bodies of 405
  // and 404.
  EXPECT_EQ(response->header_values("content-length"),
            std::vector<std::string>{std::to_string(std::string_view(c.body).size())});
  for (const auto& h : c.expected_headers)
    EXPECT_EQ(response->header_values(h.name), std::vector<std::string>{h.value}) << h.name;
  if (std::string_view(c.body).empty()) {
    // An empty body carries no content-type at all.
    EXPECT_EQ(response->header("content-type"), nullptr);
  }
  // The cross-origin layer covers every answer.
  EXPECT_EQ(response->header_values("access-control-allow-origin"), std::vector<std::string>{"*"});
  EXPECT_EQ(response->header_values("vary"), std::vector<std::string>{std::string(CORS_VARY)});

  // Only a matched GET reaches a handler; 405, 404 and OPTIONS answers are made without calling
  // one.
  EXPECT_EQ(fixed.runs.load(), c.handler_runs ? 1 : 0);
  auto lines = http_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  // One log line per request: method, logged path, arrow, status and a whole number of
  // milliseconds.
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(fmt::format("\\[http\\] {} {} → {} \\(\\d+ms\\)",
                                                        c.method, c.logged_path, c.status))))
      << lines[0];
}

const std::vector<Header> JSON = {{"content-type", "application/json"}};
const std::vector<Header> ALLOW = {{"allow", "GET,HEAD"}};
const std::vector<Header> PREFLIGHT = {{"access-control-allow-methods", "*"},
                                       {"access-control-allow-headers", "*"}};

// Methods and paths are matched exactly: "get", "/Health", "/health/" and "/healt" all miss.
// OPTIONS is answered 200 with the preflight headers even on an unknown path, and an absolute-form
// target with no path is logged as "/".
INSTANTIATE_TEST_SUITE_P(
    Paths, RoutingTest,
    ::testing::Values(
        RouteCase{"GetCheck", "GET", "/check", 200, R"({"status":"Ready"})", JSON, "/check", true},
        RouteCase{
            "GetInfoError", "GET", "/info", 503,
            R"({"code":"DEVICE_NOT_CONNECTED","message":"Module QPA non connecté : Module QPA introuvable"})",
            JSON, "/info", true},
        RouteCase{
            "KeysSorted", "GET", "/ports", 200,
            R"({"available":[],"configured":null,"detected":null,"target_pid":"6119","target_vid":"03EB"})",
            JSON, "/ports", true},
        RouteCase{"QueryIgnored", "GET", "/health?verbose=1&x", 200, R"({"status":"ok"})", JSON,
                  "/health", true},
        RouteCase{"AbsoluteFormTarget", "GET", "http://127.0.0.1/check?x=1", 200,
                  R"({"status":"Ready"})", JSON, "/check", true},
        RouteCase{"ThrowingHandler", "GET", "/boom", 500,
                  R"({"code":"INTERNAL_ERROR","message":"Erreur interne : boom"})", JSON, "/boom",
                  true},
        RouteCase{"PostKnownPath", "POST", "/health", 405, "", ALLOW, "/health", false},
        RouteCase{"DeleteWithQuery", "DELETE", "/check?x=1", 405, "", ALLOW, "/check", false},
        RouteCase{"LowerCaseMethod", "get", "/check", 405, "", ALLOW, "/check", false},
        RouteCase{"TrailingSlash", "GET", "/health/", 404, "", {}, "/health/", false},
        RouteCase{"OtherCase", "GET", "/Health", 404, "", {}, "/Health", false},
        RouteCase{"OneLetterOff", "GET", "/healt", 404, "", {}, "/healt", false},
        RouteCase{"Root", "GET", "/", 404, "", {}, "/", false},
        RouteCase{"PostUnknownPath", "POST", "/nowhere", 404, "", {}, "/nowhere", false},
        RouteCase{"OptionsKnownPath", "OPTIONS", "/check", 200, "", PREFLIGHT, "/check", false},
        RouteCase{"OptionsUnknownPath", "OPTIONS", "/nowhere?x", 200, "", PREFLIGHT, "/nowhere",
                  false},
        RouteCase{"OptionsAbsoluteFormWithoutPath", "OPTIONS", "http://127.0.0.1", 200, "",
                  PREFLIGHT, "/", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The "date" of an answer: the time it was made, to the second, as
// IMF-fixdate (as strftime writes it in the C locale), by the clock the
// server reads (std::time() may lag it just after a second begins). One
// worker thread: the second request, made in the next second, finds the
// text that the first one left in that thread.
TEST(HttpServer, DateHeaderIsTheCurrentTime) {
  using namespace std::chrono;
  // UTC broken-down time formatted with %a and %b, which give English names only in the C locale.
  auto imf_fixdate = [](sys_seconds t) {
    const std::time_t seconds = system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text);
  };
  FixedRoutes fixed;
  // One worker thread, so both requests are served by the same thread.
  TestServer server(RuntimeConfig{}, fixed.routes(), {}, 1);
  Client client(server.port());
  for (int i = 0; i < 2; ++i) {
    // The second request waits until 20 ms past the next whole second, so its date must differ
    // from the first: sent at 12:00:00.4, it goes at 12:00:01.020 and a date text left from
    // 12:00:00 fails.
    if (i > 0) std::this_thread::sleep_until(ceil<seconds>(system_clock::now()) + 20ms);
    // Both bounds are floored to the second, so the date must be one of the seconds from before to
    // after inclusive, usually one or two candidates.
    const auto before = floor<seconds>(system_clock::now());
    client.send(get("GET", "/health"));
    auto answer = client.read();
    const auto after = floor<seconds>(system_clock::now());
    ASSERT_TRUE(answer);
    const std::string* date = answer->header("date");
    ASSERT_TRUE(date);
    std::vector<std::string> possible;
    for (auto t = before; t <= after; t += 1s) possible.push_back(imf_fixdate(t));
    EXPECT_THAT(possible, ::testing::Contains(*date)) << "answer " << i;
  }
}

TEST(HttpServer, HeadKeepsStatusAndHeadersWithoutBody) {
  FixedRoutes fixed;
  TestServer server(RuntimeConfig{}, fixed.routes());
  for (const char* path : {"/check", "/info"}) {
    auto full = fetch(server.port(), "GET", path);
    ASSERT_TRUE(full);
    // HEAD then GET on one connection: a stray body would break the second answer.
    Client client(server.port());
    // HEAD and GET go in one write, so any body bytes after the HEAD answer would be parsed as the
    // start of the GET answer.
    client.send(get("HEAD", path) + get("GET", path));
    auto head = client.read(true);
    auto after = client.read();
    ASSERT_TRUE(head && after) << path;
    EXPECT_EQ(head->status, full->status);
    EXPECT_EQ(head->body, "");
    // The HEAD answer keeps the GET answer's content-type, content-length and vary.
    for (const char* name : {"content-type", "content-length", "vary"})
      EXPECT_EQ(head->header_values(name), full->header_values(name)) << name;
    EXPECT_EQ(after->body, full->body);
  }
  // Three runs per path (the separate GET, the HEAD, the pipelined GET) over two paths.
  EXPECT_EQ(fixed.runs.load(), 6);  // HEAD runs the handler like GET
}

TEST(HttpServer, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  FixedRoutes fixed;
  TestServer server(RuntimeConfig{}, fixed.routes());
  Client client(server.port());
  client.send(get("GET", "/check"));
  auto first = client.read();
  // Three requests in one write; answers must come back in request order, each read consuming the
  // next from the shared buffer.
  client.send(get("GET", "/info") + get("GET", "/nowhere") + get("GET", "/ports"));
  auto second = client.read();
  auto third = client.read();
  auto fourth = client.read();
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(second->status, 503u);
  EXPECT_EQ(third->status, 404u);
  EXPECT_EQ(fourth->status, 200u);
  // Tells the /ports answer from the earlier 200 of /check.
  EXPECT_TRUE(fourth->body.starts_with(R"({"available")"));

  // A client asking to close gets "connection: close" back and then an end of stream with nothing
  // after it.
  client.send(get("GET", "/check", "connection: close\r\n"));
  auto last = client.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header_values("connection"), std::vector<std::string>{"close"});
  EXPECT_TRUE(client.closed_by_server());
}

// Header fields after the request line, `size` bytes in all with the blank
// line that ends them.
std::string header_fields_of(std::size_t size) {
  // Pads so the block is exactly `size` bytes: the 24-byte head, the padding, then 4 bytes of CRLF
  // CRLF; for 100 that is 72 letters. `size` must be at least 28.
  const std::string head = "host: 127.0.0.1\r\nx-pad: ";
  return head + std::string(size - head.size() - 4, 'a') + "\r\n\r\n";
}

// Requests that cannot be read, or pass a size limit, get their refusal and
// the connection ends; requests just within the limits are answered. (A
// refusal may leave bytes of its request unread: the server's close then
// resets the connection, after the refusal and the end of the stream have
// reached the client.)
struct ReadCase {
  const char* name;
  std::string request;
  unsigned status;
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class RequestReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RequestReadTest, RefusedOrAnswered) {
  const auto& c = GetParam();
  FixedRoutes fixed;
  TestServer server(RuntimeConfig{}, fixed.routes());
  Client client(server.port());
  client.send(c.request);
  auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, c.status);
  // An answered request ran its handler once; a refusal ends the connection and runs none.
  if (c.status == 200) {
    EXPECT_EQ(fixed.runs.load(), 1);
  } else {
    EXPECT_TRUE(client.ended_by_server());
    EXPECT_EQ(fixed.runs.load(), 0);
  }
}

// A body of exactly MAX_REQUEST_BODY is read, one byte more is refused with 413 from the
// content-length alone. Header fields 100 under MAX_REQUEST_HEADER leave room for the request
// line; an overlong request line is refused with 431 like overlong fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestReadTest,
    ::testing::Values(
        ReadCase{"Unreadable", "NOT HTTP AT ALL\r\n\r\n", 400},
        ReadCase{"BodyAtTheLimit",
                 fmt::format("GET /check HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: "
                             "{}\r\n\r\n{}",
                             MAX_REQUEST_BODY, std::string(MAX_REQUEST_BODY, 'b')),
                 200},
        ReadCase{"BodyOverTheLimit",  // refused on its length, before any of it is sent
                 fmt::format("GET /check HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: "
                             "{}\r\n\r\n",
                             MAX_REQUEST_BODY + 1),
                 413},
        ReadCase{"HeaderFieldsWithinTheLimit",
                 "GET /check HTTP/1.1\r\n" + header_fields_of(MAX_REQUEST_HEADER - 100), 200},
        ReadCase{"HeaderFieldsOverTheLimit",
                 "GET /check HTTP/1.1\r\n" + header_fields_of(MAX_REQUEST_HEADER + 1024), 431},
        ReadCase{"RequestLineOverTheLimit",
                 "GET /" + std::string(MAX_REQUEST_HEADER + 1024, 'p') +
                     " HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n",
                 431}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpServer, HealthAnswersWhileAnotherHandlerHoldsTheModule) {
  // The test holds this mutex, so the /check job blocks until it is released.
  std::mutex module;  // stands for the lock a module job holds
  std::atomic<bool> job_done{false};
  Routes routes = {
      {"/health", &health_handler},
      {"/check",
       [&]() -> asio::awaitable<Response> {
         // The job runs through spawn_blocking and blocks on the mutex; the handler waits for it
         // without holding up the server's other work.
         auto outcome = co_await spawn_blocking([&] {
           std::lock_guard lock(module);
           job_done = true;
           return 0;
         });
         (void)outcome;
         co_return json_response(200, {{"status", "Ready"}});
       }},
  };
  TestServer server(RuntimeConfig{}, std::move(routes));
  // Given back before the server goes, however the test ends: the server's
  // context waits for the job when it is destroyed.
  std::unique_lock held(module);

  // This connection's /check request stays unanswered while the test holds the mutex; its answer
  // is read only after the unlock.
  Client waiting(server.port());
  waiting.send(get("GET", "/check"));
  // Health goes on a second connection and must be answered while the job is still blocked.
  auto health = fetch(server.port(), "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  // Confirms the job had not run yet, so the health answer did not wait for it.
  EXPECT_FALSE(job_done.load());

  held.unlock();
  auto check = waiting.read();
  ASSERT_TRUE(check);
  EXPECT_EQ(check->body, R"({"status":"Ready"})");
  EXPECT_TRUE(job_done.load());
}

// --- connection limits -------------------------------------------------------------

ServerLimits short_limits() {
  // Short enough for tests: a request must be read within 300 ms, an idle keep-alive lasts 400 ms,
  // three connections at most, and a waiting connection may be closed to make room once it has
  // waited 100 ms.
  ServerLimits limits;
  limits.request_read = 300ms;
  limits.keep_alive_idle = 400ms;
  limits.write = 1s;
  limits.max_connections = 3;
  limits.evictable_after = 100ms;
  return limits;
}

// A handler that answers after `delay`, noting how many run at once.
struct SlowRoute {
  std::chrono::milliseconds delay;
  // inside counts handlers running now, most the highest count seen, done the finished runs.
  std::atomic<int> inside{0}, most{0}, done{0};
  Handler handler() {
    return [this]() -> asio::awaitable<Response> {
      int now = ++inside;
      // Raises most to now unless another thread already stored a higher value; a failed
      // compare_exchange_weak reloads seen, so the loop retries on a stale or spurious failure.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
      --inside;
      ++done;
      co_return json_response(200, {{"status", "Ready"}});
    };
  }
};

// A request that does not arrive in time: what is sent at once, then what
// follows one byte every 100 ms.
struct StalledCase {
  // at_once is written in one go; trickled follows one byte every 100 ms.
  const char* name;
  std::string at_once;
  std::string trickled;
  friend void PrintTo(const StalledCase& c, std::ostream* os) { *os << c.name; }
};

class StalledRequest : public ::testing::TestWithParam<StalledCase> {};

TEST_P(StalledRequest, IsClosedAtTheReadDeadlineWithoutAnAnswer) {
  const auto& c = GetParam();
  FixedRoutes fixed;
  TestServer server(RuntimeConfig{}, fixed.routes(), short_limits());
  Client client(server.port());
  if (!c.at_once.empty()) client.send(c.at_once);
  for (char byte : c.trickled) {
    // The trickle stops as soon as a write fails, once the server has closed.
    if (!client.try_send(std::string_view(&byte, 1))) break;
    // Each byte comes well within 300 ms of the last, so only a deadline on the whole request, not
    // on each read, can end these connections.
    std::this_thread::sleep_for(100ms);
  }
  // Also checks no answer was sent: any answer byte would make this false.
  EXPECT_TRUE(client.ended_by_server());
  EXPECT_EQ(fixed.runs.load(), 0);
}

// NothingSent: a connection with no bytes at all is also closed at the deadline.
INSTANTIATE_TEST_SUITE_P(
    Cases, StalledRequest,
    ::testing::Values(
        StalledCase{"NothingSent", "", ""},
        StalledCase{"HeaderCutShort", "GET /check HTTP/1.1\r\nhost: 127.0.0.1\r\n", ""},
        StalledCase{"HeaderTrickled", "", "GET /check HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"},
        StalledCase{"BodyTrickledAfterAFastHeader",
                    "GET /check HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 40\r\n\r\n",
                    std::string(40, 'x')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionLimits, IdleKeepAliveIsClosedAfterItsLimitOnly) {
  FixedRoutes fixed;
  TestServer server(RuntimeConfig{}, fixed.routes(), short_limits());
  Client client(server.port());
  client.send(get("GET", "/check"));
  ASSERT_TRUE(client.read());
  // 100 ms is well under the 400 ms idle limit, so the same connection must still serve the next
  // request.
  std::this_thread::sleep_for(100ms);  // well within the idle limit
  client.send(get("GET", "/check"));
  ASSERT_TRUE(client.read()) << "closed before the idle limit";
  // Idle time is measured from the moment the second answer was read.
  const auto idle_from = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.ended_by_server());
  // 350 rather than 400 ms allows for the time between the server writing its answer and this
  // clock read.
  EXPECT_GE(std::chrono::steady_clock::now() - idle_from, 350ms);
}

TEST(ConnectionLimits, RequestBeingAnsweredIsNotCut) {
  // The handler outlasts both the 300 ms read deadline and the 400 ms idle limit; neither applies
  // while an answer is being made.
  SlowRoute slow{1500ms};  // longer than the read deadline and the idle limit
  TestServer server(RuntimeConfig{}, {{"/check", slow.handler()}}, short_limits());
  auto answer = fetch(server.port(), "GET", "/check");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
}

TEST(ConnectionLimits, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  FixedRoutes fixed;
  auto limits = short_limits();
  // Both deadlines are pushed to 60 s so no connection closes on time.
  limits.request_read = limits.keep_alive_idle = 60s;  // only the cap closes anything here
  TestServer server(RuntimeConfig{}, fixed.routes(), limits);
  std::vector<std::unique_ptr<Client>> idle;
  // Three connections fill the cap of three.
  for (int i = 0; i < 3; ++i) {  // served once each, then idle on keep-alive
    idle.push_back(std::make_unique<Client>(server.port()));
    idle.back()->send(get("GET", "/check"));
    ASSERT_TRUE(idle.back()->read());
    // The server lists a connection as waiting again only after its answer
    // is written, which may come after the client has read it: spaced out,
    // the three keep their order however busy the machine.
    std::this_thread::sleep_for(50ms);
  }
  // Every idle connection has now waited longer than evictable_after.
  std::this_thread::sleep_for(150ms);  // past evictable_after
  // A fourth connection at the cap is served only if the server closes an idle one for it.
  auto health = fetch(server.port(), "GET", "/health");
  ASSERT_TRUE(health) << "a new connection was not served at the cap";
  EXPECT_EQ(health->status, 200u);
  EXPECT_TRUE(idle[0]->ended_by_server()) << "the oldest idle connection was kept";
  // The youngest idle connection must still be open and answer a new request.
  idle[2]->send(get("GET", "/check"));
  EXPECT_TRUE(idle[2]->read()) << "a younger idle connection was closed";
}

TEST(ConnectionLimits, RequestsBeyondTheCapWaitTheirTurn) {
  SlowRoute slow{300ms};
  TestServer server(RuntimeConfig{}, {{"/check", slow.handler()}}, short_limits());
  // Seven clients against a cap of three: the extra ones wait instead of being refused.
  constexpr int CLIENTS = 7;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->send(get("GET", "/check"));
  }
  // Answers are read in send order; at three 300 ms runs at once, all seven finish within about
  // 900 ms, well inside each read's wait.
  for (auto& client : clients) {
    auto answer = client->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
  }
  EXPECT_EQ(slow.done.load(), CLIENTS);
  // The peak of handlers running at once never passes the cap.
  EXPECT_LE(slow.most.load(), 3) << "more connections served at once than the cap";
}

TEST(ConnectionLimits, CapFollowsTheDescriptorLimit) {
  // A descriptor limit of 256 gives 96 connections and 1024 gives 480; a very high limit is held
  // to MAX_LOCAL_CONNECTIONS and a very low one raised to MIN_LOCAL_CONNECTIONS.
  EXPECT_EQ(connection_cap(256), 96u);
  EXPECT_EQ(connection_cap(1024), 480u);
  EXPECT_EQ(connection_cap(1u << 20), MAX_LOCAL_CONNECTIONS);
  EXPECT_EQ(connection_cap(16), MIN_LOCAL_CONNECTIONS);
}

// How a client goes away after sending its request.
enum class Leaving { Closes, ShutsItsSendingSide };

class ClientLeaving : public ::testing::TestWithParam<Leaving> {};

TEST_P(ClientLeaving, BeforeItsTurnRunsNoJob) {
  driver::FifoLock module;  // stands for the port lock
  std::atomic<int> jobs{0};
  Routes routes = {{"/check",
                    [&]() -> asio::awaitable<Response> {
                      // GiveUp lets the wait end when the request is cancelled, as when its client
                      // leaves, so the waiter leaves the lock's queue.
                      auto guard = co_await module.lock(driver::FifoLock::OnCancel::GiveUp);
                      ++jobs;
                      co_return json_response(200, {{"status", "Ready"}});
                    },
                    true}};
  // The test holds the lock before the server starts, so the first request must queue on it.
  auto held = module.try_lock();
  TestServer server(RuntimeConfig{}, std::move(routes), short_limits());
  logging::ScopedCapture capture;
  {
    Client leaving(server.port());
    leaving.send(get("GET", "/check"));
    // Polls for up to 5 s until the request's handler is queued on the lock.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (module.waiting() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(module.waiting(), 1u);
    if (GetParam() == Leaving::ShutsItsSendingSide) {
      leaving.shut_sending();
      // After the client shuts its sending side, the server must close the connection without
      // writing any answer.
      EXPECT_TRUE(leaving.closed_by_server()) << "the dropped request was answered";
    }
  }  // the client closes its connection
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Once the client has gone, its waiter must leave the queue within 5 s.
  while (module.waiting() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(module.waiting(), 0u) << "the request still waits for the module";
  // The wait ends before the request's log line is written: let it be written
  // before the next request, so the two lines keep their order.
  while (http_lines(capture).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);

  Client staying(server.port());
  staying.send(get("GET", "/check"));
  // Released after the second request is sent; whether or not that request is queued yet, it then
  // gets the lock.
  held.unlock();
  auto answer = staying.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"status":"Ready"})");
  // Only the second request ran the job; the abandoned one never did.
  EXPECT_EQ(jobs.load(), 1);
  auto lines = http_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  // The abandoned request is still logged, with status 499, although nothing was sent to its
  // client.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[http\] GET /check → 499 \(\d+ms\))")))
      << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Ways, ClientLeaving,
                         ::testing::Values(Leaving::Closes, Leaving::ShutsItsSendingSide),
                         [](const auto& info) {
                           return info.param == Leaving::Closes ? "Closes" : "ShutsItsSendingSide";
                         });

// A client that shuts its sending side right after its request still reads
// the answer: routes that do not wait for the module, and one whose job got
// the module at once (its answer is ready after the client's side ended).
TEST(ClientLeaving, HalfClosedClientGetsItsAnswer) {
  driver::FifoLock module;
  std::atomic<int> jobs{0};
  FixedRoutes fixed;
  Routes routes = fixed.routes();
  routes.push_back({"/job",
                    [&]() -> asio::awaitable<Response> {
                      // The lock is free, so GiveUp has no effect here and the job gets the module
                      // at once.
                      auto guard = co_await module.lock(driver::FifoLock::OnCancel::GiveUp);
                      // A job on the blocking pool, as module jobs run, that
                      // outlasts the client's side of the connection.
                      auto job = [&] {
                        // The job sleeps past the moment the client shuts its side, so its answer
                        // is ready only after that.
                        std::this_thread::sleep_for(200ms);
                        return ++jobs;
                      };
                      co_await spawn_blocking(std::move(job));
                      co_return json_response(200, {{"status", "Ready"}});
                    },
                    true});
  TestServer server(RuntimeConfig{}, std::move(routes), short_limits());
  for (const char* path : {"/health", "/ports", "/job"}) {
    Client client(server.port());
    client.send(get("GET", path));
    // Shutting right after the request must not cancel it: the answer is still written, then the
    // server ends the stream.
    client.shut_sending();
    auto answer = client.read();
    ASSERT_TRUE(answer) << path << " got no answer";
    EXPECT_EQ(answer->status, 200u) << path;
    EXPECT_TRUE(client.closed_by_server()) << path;
  }
  // Only /job runs a job; /health and /ports do not.
  EXPECT_EQ(jobs.load(), 1);
}

// A handler that ends with operation_aborted while its client is still there
// is answered like any other failure of a handler, whether or not its route
// waits for the module: at once, with the internal error reply, and its log
// lines tell what was sent.
TEST(HttpServer, AbortedHandlerWhoseClientStaysIsAnsweredAndLoggedAs500) {
  auto aborting = []() -> asio::awaitable<Response> {
    // operation_aborted is the error a cancellation gives; here the client is still connected, so
    // it must be treated as a plain failure.
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return Response{};
  };
  // One route marked as waiting for the module, one not; both must behave alike.
  TestServer server(RuntimeConfig{}, {{"/waits", aborting, true}, {"/plain", aborting, false}},
                    short_limits());
  for (const char* path : {"/waits", "/plain"}) {
    SCOPED_TRACE(path);
    // A fresh capture per path keeps each path's log lines apart.
    logging::ScopedCapture capture;
    Client client(server.port());
    client.send(get("GET", path));
    auto answer = client.read();  // within the client's wait, while it stays
    ASSERT_TRUE(answer) << "no answer while the client waited";
    EXPECT_EQ(answer->status, 500u);
    EXPECT_TRUE(
        answer->body.starts_with(R"({"code":"INTERNAL_ERROR","message":"Erreur interne : )"))
        << answer->body;

    // Both lines are written before the answer is sent.
    auto lines = http_lines(capture);
    // Exactly one request log line, with the 500 that was sent.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(fmt::format(R"(\[http\] GET {} → 500 \(\d+ms\))", path))))
        << lines[0];
    // The first field of each "response failed" event holds its classification.
    std::vector<std::string> failures;
    for (const auto& e : capture.events())
      if (e.message == "response failed" && !e.fields.empty())
        failures.push_back(e.fields[0].value);
    EXPECT_EQ(failures, std::vector<std::string>{"Status code: 500 Internal Server Error"});
  }
}

// --- cross-origin rule -------------------------------------------------------------

struct CorsCase {
  const char* name;
  // cors_origins is the configured list, origin the header sent or none, allowed the expected
  // allow-origin value or none when the header must be absent.
  std::vector<std::string> cors_origins;
  std::optional<std::string> origin;
  std::optional<std::string> allowed;
  friend void PrintTo(const CorsCase& c, std::ostream* os) { *os << c.name; }
};

class CrossOriginTest : public ::testing::TestWithParam<CorsCase> {};

TEST_P(CrossOriginTest, AllowOriginOnAnswersAndPreflights) {
  const auto& c = GetParam();
  RuntimeConfig config;
  config.cors_origins = c.cors_origins;
  FixedRoutes fixed;
  TestServer server(config, fixed.routes());
  std::string origin_header = c.origin ? fmt::format("origin: {}\r\n", *c.origin) : "";
  std::vector<std::string> expected;
  // With no allowed value, expected stays empty: the answer must carry no allow-origin header.
  if (c.allowed) expected.push_back(*c.allowed);

  for (const char* method : {"GET", "OPTIONS"}) {
    for (const char* path : {"/check", "/nowhere"}) {
      // The request-method header makes each OPTIONS request a preflight.
      auto response = fetch(server.port(), method, path,
                            origin_header + "access-control-request-method: GET\r\n");
      ASSERT_TRUE(response);
      SCOPED_TRACE(fmt::format("{} {}", method, path));
      EXPECT_EQ(response->header_values("access-control-allow-origin"), expected);
      // vary is present on every answer, even when the origin is not allowed.
      EXPECT_EQ(response->header_values("vary"), std::vector<std::string>{std::string(CORS_VARY)});
      // The rule never changes the status or the body.
      auto plain = fetch(server.port(), method, path);
      ASSERT_TRUE(plain);
      EXPECT_EQ(response->status, plain->status);
      EXPECT_EQ(response->body, plain->body);
    }
  }
  // Only GET /check reaches a handler: once with the origin and once without; OPTIONS and /nowhere
  // run none.
  EXPECT_EQ(fixed.runs.load(), 2);  // GET /check only, with and without the origin
}

// An empty list allows any origin, and a "*" entry anywhere does too. Matching is exact on the
// bytes: letter case, scheme, port and trailing slash all fail. High bytes and tabs are kept,
// entries with 0x01 or 0x7f are dropped, and a list with only such entries allows no origin at
// all.
INSTANTIATE_TEST_SUITE_P(
    Rules, CrossOriginTest,
    ::testing::Values(
        CorsCase{"AnyWithoutOrigin", {}, std::nullopt, "*"},
        CorsCase{"AnyWithOrigin", {}, "http://pos.local", "*"},
        CorsCase{"ListMatch",
                 {"http://a.test", "http://pos.local:3000"},
                 "http://pos.local:3000",
                 "http://pos.local:3000"},
        CorsCase{"ListWithoutOrigin", {"http://pos.local"}, std::nullopt, std::nullopt},
        CorsCase{"LetterCase", {"http://pos.local"}, "http://POS.local", std::nullopt},
        CorsCase{"Scheme", {"http://pos.local"}, "https://pos.local", std::nullopt},
        CorsCase{"Port", {"http://pos.local"}, "http://pos.local:80", std::nullopt},
        CorsCase{"TrailingSlash", {"http://pos.local"}, "http://pos.local/", std::nullopt},
        CorsCase{"HighBytesAndTabKept",
                 {"http://caf\xc3\xa9.test\tx"},
                 "http://caf\xc3\xa9.test\tx",
                 "http://caf\xc3\xa9.test\tx"},
        CorsCase{"InvalidEntryDropped",
                 {"http://bad\x01", "http://pos.local"},
                 "http://pos.local",
                 "http://pos.local"},
        CorsCase{"AllEntriesInvalid",
                 {"http://pos.local\x01", "http://x\x7f"},
                 "http://pos.local",
                 std::nullopt},
        CorsCase{"StarEntryIsAnyOrigin", {"http://a.test", "*"}, "http://other.test", "*"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CrossOrigin, JoinsTheRouteVaryAndReplacesItsAllowOrigin) {
  // The route sets its own vary and allow-origin to show how the cross-origin layer merges them.
  Routes routes = {{"/check", []() -> asio::awaitable<Response> {
                      Response response{200, {}, {}};
                      response.add_header("vary", "accept-encoding");
                      response.add_header("access-control-allow-origin", "http://evil.test");
                      co_return response;
                    }}};
  TestServer server(RuntimeConfig{}, std::move(routes));
  auto response = fetch(server.port(), "GET", "/check");
  ASSERT_TRUE(response);
  // The route's vary value is kept first and CORS_VARY added as a second value.
  EXPECT_EQ(response->header_values("vary"),
            (std::vector<std::string>{"accept-encoding", std::string(CORS_VARY)}));
  // The route's allow-origin is replaced, not kept alongside the layer's.
  EXPECT_EQ(response->header_values("access-control-allow-origin"), std::vector<std::string>{"*"});
}

// --- error replies and their log lines -----------------------------------------------

struct ErrorCase {
  const char* name;
  DriverError error;
  unsigned status;
  const char* body;
  // Expected first field of the "response failed" event.
  std::optional<std::string> classification;  // "response failed" for 5xx only
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class ErrorReplyTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorReplyTest, StatusBodyAndLogLines) {
  const auto& c = GetParam();
  // into_response is checked directly before the same reply goes through the server.
  Response reply = into_response(c.error);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.body, c.body);
  EXPECT_EQ(reply.header_values("content-type"), std::vector<std::string>{"application/json"});

  Routes routes = {{"/info", [reply]() -> asio::awaitable<Response> { co_return reply; }}};
  TestServer server(RuntimeConfig{}, std::move(routes));
  logging::ScopedCapture capture;
  // The query string is dropped from the logged path.
  auto response = fetch(server.port(), "GET", "/info?x=1");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, c.status);
  EXPECT_EQ(response->body, c.body);

  // Request tracing around the request log, in this order.
  std::vector<logging::CapturedEvent> events;
  // Only request tracing and server events are kept, in the order they were logged.
  for (auto& e : capture.events())
    if (e.target == TRACE_TARGET || e.target == target::SERVER) events.push_back(e);
  std::vector<std::string> messages;
  // The request log line is reduced to its tag because its latency varies.
  for (auto& e : events) messages.push_back(e.message.starts_with("[http]") ? "[http]" : e.message);
  std::vector<std::string> expected = {"started processing request", "[http]",
                                       "finished processing request"};
  // Only 5xx replies add a "response failed" event; the 400 and 422 cases have none.
  if (c.classification) expected.push_back("response failed");
  ASSERT_EQ(messages, expected);

  // Indexing is sound because the ASSERT_EQ above fixed the number and order of events.
  EXPECT_EQ(events[1].level, Level::Info);
  EXPECT_TRUE(std::regex_match(
      events[1].message,
      std::regex(fmt::format("\\[http\\] GET /info → {} \\(\\d+ms\\)", c.status))));
  EXPECT_EQ(events[2].level, Level::Debug);
  // The finish event carries latency then status, in that order.
  ASSERT_EQ(events[2].fields.size(), 2u);
  EXPECT_EQ(events[2].fields[0].name, "latency");
  EXPECT_TRUE(std::regex_match(events[2].fields[0].value, std::regex("\\d+ ms")));
  EXPECT_EQ(events[2].fields[1].name, "status");
  EXPECT_EQ(events[2].fields[1].value, std::to_string(c.status));
  if (c.classification) {
    const auto& failed = events[3];
    EXPECT_EQ(failed.level, Level::Error);
    ASSERT_EQ(failed.fields.size(), 2u);
    EXPECT_EQ(failed.fields[0].name, "classification");
    EXPECT_EQ(failed.fields[0].value, *c.classification);
    EXPECT_EQ(failed.fields[1].name, "latency");
    EXPECT_TRUE(std::regex_match(failed.fields[1].value, std::regex("\\d+ ms")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ErrorReplyTest,
    ::testing::Values(
        ErrorCase{
            "DeviceNotConnected", DriverError::device_not_connected("Module QPA introuvable"), 503,
            R"({"code":"DEVICE_NOT_CONNECTED","message":"Module QPA non connecté : Module QPA introuvable"})",
            "Status code: 503 Service Unavailable"},
        ErrorCase{"Serial", DriverError::serial("Broken pipe"), 503,
                  R"({"code":"SERIAL_ERROR","message":"Erreur série : Broken pipe"})",
                  "Status code: 503 Service Unavailable"},
        ErrorCase{"Nak", DriverError::nak(), 400,
                  R"j({"code":"QPA_NAK","message":"QPA : requête invalide (NAK)"})j", std::nullopt},
        ErrorCase{
            "Timeout", DriverError::timeout(), 504,
            R"({"code":"QPA_TIMEOUT","message":"Timeout : pas de réponse du QPA dans les 30s"})",
            "Status code: 504 Gateway Timeout"},
        ErrorCase{
            "Module", DriverError::module("Ouverture facture refusée : \"E:12\""), 422,
            R"({"code":"QPA_APP_ERROR","message":"Erreur QPA : Ouverture facture refusée : \"E:12\""})",
            std::nullopt},
        ErrorCase{"Internal", DriverError::internal("tâche annulée\n\x01"), 500,
                  R"({"code":"INTERNAL_ERROR","message":"Erreur interne : tâche annulée\n\u0001"})",
                  "Status code: 500 Internal Server Error"},
        ErrorCase{"InvalidUtf8Replaced", DriverError::serial("\xff"), 503,
                  "{\"code\":\"SERIAL_ERROR\",\"message\":\"Erreur série : \xef\xbf\xbd\"}",
                  "Status code: 503 Service Unavailable"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- health ------------------------------------------------------------------------------

TEST(Health, ReplyCarriesConfigurationAndSortedKeys) {
  RuntimeConfig config;
  config.device_vid = "ABCD";
  // The quote in the pid checks it is escaped in the JSON body.
  config.device_pid = "00\"1";
  config.mock = true;
  TestServer server(config, {{"/health", &health_handler}});
  auto response = fetch(server.port(), "GET", "/health");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->header_values("content-type"), std::vector<std::string>{"application/json"});
  // Keys come out sorted with device nested; the timestamp has no fraction or one of 3, 6 or 9
  // digits.
  EXPECT_TRUE(std::regex_match(
      response->body,
      std::regex(
          R"(\{"device":\{"pid":"00\\"1","vid":"ABCD"\},"mock":true,"mode":"saas",)"
          R"("status":"ok","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00",)"
          R"("version":"1\.0\.0"\})")))
      << response->body;
}

struct TimestampCase {
  const char* name;
  std::chrono::sys_time<std::chrono::nanoseconds> time;
  const char* text;
  friend void PrintTo(const TimestampCase& c, std::ostream* os) { *os << c.name; }
};

class HealthTimestampTest : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(HealthTimestampTest, Formats) {
  EXPECT_EQ(health_timestamp(GetParam().time), GetParam().text);
}

using std::chrono::sys_days;
// A fixed instant, 2024-05-01 08:30:00 UTC, the base of the fraction cases.
constexpr auto MAY_1 = sys_days{std::chrono::year{2024} / 5 / 1} + 8h + 30min;

// The fraction takes the fewest of 3, 6 or 9 digits that hold it exactly and is left out on a
// whole second: 250 ms gives .250, 250100 µs gives .250100. BeforeEpoch shows an instant 1 ns
// before the epoch falls on the previous day with .999999999.
INSTANTIATE_TEST_SUITE_P(
    Fractions, HealthTimestampTest,
    ::testing::Values(
        TimestampCase{"WholeSecond", MAY_1, "2024-05-01T08:30:00+00:00"},
        TimestampCase{"Milliseconds", MAY_1 + 250ms, "2024-05-01T08:30:00.250+00:00"},
        TimestampCase{"OneMillisecond", MAY_1 + 1ms, "2024-05-01T08:30:00.001+00:00"},
        TimestampCase{"Microseconds", MAY_1 + 250100us, "2024-05-01T08:30:00.250100+00:00"},
        TimestampCase{"OneMicrosecond", MAY_1 + 1us, "2024-05-01T08:30:00.000001+00:00"},
        TimestampCase{"Nanoseconds", MAY_1 + 123456789ns, "2024-05-01T08:30:00.123456789+00:00"},
        TimestampCase{"OneNanosecond", MAY_1 + 1ns, "2024-05-01T08:30:00.000000001+00:00"},
        TimestampCase{"Epoch", sys_days{std::chrono::year{1970} / 1 / 1},
                      "1970-01-01T00:00:00+00:00"},
        TimestampCase{"BeforeEpoch", sys_days{std::chrono::year{1970} / 1 / 1} - 1ns,
                      "1969-12-31T23:59:59.999999999+00:00"},
        TimestampCase{"LeapDay", sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 59min + 59s,
                      "2024-02-29T23:59:59+00:00"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- bind --------------------------------------------------------------------------------

TEST(BindListener, NumericAddressesAndNames) {
  // One runner thread serves the context, since run_on blocks the test thread.
  asio::io_context context;
  std::thread runner;
  auto work = asio::make_work_guard(context);
  runner = std::thread([&] { context.run(); });

  auto v4 = run_on(context, bind_listener("127.0.0.1:0"));
  ASSERT_TRUE(v4) << v4.error();
  EXPECT_EQ(v4->local_endpoint().address().to_string(), "127.0.0.1");
  EXPECT_NE(v4->local_endpoint().port(), 0);

  auto by_name = run_on(context, bind_listener("localhost:0"));
  EXPECT_TRUE(by_name) << by_name.error();

  // An empty host is a name that does not resolve, never every interface.
  auto empty = run_on(context, bind_listener(":0"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Name or service not known");

  // v4 still holds its port, so binding the same port again must fail.
  auto in_use =
      run_on(context, bind_listener(fmt::format("127.0.0.1:{}", v4->local_endpoint().port())));
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error(), "Address already in use");

  // IPv6 loopback, bracketed or not, where the machine has it.
  boost::system::error_code probe_error;
  // Checks whether IPv6 loopback can be bound on this machine; if not, the IPv6 cases are skipped.
  tcp::acceptor probe(context);
  probe.open(tcp::v6(), probe_error);
  if (!probe_error) probe.bind({asio::ip::address_v6::loopback(), 0}, probe_error);
  if (!probe_error) {
    // Without brackets the last colon separates the port.
    for (const char* address : {"::1:0", "[::1]:0"}) {
      auto v6 = run_on(context, bind_listener(address));
      ASSERT_TRUE(v6) << address << ": " << v6.error();
      EXPECT_EQ(v6->local_endpoint().address().to_string(), "::1");
    }
  }

  // Releasing the work guard and stopping lets run return so the runner thread can be joined.
  work.reset();
  context.stop();
  runner.join();
}

TEST(BindListenerDeathTest, FatalBindFailureWritesTheMessageAndAborts) {
  // The threadsafe style runs the dying statement in a freshly started process instead of a fork
  // of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so standard error must hold exactly this one line.
  EXPECT_DEATH(fatal_bind_failure("Address already in use"),
               "^Impossible de démarrer le serveur TCP : Address already in use\n$");
}

}  // namespace
}  // namespace e_tarvo_driver::server
