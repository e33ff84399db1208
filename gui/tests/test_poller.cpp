// The status poller against a scripted HTTP stub: one cycle's snapshot for
// each kind of answer, the request time-out, the address form, the status
// channel and the loop following a driver that stops and comes back.
#include "poller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_stub.hpp"
#include "test_env.hpp"

namespace e_tarvo::gui {
// Readable snapshots in failure messages.
void PrintTo(const StatusSnapshot& s, std::ostream* os) {
  *os << "{version \"" << s.version << "\", reachable " << s.reachable << ", mock " << s.mock
      << ", ready " << s.ready << "}";
}
}  // namespace e_tarvo::gui

namespace {

using namespace std::chrono_literals;
using namespace e_tarvo::gui;
using e_tarvo_test::HttpStub;
using e_tarvo_test::StubAnswer;
using ::testing::ElementsAre;

// Builds the expected snapshot from its four fields in their declared order (version, reachable,
// mock, ready), so each case below reads as one call.
StatusSnapshot snapshot(std::string version, bool reachable, bool mock, bool ready) {
  return StatusSnapshot{std::move(version), reachable, mock, ready};
}

// ---- address ----

struct UrlCase {
  std::string name;
  std::string host;
  std::string expected;
  // The case name becomes the test name through the lambda given to INSTANTIATE_TEST_SUITE_P.
  friend void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }
};

class BaseUrl : public ::testing::TestWithParam<UrlCase> {};

// The same port goes into every case, so only the host part differs: IPv4 addresses, names and
// even an empty host go in as they are, a bare IPv6 address gets square brackets, and one already
// in brackets gets no second pair.
TEST_P(BaseUrl, HostInsertedUnchangedExceptIpv6InBrackets) {
  EXPECT_EQ(status_base_url(GetParam().host, 38917), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Hosts, BaseUrl,
                         ::testing::Values(UrlCase{"Ipv4", "127.0.0.1", "http://127.0.0.1:38917"},
                                           UrlCase{"Name", "localhost", "http://localhost:38917"},
                                           UrlCase{"Empty", "", "http://:38917"},
                                           UrlCase{"Ipv6Loopback", "::1", "http://[::1]:38917"},
                                           UrlCase{"Ipv6Full", "fd00::2", "http://[fd00::2]:38917"},
                                           UrlCase{"AlreadyBracketed", "[::1]",
                                                   "http://[::1]:38917"}),
                         [](const auto& info) { return info.param.name; });

// ---- one cycle ----

TEST(PollOnce, NothingListeningGivesDefaultSnapshot) {
  HttpStub stub;
  stub.stop();  // the port is known and now refuses connections
  // A refused connection yields the default-constructed snapshot, equal in every field, rather
  // than an error.
  EXPECT_EQ(poll_once("127.0.0.1", stub.port()), StatusSnapshot{});
}

// A host with spaces and an empty host both fail before any request is answered and end as the
// default snapshot, just as an unreachable driver does.
TEST(PollOnce, InvalidHostGivesDefaultSnapshot) {
  EXPECT_EQ(poll_once("bad host name", 38917), StatusSnapshot{});
  EXPECT_EQ(poll_once("", 38917), StatusSnapshot{});
}

struct CycleCase {
  std::string name;
  StubAnswer health;
  std::optional<StubAnswer> check;  // none: 404 with an empty body
  StatusSnapshot expected;
  // The paths the stub saw, in order; a list without "/check" shows the cycle stopped after
  // "/health".
  std::vector<std::string> paths;
  friend void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }
};

class PollCycle : public ::testing::TestWithParam<CycleCase> {};

// Each case answers "/health" and, when given, "/check", then checks both the snapshot and which
// requests the cycle made.
TEST_P(PollCycle, SnapshotAndRequestsAsked) {
  HttpStub stub;
  stub.answer("/health", GetParam().health);
  if (GetParam().check) stub.answer("/check", *GetParam().check);
  EXPECT_EQ(poll_once("127.0.0.1", stub.port()), GetParam().expected);
  EXPECT_EQ(stub.paths(), GetParam().paths);
}

// HEALTH carries version "1.0.0" and mock true; READY carries the one status value counted as
// ready, matched case-sensitively, as the "CheckLowerCaseReady" case shows.
const std::string HEALTH = R"({"status":"ok","version":"1.0.0","mock":true})";
const std::string READY = R"({"status":"Ready"})";

