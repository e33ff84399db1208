// The cloud connection against a local WSS server: the upgrade request, TLS
// trust, frames in and out, the PING grid, the connect deadline, and the
// reconnection policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "child_process.hpp"
#include "logging.hpp"
#include "test_env.hpp"
#include "ws_client/mod.hpp"
#include "ws_client/tls.hpp"
#include "wss_server.hpp"

namespace e_tarvo_driver::ws_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using e_tarvo_test::ClientFrame;
using e_tarvo_test::eventually;
using e_tarvo_test::ServerCert;
using e_tarvo_test::ServerMode;
using e_tarvo_test::TestPki;
using e_tarvo_test::WssServer;
using Clock = std::chrono::steady_clock;

constexpr auto WAIT = 5s;

// Builds options whose trusted roots are the test PKI's CA, given as PEM, so the local WssServer's
// certificate verifies. All other fields keep their ConnectOptions defaults. Tests that need the
// built-in roots instead pass a plain ConnectOptions{}.
ConnectOptions trusting_test_ca() {
  ConnectOptions options;
  options.trusted_roots_pem = TestPki::instance().ca_pem();
  return options;
}

// Suspends only the calling coroutine, on a timer bound to its own executor, so no runtime thread
// is blocked. Handlers and the TaskRun sleep hook rely on this so that other work on the runtime
// can go on meanwhile.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Handler that returns no reply for every text message. Tests use it when only the connection
// itself is under test.
MessageHandler no_reply() {
  return [](std::string) -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; };
}