// Together the cases fix these rules: any 2xx health status counts as reachable, including 204 and
// 299, while 404 or 503 gives the default snapshot and skips "/check"; version and mock are kept
// only when their types match; "/check" is asked only when the health body is valid JSON, object
// or not; the check's HTTP status is ignored and only its body decides readiness; a slow health
// answer makes the driver unreachable, a slow check only not ready.
INSTANTIATE_TEST_SUITE_P(
    Answers, PollCycle,
    ::testing::Values(
        CycleCase{"ReadyMock",
                  {200, HEALTH},
                  StubAnswer{200, READY},
                  snapshot("1.0.0", true, true, true),
                  {"/health", "/check"}},
        CycleCase{"NotConnected",
                  {200, R"({"version":"1.0.0","mock":false})"},
                  StubAnswer{200, R"({"status":"DeviceNotConnected","error":"x"})"},
                  snapshot("1.0.0", true, false, false),
                  {"/health", "/check"}},
        CycleCase{"HealthNotJsonSkipsCheck",
                  {200, "OK"},
                  StubAnswer{200, READY},
                  snapshot("", true, false, false),
                  {"/health"}},
        CycleCase{"HealthEmptyBody2xxSkipsCheck",
                  {204, ""},
                  StubAnswer{200, READY},
                  snapshot("", true, false, false),
                  {"/health"}},
        CycleCase{"WrongMemberTypes",
                  {200, R"({"version":1,"mock":"true"})"},
                  StubAnswer{200, READY},
                  snapshot("", true, false, true),
                  {"/health", "/check"}},
        CycleCase{"HealthJsonButNotObjectStillChecks",
                  {200, "[1,2]"},
                  StubAnswer{200, READY},
                  snapshot("", true, false, true),
                  {"/health", "/check"}},
        CycleCase{
            "Health503", {503, HEALTH}, StubAnswer{200, READY}, StatusSnapshot{}, {"/health"}},
        CycleCase{
            "Health404", {404, HEALTH}, StubAnswer{200, READY}, StatusSnapshot{}, {"/health"}},
        CycleCase{"Health299IsSuccess",
                  {299, HEALTH},
                  StubAnswer{200, READY},
                  snapshot("1.0.0", true, true, true),
                  {"/health", "/check"}},
        CycleCase{"Check500WithReadyIsReady",
                  {200, HEALTH},
                  StubAnswer{500, READY},
                  snapshot("1.0.0", true, true, true),
                  {"/health", "/check"}},
        CycleCase{"CheckLowerCaseReady",
                  {200, HEALTH},
                  StubAnswer{200, R"({"status":"ready"})"},
                  snapshot("1.0.0", true, true, false),
                  {"/health", "/check"}},
        CycleCase{"CheckNotJson",
                  {200, HEALTH},
                  StubAnswer{200, "Ready"},
                  snapshot("1.0.0", true, true, false),
                  {"/health", "/check"}},
        CycleCase{"CheckMissing",
                  {200, HEALTH},
                  std::nullopt,
                  snapshot("1.0.0", true, true, false),
                  {"/health", "/check"}},
        CycleCase{"SlowHealthIsUnreachable",
                  {200, HEALTH, 1500ms},
                  StubAnswer{200, READY},
                  StatusSnapshot{},
                  {"/health"}},
        // The head comes at once and the body is trickled past the limit: the
        // limit covers the whole request, not only its first byte.
        CycleCase{"SlowHealthBodyIsUnreachable",
                  {200, HEALTH, 0ms, 50ms},
                  StubAnswer{200, READY},
                  StatusSnapshot{},
                  {"/health"}},
        // Text after the JSON value, a NUL included, makes the body invalid.
        CycleCase{"HealthNulThenGarbageIsNotJson",
                  {200, HEALTH + std::string("\0garbage", 8)},
                  StubAnswer{200, READY},
                  snapshot("", true, false, false),
                  {"/health"}},
        CycleCase{"CheckNulTailedIsNotReady",
                  {200, HEALTH},
                  StubAnswer{200, READY + std::string("\0", 1)},
                  snapshot("1.0.0", true, true, false),
                  {"/health", "/check"}},
        CycleCase{"SlowCheckIsNotReady",
                  {200, HEALTH},
                  StubAnswer{200, READY, 1500ms},
                  snapshot("1.0.0", true, true, false),
                  {"/health", "/check"}}),
    [](const auto& info) { return info.param.name; });

TEST(PollOnce, PlainGetWithoutCredentialsAndWithoutProxy) {
  e_tarvo_test::ScopedEnv env;
  // A proxy that does not exist: the request would fail if it went there.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    env.set(name, "http://127.0.0.1:9");
  env.unset("no_proxy").unset("NO_PROXY");
  HttpStub stub;
  stub.answer("/health", {200, HEALTH});
  stub.answer("/check", {200, READY});
  EXPECT_EQ(poll_once("127.0.0.1", stub.port()), snapshot("1.0.0", true, true, true));
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    // Leaving out the first letter matches the header name whether or not it starts with a
    // capital.
    EXPECT_THAT(r.head, ::testing::Not(::testing::HasSubstr("uthorization")));
    EXPECT_THAT(r.head, ::testing::Not(::testing::HasSubstr("Proxy")));
  }
  // A request line with a bare path, not a full URL, is also what a direct request looks like as
  // opposed to one sent through a proxy.
  EXPECT_THAT(requests[0].head, ::testing::StartsWith("GET /health HTTP/1.1\r\n"));
}

TEST(PollOnce, Ipv6LoopbackHost) {
  std::optional<HttpStub> stub;
  try {
    // Building the stub on "::1" throws where the machine has no IPv6 loopback; the test is then
    // skipped, not failed.
    stub.emplace("::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  stub->answer("/health", {200, HEALTH});
  stub->answer("/check", {200, READY});
  // The host is passed without brackets, so this relies on status_base_url adding them.
  EXPECT_EQ(poll_once("::1", stub->port()), snapshot("1.0.0", true, true, true));
}

// ---- channel ----

TEST(StatusChannel, FifoAndLastWinsWhenDrained) {
  auto [tx, rx] = make_status_channel();
  // An empty channel gives nothing from both try_recv() and drain().
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_EQ(rx.drain(), std::nullopt);
  // Three sends queue "a", "b", "c"; try_recv() takes the oldest, drain() passes over "b" and
  // returns the newest, leaving the channel empty.
  for (const char* v : {"a", "b", "c"}) EXPECT_TRUE(tx.send(snapshot(v, true, false, false)));
  const auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->version, "a");
  const auto last = rx.drain();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->version, "c");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(StatusChannel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_status_channel();
  {
    // The receiver is moved into an inner scope so it is destroyed at the brace; sends succeed
    // before that and return false after.
    StatusReceiver gone = std::move(rx);
    EXPECT_TRUE(tx.send(StatusSnapshot{}));
  }
  EXPECT_FALSE(tx.send(StatusSnapshot{}));
  EXPECT_EQ(rx.try_recv(), std::nullopt);  // a moved-from end holds nothing
  StatusReceiver unconnected;
  EXPECT_EQ(unconnected.try_recv(), std::nullopt);
}

TEST(StatusChannel, ReceivesAcrossThreads) {
  auto [tx, rx] = make_status_channel();
  // The sender is moved into the producer, so only that thread uses it while the main thread
  // receives.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) tx.send(snapshot(std::to_string(i), true, false, false));
  });
  std::vector<std::string> got;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The 10-second deadline keeps a lost snapshot from hanging the test; the checks below then show
  // every one of the 1000 arrived, in sending order.
  while (got.size() < 1000 && std::chrono::steady_clock::now() < deadline) {
    if (auto s = rx.try_recv())
      got.push_back(s->version);
    else
      std::this_thread::yield();
  }
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

// ---- loop ----

const PollTiming FAST{STATUS_REQUEST_TIMEOUT, 20ms};

// Waits for a snapshot satisfying `wanted`; the last one received otherwise.
template <typename Pred>
std::optional<StatusSnapshot> wait_for(StatusReceiver& rx, Pred wanted) {
  // Each pass empties the queue and returns on the first match; if none comes within 10 seconds
  // the last snapshot seen, or none, is returned so the failing EXPECT_EQ prints it.
  std::optional<StatusSnapshot> last;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    while (auto s = rx.try_recv()) {
      last = s;
      if (wanted(*s)) return last;
    }
    std::this_thread::sleep_for(5ms);
  }
  return last;
}

TEST(PollLoop, FollowsDriverThatStopsAndComesBack) {
  HttpStub stub;
  stub.answer("/health", {200, HEALTH});
  stub.answer("/check", {200, READY});
  auto [tx, rx] = make_status_channel();
  // Atomic because the poller thread reads it through the keep-going callback while this thread
  // clears it.
  std::atomic<bool> running = true;
  std::thread poller([&, tx = std::move(tx)]() mutable {
    // The port is read once here, so reaching the driver again after restart() shows the stub came
    // back on that same port.
    run_poll_cycles(tx, "127.0.0.1", stub.port(), FAST, [&] { return running.load(); });
  });
  auto reachable = [](const StatusSnapshot& s) { return s.reachable; };
  EXPECT_EQ(wait_for(rx, reachable), snapshot("1.0.0", true, true, true));
  stub.stop();
  // Once the stub stops, the loop must report the default snapshot, not keep the last good one.
  EXPECT_EQ(wait_for(rx, [](const StatusSnapshot& s) { return !s.reachable; }), StatusSnapshot{});
  stub.restart();
  EXPECT_EQ(wait_for(rx, reachable), snapshot("1.0.0", true, true, true));
  // The loop sees false at its next check and returns, which lets join() finish.
  running = false;
  poller.join();
}

TEST(PollLoop, GoesOnAfterTheWindowIsGone) {
  HttpStub stub;
  stub.answer("/health", {200, HEALTH});
  auto [tx, rx] = make_status_channel();
  { StatusReceiver dropped = std::move(rx); }
  int cycles = 0;
  // The callback returns true on its first three calls and false on the fourth, so cycles ends at
  // 4 after three full cycles. "/check" has no answer here, yet each cycle still asks for it after
  // a good health reply.
  run_poll_cycles(tx, "127.0.0.1", stub.port(), FAST, [&] { return ++cycles <= 3; });
  EXPECT_EQ(cycles, 4);
  EXPECT_THAT(stub.paths(),
              ElementsAre("/health", "/check", "/health", "/check", "/health", "/check"));
}

}  // namespace