// One connection on a private runtime of two threads.
class ClientRun {
 public:
  // The coroutine is spawned before any thread runs io_, and use_future makes result_ ready when
  // connect_and_run completes. Two threads run io_, so one thread stuck in a blocking handler call
  // does not stop the other from making progress.
  ClientRun(std::string url, std::string key, MessageHandler handler,
            ConnectOptions options = trusting_test_ca()) {
    result_ = asio::co_spawn(
        io_, connect_and_run(std::move(url), std::move(key), std::move(handler), options),
        asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Stopping io_ abandons whatever the connection coroutine is doing at that moment. The threads
  // then return from run and are joined, all before the members, io_ among them, are destroyed.
  ~ClientRun() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // The outcome; none when the connection is still running after `timeout`.
  std::optional<Outcome> wait(std::chrono::milliseconds timeout = WAIT) {
    // Returns nullopt if the outcome is not ready within timeout. get consumes the future, so a
    // ClientRun yields its outcome at most once.
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  asio::io_context io_;
  std::future<Outcome> result_;
  std::vector<std::thread> threads_;
};

// Runs one connection to its end within WAIT. A connection still up at that point becomes the
// failure "still running", so a test that expects a failure cannot pass by hanging. The ClientRun
// destructor stops the runtime on return.
Outcome connect_once(std::string url, std::string key = "",
                     ConnectOptions options = trusting_test_ca()) {
  ClientRun run(std::move(url), std::move(key), no_reply(), std::move(options));
  auto outcome = run.wait();
  if (!outcome) return std::unexpected("still running");
  return *outcome;
}

// Matches part as a substring, not as a whole line. For example, "(tentative 3)" matches the full
// warning line that ends with it.
std::size_t count_containing(const std::vector<std::string>& lines, std::string_view part) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// ---------------------------------------------------------------- endpoint

struct EndpointCase {
  const char* name;
  const char* url;
  const char* host;
  std::uint16_t port;
  // Expected Host header. Per the cases, this is the bare host when the port is 443, whether
  // implied or explicit, and host:port otherwise, with an IPv6 address put back in brackets.
  const char* host_header;
  // Makes gtest print the case name instead of a byte dump of the struct.
  friend void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }
};

class EndpointTest : public ::testing::TestWithParam<EndpointCase> {};

// For every valid URL the parser yields the unbracketed host, the numeric port and the Host value.
// The target is always /api/qpa-ws, the only path the parser accepts.
TEST_P(EndpointTest, HostPortAndHostHeader) {
  const auto& c = GetParam();
  auto endpoint = parse_endpoint(c.url);
  ASSERT_TRUE(endpoint) << endpoint.error();
  EXPECT_EQ(endpoint->host, c.host);
  EXPECT_EQ(endpoint->port, c.port);
  EXPECT_EQ(endpoint->host_header, c.host_header);
  EXPECT_EQ(endpoint->target, "/api/qpa-ws");
}

INSTANTIATE_TEST_SUITE_P(
    Valid, EndpointTest,
    ::testing::Values(
        EndpointCase{"DefaultPort", "wss://saas.e-tarvo.com/api/qpa-ws", "saas.e-tarvo.com", 443,
                     "saas.e-tarvo.com"},
        EndpointCase{"ExplicitDefaultPort", "wss://h.example:443/api/qpa-ws", "h.example", 443,
                     "h.example"},
        EndpointCase{"OtherPort", "wss://h.example:8443/api/qpa-ws", "h.example", 8443,
                     "h.example:8443"},
        EndpointCase{"Ipv4", "wss://127.0.0.1:9000/api/qpa-ws", "127.0.0.1", 9000,
                     "127.0.0.1:9000"},
        EndpointCase{"Ipv6", "wss://[::1]:9000/api/qpa-ws", "::1", 9000, "[::1]:9000"},
        EndpointCase{"Ipv6DefaultPort", "wss://[2001:db8::5]/api/qpa-ws", "2001:db8::5", 443,
                     "[2001:db8::5]"},
        EndpointCase{"SchemeAnyCase", "WSS://h.example/api/qpa-ws", "h.example", 443, "h.example"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadUrlCase {
  const char* name;
  const char* url;
  friend void PrintTo(const BadUrlCase& c, std::ostream* os) { *os << c.name; }
};

class BadUrlTest : public ::testing::TestWithParam<BadUrlCase> {};

// An invalid URL must fail before any attempt is logged: the capture must hold no "Connexion à"
// line, and the error starts with the fixed prefix.
TEST_P(BadUrlTest, FailsBeforeConnecting) {
  e_tarvo_driver::logging::ScopedCapture capture;
  auto outcome = connect_once(GetParam().url, "key");
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("URL invalide : ")) << outcome.error();
  // Checks that something follows the prefix, so the failure always carries a reason and not only
  // its label.
  EXPECT_GT(outcome.error().size(), std::string_view("URL invalide : ").size());
  EXPECT_EQ(count_containing(capture.messages(), "Connexion à"), 0u);
}

// Refused cases: any scheme other than wss, any path other than exactly /api/qpa-ws, a query, a
// fragment, user info, a missing host, a port outside 1 to 65535 or not a number, a blank in the
// host, and a malformed IPv6 literal.
INSTANTIATE_TEST_SUITE_P(
    Invalid, BadUrlTest,
    ::testing::Values(BadUrlCase{"Empty", ""}, BadUrlCase{"NotAUrl", "saas.e-tarvo.com"},
                      BadUrlCase{"Https", "https://h.example/api/qpa-ws"},
                      BadUrlCase{"Ws", "ws://h.example/api/qpa-ws"},
                      BadUrlCase{"OtherPath", "wss://h.example/api/other"},
                      BadUrlCase{"NoPath", "wss://h.example"},
                      BadUrlCase{"TrailingSlash", "wss://h.example/api/qpa-ws/"},
                      BadUrlCase{"Query", "wss://h.example/api/qpa-ws?x=1"},
                      BadUrlCase{"Fragment", "wss://h.example/api/qpa-ws#x"},
                      BadUrlCase{"NoHost", "wss:///api/qpa-ws"},
                      BadUrlCase{"UserInfo", "wss://user@h.example/api/qpa-ws"},
                      BadUrlCase{"PortZero", "wss://h.example:0/api/qpa-ws"},
                      BadUrlCase{"PortTooLarge", "wss://h.example:65536/api/qpa-ws"},
                      BadUrlCase{"PortNotNumber", "wss://h.example:https/api/qpa-ws"},
                      BadUrlCase{"PortEmpty", "wss://h.example:/api/qpa-ws"},
                      BadUrlCase{"BlankInHost", "wss://h example/api/qpa-ws"},
                      BadUrlCase{"UnclosedIpv6", "wss://[::1/api/qpa-ws"},
                      BadUrlCase{"BadIpv6", "wss://[::g]/api/qpa-ws"}),
    [](const auto& info) { return std::string(info.param.name); });

// cloud_ws_url falls back to the build-time E_TARVO_CLOUD_URL both when DRIVER_WSS_URL is unset
// and when it is set but empty. Only a non-empty value replaces it.
TEST(CloudUrl, FromEnvironmentWhenSetAndNotEmpty) {
  e_tarvo_test::ScopedEnv env;
  env.unset("DRIVER_WSS_URL");
  EXPECT_EQ(cloud_ws_url(), E_TARVO_CLOUD_URL);
  env.set("DRIVER_WSS_URL", "");
  EXPECT_EQ(cloud_ws_url(), E_TARVO_CLOUD_URL);
  env.set("DRIVER_WSS_URL", "wss://other.example:8443/api/qpa-ws");
  EXPECT_EQ(cloud_ws_url(), "wss://other.example:8443/api/qpa-ws");
}

// ---------------------------------------------------------------- API key

TEST(AuthorizationValue, ControlBytesRefusedTabAllowed) {
  // Tab and non-ASCII bytes such as the UTF-8 é are accepted.
  EXPECT_TRUE(check_authorization_value("Bearer k\tey"));
  EXPECT_TRUE(check_authorization_value("Bearer clé-é"));
  for (std::string bad :
       std::vector<std::string>{"Bearer a\nb", "Bearer a\rb", std::string("Bearer a\0b", 10),
                                "Bearer a\x1f", "Bearer a\x7f"}) {
    auto checked = check_authorization_value(bad);
    ASSERT_FALSE(checked) << bad;
    // The error must not contain "Bearer", so the refusal never quotes the header value it
    // checked.
    EXPECT_EQ(checked.error().find("Bearer"), std::string::npos);
  }
}

// A line feed in the key fails locally: the server accepts no TCP connection, no "Connexion à"
// line is logged, and the error omits the "secret" part of the key.
TEST(ApiKey, LineFeedFailsBeforeAnyTcpConnection) {
  WssServer server;
  e_tarvo_driver::logging::ScopedCapture capture;
  auto outcome = connect_once(server.url(), "secret\nkey");
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("API key invalide : ")) << outcome.error();
  EXPECT_EQ(outcome.error().find("secret"), std::string::npos);
  EXPECT_EQ(server.accepted(), 0u);
  EXPECT_EQ(count_containing(capture.messages(), "Connexion à"), 0u);
}

// ---------------------------------------------------------------- upgrade

struct UpgradeCase {
  const char* name;
  const char* host;
  const char* key;
  friend void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.name; }
};

class UpgradeTest : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(UpgradeTest, RequestCarriesPathHostAndAuthorization) {
  const auto& c = GetParam();
  WssServer server;
  e_tarvo_driver::logging::ScopedCapture capture;
  const std::string url = server.url(c.host);
  ClientRun run(url, c.key, no_reply());
  auto session = server.next_session(WAIT);
  ASSERT_TRUE(session);
  const auto& request = session->request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/qpa-ws");
  // Host carries the port exactly as in the URL given to the client, whether the host is an
  // address or a name.
  EXPECT_EQ(request.header("Host"), std::string(c.host) + ":" + std::to_string(server.port()));
  EXPECT_EQ(request.header("Connection"), "Upgrade");
  EXPECT_EQ(request.header("Upgrade"), "websocket");
  EXPECT_EQ(request.header("Sec-WebSocket-Version"), "13");
  EXPECT_TRUE(request.header("Sec-WebSocket-Key"));
  // The upgrade sends no subprotocol, no extension offer and no User-Agent.
  EXPECT_FALSE(request.header("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(request.header("Sec-WebSocket-Extensions"));
  EXPECT_FALSE(request.header("User-Agent"));

  // Both spellings are collected so that a second authorization header would be counted, whatever
  // its case.
  std::vector<std::pair<std::string, std::string>> authorization;
  for (const auto& h : request.headers)
    if (h.first == "authorization" || h.first == "Authorization") authorization.push_back(h);
  if (std::string_view(c.key).empty()) {
    EXPECT_TRUE(authorization.empty());
  } else {
    ASSERT_EQ(authorization.size(), 1u);
    // With a key, exactly one header is sent, spelled in lower case, with the value "Bearer "
    // followed by the key. With an empty key, none is sent at all.
    EXPECT_EQ(authorization[0].first, "authorization");
    EXPECT_EQ(authorization[0].second, std::string("Bearer ") + c.key);
  }

  // A close from the server is a clean end, so the outcome has a value rather than an error.
  session->send_close();
  auto outcome = run.wait();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome) << outcome->error();
  auto info = capture.messages(Level::Info);
  // Each connection logs exactly one attempt line, with the URL as given, and one success line.
  EXPECT_EQ(count_containing(info, "[wss] Connexion à " + url + "…"), 1u);
  EXPECT_EQ(count_containing(info, "[wss] Connecté au SaaS ✓"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Requests, UpgradeTest,
                         ::testing::Values(UpgradeCase{"KeyByAddress", "127.0.0.1", "k"},
                                           UpgradeCase{"KeyByName", "localhost", "k"},
                                           UpgradeCase{"EmptyKey", "127.0.0.1", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// In RefuseUpgrade mode the failure text carries the HTTP status the server refused with, 401
// here.
TEST(Upgrade, RefusedUpgradeFailsWithItsStatus) {
  WssServer server(ServerCert::Trusted, ServerMode::RefuseUpgrade);
  auto outcome = connect_once(server.url(), "k");
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("Erreur connexion WebSocket : ")) << outcome.error();
  EXPECT_NE(outcome.error().find("401"), std::string::npos) << outcome.error();
}

// ---------------------------------------------------------------- TLS trust

struct TrustCase {
  const char* name;
  ServerCert cert;
  bool trust_test_ca;  // else the built-in roots
  const char* url_host;
  friend void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }
};

class TrustTest : public ::testing::TestWithParam<TrustCase> {};

// The extra CA variable is unset so that the built-in roots never include the test CA. Each case
// must fail with a connection error.
TEST_P(TrustTest, CertificateRefused) {
  const auto& c = GetParam();
  e_tarvo_test::ScopedEnv env;
  env.unset("E_TARVO_TEST_EXTRA_CA");
  WssServer server(c.cert);
  auto outcome = connect_once(server.url(c.url_host), "",
                              c.trust_test_ca ? trusting_test_ca() : ConnectOptions{});
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("Erreur connexion WebSocket : ")) << outcome.error();
  // No session reaches the server, so the refusal happens during the TLS step, before any upgrade
  // request.
  EXPECT_EQ(server.next_session(100ms), nullptr);
}

// Cases: a certificate from an unknown CA, a name mismatch checked by host name and by IP address,
// and a trusted test certificate refused when only the built-in roots are in use.
INSTANTIATE_TEST_SUITE_P(
    Refusals, TrustTest,
    ::testing::Values(TrustCase{"SignedByUnknownCa", ServerCert::Untrusted, true, "localhost"},
                      TrustCase{"WrongHostName", ServerCert::WrongHost, true, "localhost"},
                      TrustCase{"WrongAddress", ServerCert::WrongHost, true, "127.0.0.1"},
                      TrustCase{"LocalCaNotBuiltIn", ServerCert::Trusted, false, "localhost"}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection to `server` that is made, then ended cleanly by the service.
void expect_connection_made(WssServer& server) {
  // Passes ConnectOptions{} with no trusted PEM, so the connection depends on the built-in roots
  // plus whatever E_TARVO_TEST_EXTRA_CA adds. The callers set that variable before calling.
  ClientRun run(server.url("localhost"), "", no_reply(), ConnectOptions{});
  auto session = server.next_session(WAIT);
  ASSERT_TRUE(session);
  session->send_close();
  auto outcome = run.wait();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome) << outcome->error();
}

TEST(Trust, ExtraTestCaJoinsTheBuiltInRoots) {
  e_tarvo_test::ScopedEnv env;
  // Pointing E_TARVO_TEST_EXTRA_CA at the CA file makes the test certificate verify through the
  // built-in context.
  env.set("E_TARVO_TEST_EXTRA_CA", TestPki::instance().ca_file().string());
  WssServer server;
  expect_connection_made(server);
}

TEST(Trust, BuiltInRootsSharedByEveryConnection) {
  e_tarvo_test::ScopedEnv env;
  env.unset("E_TARVO_TEST_EXTRA_CA");
  auto first = client_tls_context(std::nullopt);
  auto second = client_tls_context(std::nullopt);
  ASSERT_TRUE(first && second);
  // get() compares the raw context pointers. Two calls without given roots yield the same object,
  // one context shared by every such connection.
  EXPECT_EQ(first->get(), second->get());
  // Given authorities get a context of their own.
  auto own = client_tls_context(TestPki::instance().ca_pem());
  ASSERT_TRUE(own);
  EXPECT_NE(own->get(), first->get());
}

// One process, one shared context: a refusal leaves nothing behind for the
// connections after it, whatever they are shown.
TEST(Trust, SharedContextRefusalsBetweenGoodConnections) {
  // The steps run in order: good, two refusals, good again. The last good step shows that a
  // refusal leaves the shared context usable for the next connection.
  e_tarvo_test::ScopedEnv env;
  env.set("E_TARVO_TEST_EXTRA_CA", TestPki::instance().ca_file().string());
  auto shared = client_tls_context(std::nullopt);
  ASSERT_TRUE(shared);
  struct Step {
    const char* what;
    ServerCert cert;
    const char* reason;  // the end of the refusal; none: the connection is made
  };
  // Each refusal reason is the end of the error text, after a dash, and is checked with ends_with.
  const Step steps[] = {
      {"good", ServerCert::Trusted, nullptr},
      {"other host", ServerCert::WrongHost, " — le certificat ne correspond pas à localhost"},
      {"unknown authority", ServerCert::Untrusted, " — unable to get local issuer certificate"},
      {"good again", ServerCert::Trusted, nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    WssServer server(step.cert);
    if (!step.reason) {
      expect_connection_made(server);
      continue;
    }
    // Passes plain options so this connection goes through the shared context, not one built from
    // its own PEM.
    auto outcome = connect_once(server.url("localhost"), "", ConnectOptions{});
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("Erreur connexion WebSocket : ")) << outcome.error();
    EXPECT_TRUE(outcome.error().ends_with(step.reason)) << outcome.error();
    EXPECT_EQ(server.next_session(100ms), nullptr);
  }
  // After the refusals, the context for built-in roots is still the same object: nothing replaced
  // it.
  auto after = client_tls_context(std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->get(), shared->get());
}

// ---------------------------------------------------------------- deadline

TEST(ConnectDeadline, SilentServerFailsTheConnection) {
  // The server accepts TCP but the connection never completes, so only the deadline can end it.
  WssServer server(ServerCert::Trusted, ServerMode::SilentTls);
  auto options = trusting_test_ca();
  options.connect_deadline = 300ms;
  auto started = Clock::now();
  auto outcome = connect_once(server.url(), "", options);
  auto took = Clock::now() - started;
  ASSERT_FALSE(outcome);
  // The error states the deadline in milliseconds, 300 here.
  EXPECT_EQ(outcome.error(), "Erreur connexion WebSocket : délai de connexion de 300 ms dépassé");
  EXPECT_GE(took, 300ms);
  // Took at least 300 ms and well under WAIT, so the deadline ended the connection, not the test's
  // own wait.
  EXPECT_LT(took, 3s);
  // One accepted TCP connection shows that the deadline also covers the steps after the TCP
  // connect.
  EXPECT_EQ(server.accepted(), 1u);
}

// ---------------------------------------------------------------- frames

TEST(Frames, PingAnsweredWithItsPayload) {
  WssServer server;
  ClientRun run(server.url(), "k", no_reply());
  auto session = server.next_session(WAIT);
  ASSERT_TRUE(session);
  // The payload includes a control byte. The pong must echo it unchanged, with no handler
  // involved.
  ASSERT_TRUE(session->send_ping("a\x01z"));
  auto frame = session->next_frame(WAIT);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, ClientFrame::Kind::Pong);
  EXPECT_EQ(frame->payload, "a\x01z");
  session->send_close();
  EXPECT_TRUE(run.wait());
}

TEST(Frames, IgnoredItemsPutNothingOnTheWire) {
  WssServer server;
  std::mutex mutex;
  std::vector<std::string> handled;
  // The handler runs on runtime threads while the test reads handled, hence the mutex. It records
  // every text it receives.
  MessageHandler handler = [&](std::string text) -> asio::awaitable<std::optional<std::string>> {
    {
      std::lock_guard lock(mutex);
      handled.push_back(text);
    }
    // Only "ECHO" gets a reply. Everything else returns nullopt, which must send nothing.
    if (text == "ECHO") co_return std::optional<std::string>("echoed");
    co_return std::nullopt;
  };
  ClientRun run(server.url(), "k", handler);
  auto session = server.next_session(WAIT);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->send_binary("\x01\x02 binary"));
  ASSERT_TRUE(session->send_text(R"({"type":"PONG"})"));
  ASSERT_TRUE(session->send_text("ECHO"));
  // The first frame the server sees is "echoed". So neither the binary frame nor the PONG text
  // that got no reply put anything on the wire before it.
  auto frame = session->next_frame(WAIT);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, ClientFrame::Kind::Text);
  EXPECT_EQ(frame->payload, "echoed");
  {
    std::lock_guard lock(mutex);
    // Exactly the two text payloads reached the handler, so the binary frame was never passed to
    // it.
    EXPECT_EQ(handled, (std::vector<std::string>{R"({"type":"PONG"})", "ECHO"}));
  }
  session->send_close();
  auto outcome = run.wait();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
}

TEST(Frames, MessagesHandledOneAtATimeInOrder) {
  WssServer server;
  std::shared_ptr<e_tarvo_test::WssSession> session;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::optional<std::string> first_reply_at_server;
  std::atomic<bool> second_seen{false};
  MessageHandler handler = [&](std::string text) -> asio::awaitable<std::optional<std::string>> {
    // running counts the handlers in progress. A second one entering while the first is still
    // active sets overlapped.
    if (running.fetch_add(1) != 0) overlapped = true;
    if (text == "m1") {
      // m1 sleeps 200 ms so that m2 is already waiting. If handlers overlapped, m2's handler would
      // start during this sleep.
      co_await sleep_for(200ms);
    } else {
      // The reply to m1 has left before m2 was read.
      auto frame = session->next_text(2s);
      if (frame) first_reply_at_server = frame->payload;
      second_seen = true;
    }
    running.fetch_sub(1);
    co_return "r-" + text;
  };
  ClientRun run(server.url(), "k", handler);
  // The handler reads session only for m2, which is sent after this assignment, so the handler
  // never sees it null.
  session = server.next_session(WAIT);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->send_text("m1"));
  ASSERT_TRUE(session->send_text("m2"));
  // Waits until the m2 handler has taken its frame. Only then does the test read, so the two
  // readers do not compete and the test gets r-m2.
  ASSERT_TRUE(eventually([&] { return second_seen.load(); }, WAIT));
  auto second = session->next_text(WAIT);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, "r-m2");
  EXPECT_EQ(first_reply_at_server, "r-m1");
  EXPECT_FALSE(overlapped);
  session->send_close();
  EXPECT_TRUE(run.wait());
}

struct EndCase {
  const char* name;
  // The server-side action that ends the connection, applied to the established session.
  void (*end)(e_tarvo_test::WssSession&);
  const char* failure;  // the failure text, or its beginning; null: a clean end
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

// A frame the WebSocket layer refuses, then TCP ended without close_notify.
template <const char* Frame, std::size_t Size>
void refused_frame_then_drop(e_tarvo_test::WssSession& s) {
  // The bytes are sent exactly as given, followed by an end of stream with no close frame.
  s.send_raw(std::string(Frame, Size));
  s.end_stream();
}
constexpr char INVALID_UTF8_TEXT[] = "\x81\x02\xC3\x28";  // text frame, "\xC3(" is no UTF-8
constexpr char RESERVED_BITS_TEXT[] = "\xF1\x01x";        // RSV1-3 set, nothing negotiated

class EndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndTest, HowTheConnectionEnds) {
  const auto& c = GetParam();
  e_tarvo_driver::logging::ScopedCapture capture;
  WssServer server;
  ClientRun run(server.url(), "k", no_reply());
  auto session = server.next_session(WAIT);
  ASSERT_TRUE(session);
  // The server side is done with the upgrade before the client has read its
  // answer: end the connection only once the client counts it as established.
  ASSERT_TRUE(eventually(
      [&] { return count_containing(capture.messages(), "[wss] Connecté au SaaS ✓") == 1; }, WAIT));
  c.end(*session);
  auto outcome = run.wait();
  ASSERT_TRUE(outcome);
  // A null failure means a clean end is expected. Otherwise only the start of the error is
  // matched, because a read error's text may go on after it.
  if (!c.failure) {
    EXPECT_TRUE(*outcome) << outcome->error();
  } else {
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(outcome->error().starts_with(c.failure)) << outcome->error();
  }
}

// A close frame, a bare end of stream, and the raw bytes of CloseFrameThenDrop followed by an end
// of stream are all clean ends. A reset and the two refused frames are read errors, and the
// WebSocket layer's own refusal text is kept in the error.
INSTANTIATE_TEST_SUITE_P(
    Ends, EndTest,
    ::testing::Values(
        EndCase{"CloseFrame", [](auto& s) { s.send_close(); }, nullptr},
        EndCase{"EndOfStream", [](auto& s) { s.end_stream(); }, nullptr},
        EndCase{"CloseFrameThenDrop",
                [](auto& s) {
                  s.send_raw(std::string("\x88\x02\x03\xE8", 4));
                  s.end_stream();
                },
                nullptr},
        EndCase{"Reset", [](auto& s) { s.abort(); }, "Erreur lecture WebSocket : "},
        EndCase{"InvalidUtf8ThenDrop",
                refused_frame_then_drop<INVALID_UTF8_TEXT, sizeof INVALID_UTF8_TEXT - 1>,
                "Erreur lecture WebSocket : The WebSocket frame payload was not valid utf8"},
        EndCase{"ReservedBitsThenDrop",
                refused_frame_then_drop<RESERVED_BITS_TEXT, sizeof RESERVED_BITS_TEXT - 1>,
                "Erreur lecture WebSocket : The WebSocket frame contained illegal reserved bits"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keeps the client busy in the handler, not reading, while the server ends
// the connection, so that the client's next write meets the end.
struct HeldHandler {
  // entered is set when the handler starts. server_gone is set by the test once it has ended the
  // connection, and releases the handler.
  std::atomic<bool> entered{false};
  std::atomic<bool> server_gone{false};
  // The value the handler returns. It defaults to nullopt, which means no reply.
  std::optional<std::string> reply;
  bool wait_entered() {
    return eventually([this] { return entered.load(); }, WAIT);
  }
  MessageHandler handler() {
    return [this](std::string) -> asio::awaitable<std::optional<std::string>> {
      // Polls every 10 ms until the server is gone. It then waits 50 ms more, so the next write
      // starts only after the end has had time to reach the client.
      entered = true;
      while (!server_gone) co_await sleep_for(10ms);
      co_await sleep_for(50ms);
      co_return reply;
    };
  }
};

TEST(Frames, FailedPongEndsTheConnection) {
  WssServer server;
  HeldHandler held;
  ClientRun run(server.url(), "k", held.handler());
  auto session = server.next_session(WAIT);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->send_text("hold"));
  ASSERT_TRUE(held.wait_entered());
  // While the client sits in the handler and does not read, the server pings and closes. The pong
  // written afterwards meets the closed connection.
  session->ping_twice_then_close("abc");
  held.server_gone = true;
  auto outcome = run.wait();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  // The failure names the pong write, not the read.
  EXPECT_TRUE(outcome->error().starts_with("Erreur envoi Pong : ")) << outcome->error();
}

struct LostReplyCase {
  const char* name;
  const char* key;
  const char* reply;
  // Whether the unsent reply must appear in the error log.
  bool logged;
  friend void PrintTo(const LostReplyCase& c, std::ostream* os) { *os << c.name; }
};

class LostReplyTest : public ::testing::TestWithParam<LostReplyCase> {};

// A bill result that cannot be sent is logged as it is, whatever the key:
// the reply is the driver's own text, and the log line is the bill's only
// record.
TEST_P(LostReplyTest, ReplyThatCannotBeSent) {
  const auto& c = GetParam();
  WssServer server;
  e_tarvo_driver::logging::ScopedCapture capture;
  HeldHandler held;
  held.reply = c.reply;
  ClientRun run(server.url(), c.key, held.handler());
  auto session = server.next_session(WAIT);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->send_text("request"));
  ASSERT_TRUE(held.wait_entered());
  // The connection is reset while the handler holds the reply. The reply's write then fails, and
  // that failure becomes the outcome.
  session->abort();
  held.server_gone = true;
  auto outcome = run.wait();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_TRUE(outcome->error().starts_with("Erreur envoi réponse : ")) << outcome->error();
  const std::string unsent = "[wss] Réponse non envoyée : ";
  std::vector<std::string> logged;
  // Only error-level lines that start with the unsent-reply prefix are kept.
  for (const auto& line : capture.messages(Level::Error))
    if (line.starts_with(unsent)) logged.push_back(line);
  if (c.logged) {
    ASSERT_EQ(logged.size(), 1u);
    // The line is the prefix plus the reply, character for character. With the key "1", whose
    // digit occurs many times in the reply, nothing is masked.
    EXPECT_EQ(logged.front(), unsent + c.reply);
  } else {
    EXPECT_EQ(logged, std::vector<std::string>{});
  }
}

// Both BILL_RESULT replies are logged, even the one containing the key's character. A CHECK_RESULT
// reply is not logged at all.
INSTANTIATE_TEST_SUITE_P(
    Replies, LostReplyTest,
    ::testing::Values(
        LostReplyCase{"BillResultLogged", "k",
                      R"({"type":"BILL_RESULT","invoiceId":"F-1","status":"success","data":{}})",
                      true},
        LostReplyCase{
            "BillResultLoggedUnalteredWithAShortKey", "1",
            R"({"type":"BILL_RESULT","invoiceId":"F-1","status":"success","data":{)"
            R"("qr_code":"F;XX01000001-1;TESTSIG1234;1;2024-01-15 10:31:00","security_code":"TESTSIG1234",)"
            R"("nim":"XX01000001-1","ifu":"0000000000001","invoice_number":"XX01000001-1/000001",)"
            R"("datetime":"2024-01-15 10:31:00","bill_counter":"1","total_counter":"11",)"
            R"("bill_type":"FV","qpa_reference":"F-1"}})",
            true},
        LostReplyCase{"OtherReplyNotLogged", "k",
                      R"({"data":{},"status":"success","type":"CHECK_RESULT"})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- PING

std::chrono::milliseconds since(Clock::time_point start, Clock::time_point at) {
  // Truncates to whole milliseconds. Both times come from the same steady clock.
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - start);
}

TEST(Ping, SentOnTheGridFromTheConnection) {
  WssServer server;
  auto options = trusting_test_ca();
  options.ping_interval = 200ms;
  ClientRun run(server.url(), "k", no_reply(), options);
  auto session = server.next_session(WAIT);
  ASSERT_TRUE(session);
  for (int k = 1; k <= 3; ++k) {
    auto frame = session->next_text(WAIT);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, R"({"type":"PING"})");
    // Both times are taken at the server. PING k should land at about k × 200 ms after the
    // upgrade, from 20 ms early to 150 ms late.
    auto offset = since(session->upgraded_at(), frame->at);
    EXPECT_GE(offset, k * 200ms - 20ms) << "PING " << k;
    EXPECT_LT(offset, k * 200ms + 150ms) << "PING " << k;
  }
  session->send_close();
  EXPECT_TRUE(run.wait());
}

TEST(Ping, MissedPingsSentBackToBackAfterASlowHandler) {
  WssServer server;
  auto options = trusting_test_ca();
  options.ping_interval = 200ms;
  MessageHandler slow = [](std::string) -> asio::awaitable<std::optional<std::string>> {
    // Holds the handler for 700 ms, covering the PING times at 200, 400 and 600 ms.
    co_await sleep_for(700ms);
    co_return "done";
  };
  ClientRun run(server.url(), "k", slow, options);
  auto session = server.next_session(WAIT);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->send_text("slow"));  // handled from about 0 to 700 ms

  std::vector<ClientFrame> texts;
  // Expects the reply followed by four PINGs: the three that were missed, then the one on the grid
  // at 800 ms.
  while (texts.size() < 5) {
    auto frame = session->next_text(WAIT);
    ASSERT_TRUE(frame);
    texts.push_back(*frame);
  }
  EXPECT_EQ(texts[0].payload, "done");
  for (int i = 1; i < 5; ++i) EXPECT_EQ(texts[i].payload, R"({"type":"PING"})");
  // The PINGs due at 200, 400 and 600 ms follow the reply at once.
  EXPECT_LT(since(texts[0].at, texts[3].at), 100ms);
  // The next one keeps the grid: 800 ms, not a period after the burst.
  auto fourth = since(session->upgraded_at(), texts[4].at);
  EXPECT_GE(fourth, 780ms);
  EXPECT_LT(fourth, 950ms);
  session->send_close();
  EXPECT_TRUE(run.wait());
}

// ---------------------------------------------------------------- policy

struct PolicyCase {
  const char* name;
  std::vector<Outcome> outcomes;
  // Of the last outcome.
  std::int64_t wait_secs;
  Level level;
  const char* log_line;
  friend void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }
};

// Wraps text as a failed Outcome.
Outcome failure(const char* text) {
  return std::unexpected(text);
}
// n identical failures, each counted as a further attempt.
std::vector<Outcome> failures(int n) {
  return std::vector<Outcome>(n, failure("Erreur X : y"));
}
std::vector<Outcome> then(std::vector<Outcome> v, Outcome o) {
  v.push_back(std::move(o));
  return v;
}

class PolicyTest : public ::testing::TestWithParam<PolicyCase> {};

// Each outcome goes to the same policy in order. Only the step returned for the last one is
// checked.
TEST_P(PolicyTest, WaitAndLogLineOfTheLastOutcome) {
  const auto& c = GetParam();
  ReconnectPolicy policy;
  ReconnectPolicy::Step step{};
  for (const auto& outcome : c.outcomes) step = policy.after(outcome);
  EXPECT_EQ(step.wait.count(), c.wait_secs);
  EXPECT_EQ(step.level, c.level);
  EXPECT_EQ(step.log_line, c.log_line);
}

// Worked sequence: failures 1 to 6 wait 1, 2, 4, 8, 16 and 32 s. From failure 7 on the wait is 300
// s, and the line names the attempt count and the cause. A clean end always waits 1 s at info
// level and restarts the count, so the next failure is attempt 1 again. A read error after an
// established connection counts as a failure like any other.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PolicyTest,
    ::testing::Values(
        PolicyCase{"CleanEnd",
                   {Outcome{}},
                   1,
                   Level::Info,
                   "[wss] Connexion fermée. Reconnexion dans 1s…"},
        PolicyCase{"Failure1", failures(1), 1, Level::Warn,
                   "[wss] Connexion perdue : Erreur X : y. Reconnexion dans 1s… (tentative 1)"},
        PolicyCase{"Failure2", failures(2), 2, Level::Warn,
                   "[wss] Connexion perdue : Erreur X : y. Reconnexion dans 2s… (tentative 2)"},
        PolicyCase{"Failure3", failures(3), 4, Level::Warn,
                   "[wss] Connexion perdue : Erreur X : y. Reconnexion dans 4s… (tentative 3)"},
        PolicyCase{"Failure4", failures(4), 8, Level::Warn,
                   "[wss] Connexion perdue : Erreur X : y. Reconnexion dans 8s… (tentative 4)"},
        PolicyCase{"Failure5", failures(5), 16, Level::Warn,
                   "[wss] Connexion perdue : Erreur X : y. Reconnexion dans 16s… (tentative 5)"},
        PolicyCase{"Failure6", failures(6), 32, Level::Warn,
                   "[wss] Connexion perdue : Erreur X : y. Reconnexion dans 32s… (tentative 6)"},
        PolicyCase{"Failure7", failures(7), 300, Level::Warn,
                   "[wss] Serveur injoignable (7 tentatives) — nouvelle tentative dans 5 min. "
                   "Cause : Erreur X : y"},
        PolicyCase{"Failure8", failures(8), 300, Level::Warn,
                   "[wss] Serveur injoignable (8 tentatives) — nouvelle tentative dans 5 min. "
                   "Cause : Erreur X : y"},
        PolicyCase{"EstablishedThenReadErrorAfterSix",
                   then(failures(6), failure("Erreur lecture WebSocket : reset")), 300, Level::Warn,
                   "[wss] Serveur injoignable (7 tentatives) — nouvelle tentative dans 5 min. "
                   "Cause : Erreur lecture WebSocket : reset"},
        PolicyCase{"CleanEndAfterSixResets", then(failures(6), Outcome{}), 1, Level::Info,
                   "[wss] Connexion fermée. Reconnexion dans 1s…"},
        PolicyCase{"FailureAfterResetIsFirstAgain",
                   then(then(failures(8), Outcome{}), failure("Erreur X : y")), 1, Level::Warn,
                   "[wss] Connexion perdue : Erreur X : y. Reconnexion dans 1s… (tentative 1)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the task

// Runs run_ws_client on a private runtime until `done` holds for the log.
class TaskRun {
 public:
  // Reads the shared counter before incrementing it, so only the first TaskRun in the process sees
  // true.
  TaskRun(std::string url, std::string key, std::chrono::milliseconds policy_second)
      : first_in_process_(started_in_process_++ == 0) {
    RunOptions options;
    options.connect = trusting_test_ca();
    // policy_second sets the length of one policy second. With 10 ms, the policy's 1, 1, 2 and 4 s
    // become the 10, 10, 20 and 40 ms the reconnection test expects.
    options.policy_second = policy_second;
    // Records each requested wait under mutex_ and then really sleeps it, so the test can read the
    // sequence while the task is still running.
    options.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
      }
      co_await sleep_for(d);
    };
    // The completion handler ignores any exception. The task runs until the destructor stops io_.
    asio::co_spawn(io_, run_ws_client(std::move(url), std::move(key), no_reply(), options),
                   [](std::exception_ptr) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TaskRun() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    // Returns a copy taken under the lock, because the sleep hook appends from runtime threads.
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Whether no task ran in this process before this one (the task announces
  // the cloud mode once per process).
  bool first_in_process() const { return first_in_process_; }

 private:
  // Shared by every TaskRun and changed only in the constructor, on the test thread.
  static inline int started_in_process_ = 0;
  const bool first_in_process_;
  asio::io_context io_;
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<std::thread> threads_;
};

TEST(Task, ReconnectsAfterACleanEndThenBacksOff) {
  const std::string key = "sk-live-7f3a9c";
  WssServer server;
  e_tarvo_driver::logging::ScopedCapture capture;
  const std::string url = server.url();
  TaskRun task(url, key, 10ms);

  auto first = server.next_session(WAIT);
  ASSERT_TRUE(first);
  // The mode is switched before the close, so that every reconnection after the clean end is
  // refused.
  server.set_mode(ServerMode::RefuseUpgrade);
  first->send_close();
  ASSERT_TRUE(eventually(
      [&] { return count_containing(capture.messages(Level::Warn), "(tentative 3)") > 0; }, WAIT));

  auto sleeps = task.sleeps();
  ASSERT_GE(sleeps.size(), 4u);
  // The clean end sleeps one policy second (10 ms), then failures 1, 2 and 3 sleep 1, 2 and 4
  // policy seconds.
  EXPECT_EQ(std::vector(sleeps.begin(), sleeps.begin() + 4),
            (std::vector<std::chrono::milliseconds>{10ms, 10ms, 20ms, 40ms}));

  auto info = capture.messages(Level::Info);
  auto warn = capture.messages(Level::Warn);
  // The mode announcement is logged once per process, so it is expected only from the first
  // TaskRun.
  EXPECT_EQ(count_containing(info, "[wss] Mode SaaS activé — connexion vers " + url),
            task.first_in_process() ? 1u : 0u);
  EXPECT_EQ(count_containing(info, "[wss] Connecté au SaaS ✓"), 1u);
  // At least four attempts: the accepted one and three refused ones.
  EXPECT_GE(count_containing(info, "[wss] Connexion à " + url + "…"), 4u);
  EXPECT_EQ(count_containing(info, "[wss] Connexion fermée. Reconnexion dans 1s…"), 1u);
  EXPECT_GE(count_containing(warn, "[wss] Connexion perdue : Erreur connexion WebSocket : "), 3u);
  EXPECT_EQ(count_containing(warn, ". Reconnexion dans 1s… (tentative 1)"), 1u);
  EXPECT_EQ(count_containing(warn, ". Reconnexion dans 2s… (tentative 2)"), 1u);
  EXPECT_EQ(count_containing(warn, ". Reconnexion dans 4s… (tentative 3)"), 1u);
  // The key appears in no captured line, although the server did receive it in the header.
  EXPECT_EQ(count_containing(capture.messages(), key), 0u);
  EXPECT_EQ(first->request().header("authorization"), "Bearer " + key);
}

// ---------------------------------------------------------------- the key in texts

struct KeyInTextCase {
  const char* name;
  const char* key;
  const char* refusal_reason;  // null: the upgrade is accepted, then a close
  const char* failure;         // the exact failure text; null: a clean end
  // True when the key is refused locally, so that no session exists and no attempt line is logged.
  bool refused_before_connecting = false;
  friend void PrintTo(const KeyInTextCase& c, std::ostream* os) { *os << c.name; }
};

class KeyInTextTest : public ::testing::TestWithParam<KeyInTextCase> {};

// Only the key as actually sent is masked. With key "a", the URL, which contains that letter,
// still appears unmasked in the attempt line.
TEST_P(KeyInTextTest, OnlyTheKeyAsSentIsHidden) {
  const auto& c = GetParam();
  WssServer server(ServerCert::Trusted,
                   c.refusal_reason ? ServerMode::RefuseUpgrade : ServerMode::Accept);
  if (c.refusal_reason) server.set_refusal_reason(c.refusal_reason);
  e_tarvo_driver::logging::ScopedCapture capture;
  const std::string url = server.url();
  ClientRun run(url, c.key, no_reply());
  // Only an accepted upgrade yields a session to close.
  if (!c.refusal_reason && !c.refused_before_connecting) {
    auto session = server.next_session(WAIT);
    ASSERT_TRUE(session);
    session->send_close();
  }
  auto outcome = run.wait();
  ASSERT_TRUE(outcome);
  if (c.failure) {
    ASSERT_FALSE(*outcome);
    // The error is compared in full, so "***" must replace exactly the key and nothing else.
    EXPECT_EQ(outcome->error(), c.failure);
  } else {
    EXPECT_TRUE(*outcome) << outcome->error();
  }
  EXPECT_EQ(count_containing(capture.messages(Level::Info), "[wss] Connexion à " + url + "…"),
            c.refused_before_connecting ? 0u : 1u);
}

// Cases: a refusal reason that echoes the key has it replaced by ***, a reason without the key is
// kept as it is, and the driver's own refusal text keeps letters that also occur in the key.
INSTANTIATE_TEST_SUITE_P(
    Texts, KeyInTextTest,
    ::testing::Values(
        KeyInTextCase{"EndpointWithTheKeysLetter", "a", nullptr, nullptr},
        KeyInTextCase{"ServiceReasonEchoingTheKey", "sk-live-7f3a9c",
                      "cl\u00e9 sk-live-7f3a9c refus\u00e9e",
                      "Erreur connexion WebSocket : The WebSocket handshake was declined by the "
                      "remote peer (HTTP 401 cl\u00e9 *** refus\u00e9e)"},
        KeyInTextCase{"ServiceReasonWithoutTheKey", "sk-live-7f3a9c", "Unauthorized",
                      "Erreur connexion WebSocket : The WebSocket handshake was declined by the "
                      "remote peer (HTTP 401 Unauthorized)"},
        KeyInTextCase{"OwnReasonWithTheKeysLetters", "a\n", nullptr,
                      "API key invalide : caract\u00e8re de contr\u00f4le 0x0A dans la valeur de "
                      "l'en-t\u00eate authorization",
                      true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Task, KeyNeverLoggedEndpointShownAsIs) {
  const std::string key = "sk-live-7f3a9c";
  WssServer server(ServerCert::Trusted, ServerMode::RefuseUpgrade);
  // The refusal reason echoes the key, so every attempt's failure text would contain it if it were
  // not masked.
  server.set_refusal_reason("no such key " + key);
  e_tarvo_driver::logging::ScopedCapture capture;
  const std::string url = server.url();
  // A policy second of 1 ms keeps the retries quick.
  TaskRun task(url, key, 1ms);
  ASSERT_TRUE(eventually(
      [&] { return count_containing(capture.messages(Level::Warn), "(tentative 2)") > 0; }, WAIT));
  auto messages = capture.messages();
  EXPECT_EQ(count_containing(messages, key), 0u);
  EXPECT_GE(count_containing(messages, "[wss] Connexion à " + url + "…"), 2u);
  // The masked reason appears once per refused attempt, at least twice, while the unmasked key
  // never appears.
  EXPECT_GE(count_containing(messages, "(HTTP 401 no such key ***)"), 2u);
}

}  // namespace
}  // namespace e_tarvo_driver::ws_client
