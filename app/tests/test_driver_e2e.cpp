// The driver as its clients see it: the local API over real HTTP, its
// cross-origin rule, its request log, its start-up lines and its fatal exits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "driver_fixture.hpp"

extern char** environ;

namespace e_tarvo_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class MockDriver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { run_ = new DriverRun(start_driver({{"QPA_MOCK", "1"}})); }
  static void TearDownTestSuite() {
    delete run_;
    run_ = nullptr;
  }
  static HttpReply get(const std::string& method, const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto reply = http_request("127.0.0.1", run_->port, method, target, headers);
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(HttpReply{});
  }
  static DriverRun* run_;
};
DriverRun* MockDriver::run_ = nullptr;

struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  int status;
  const char* body;  // exact, or nullptr for a JSON body checked by keys
  std::vector<std::string> keys;
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class Routes : public MockDriver, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, AnswerStatusHeadersAndBody) {
  const auto& c = GetParam();
  auto reply = get(c.method, c.target);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  EXPECT_EQ(reply.header("vary"),
            "origin, access-control-request-method, access-control-request-headers");
  if (c.body) {
    EXPECT_EQ(reply.body, c.body);
  } else {
    EXPECT_EQ(reply.header("content-type"), "application/json");
    auto body = nlohmann::json::parse(reply.body);
    std::vector<std::string> keys;
    // items() walks the parsed object in nlohmann::json's default key order, which is sorted, so
    // each keys list must be given alphabetically and not in the order the driver writes the
    // fields.
    for (auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    // Compact: no blank between tokens (texts aside).
    EXPECT_EQ(reply.body, body.dump());
  }
}

// Sorted alphabetically to match the order items() yields. Used by both the plain and the
// query-string /health rows.
const std::vector<std::string> HEALTH_KEYS{"device", "mock",      "mode",
                                           "status", "timestamp", "version"};
// The name generator turns each row's name into the test name, as in
// Table/Routes.AnswerStatusHeadersAndBody/HealthQuery. Names must therefore be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, Routes,
    ::testing::Values(RouteCase{"Health", "GET", "/health", 200, nullptr, HEALTH_KEYS},
                      RouteCase{"HealthQuery", "GET", "/health?x=1&y", 200, nullptr, HEALTH_KEYS},
                      RouteCase{"CheckReady", "GET", "/check", 200, R"({"status":"Ready"})", {}},
                      RouteCase{
                          "Ports",
                          "GET",
                          "/ports",
                          200,
                          nullptr,
                          {"available", "configured", "detected", "target_pid", "target_vid"}},
                      RouteCase{"OptionsKnown", "OPTIONS", "/check", 200, "", {}},
                      RouteCase{"OptionsUnknown", "OPTIONS", "/nowhere", 200, "", {}},
                      RouteCase{"PostHealth", "POST", "/health", 405, "", {}},
                      RouteCase{"TrailingSlash", "GET", "/health/", 404, "", {}},
                      RouteCase{"OneLetterOff", "GET", "/healt", 404, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The timestamp must be an ISO date-time with no fraction or a 3, 6 or 9 digit fraction, and an
// explicit +00:00 offset rather than Z.
TEST_F(MockDriver, HealthReportsTheSimulatedModule) {
  auto body = nlohmann::json::parse(get("GET", "/health").body);
  EXPECT_EQ(body["device"], (nlohmann::json{{"pid", "6119"}, {"vid", "03EB"}}));
  EXPECT_EQ(body["mock"], true);
  EXPECT_EQ(body["mode"], "saas");
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["version"], "1.0.0");
  EXPECT_TRUE(std::regex_match(
      body["timestamp"].get<std::string>(),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << body["timestamp"];
}

// /info must carry exactly 35 top-level fields, and only four of them are compared by value.
TEST_F(MockDriver, InfoGivesTheSimulatedModuleData) {
  auto reply = get("GET", "/info");
  ASSERT_EQ(reply.status, 200);
  auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body.size(), 35u);
  EXPECT_EQ(body["mid"], "XX01000001-1");
  EXPECT_EQ(body["ifu"], "0000000000001");
  EXPECT_EQ(body["tax_b"], "18.00");
  EXPECT_EQ(body["company_name"], "SOCIÉTÉ DE TEST SARL");
}

TEST_F(MockDriver, PortsReportsTheConfiguredTarget) {
  auto body = nlohmann::json::parse(get("GET", "/ports").body);
  EXPECT_TRUE(body["available"].is_array());
  EXPECT_TRUE(body["configured"].is_null());
  EXPECT_EQ(body["target_vid"], "03EB");
  EXPECT_EQ(body["target_pid"], "6119");
}

// GET and HEAD hit the same path, so equal content-length headers with an empty HEAD body show the
// length is that of the body GET sends.
TEST_F(MockDriver, HeadHasTheHeadersOfGetWithoutBody) {
  auto head = get("HEAD", "/check");
  auto full = get("GET", "/check");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), full.header("content-length"));
  EXPECT_EQ(head.header("content-type"), "application/json");
}

// A preflight with an Origin gets wildcard method and header lists even on an unknown path. A 405
// answer names GET,HEAD in its allow header.
TEST_F(MockDriver, PreflightAndMethodHeaders) {
  auto options = get("OPTIONS", "/nowhere", {{"Origin", "http://x.test"}});
  EXPECT_EQ(options.header("access-control-allow-methods"), "*");
  EXPECT_EQ(options.header("access-control-allow-headers"), "*");
  EXPECT_EQ(get("POST", "/health").header("allow"), "GET,HEAD");
}

// The driver is shared, so other tests' requests are in its output too. The test waits for its own
// last entry before reading. The query string must be left out of the logged path, and a 405 must
// not produce a "response failed" line.
TEST_F(MockDriver, EveryRequestIsLoggedByPath) {
  get("GET", "/health?probe=1");
  get("POST", "/check");
  get("GET", "/check");
  get("OPTIONS", "/x");
  ASSERT_TRUE(run_->process->wait_for_stdout("[http] OPTIONS /x → 200 (", 5s));
  auto out = run_->process->stdout_text();
  EXPECT_THAT(out, HasSubstr(" INFO e_tarvo_driver::server: [http] GET /health → 200 ("));
  EXPECT_THAT(out, HasSubstr("[http] POST /check → 405 ("));
  EXPECT_THAT(out, Not(HasSubstr("probe=1")));
  EXPECT_THAT(out, HasSubstr("[mock] Appel QPA simulé (QPA_MOCK=true)"));
  EXPECT_THAT(out, Not(HasSubstr("response failed")));
}

// message_of strips each log line's prefix. Message 0 is the mode line and messages 1 to 6 are the
// banner and init lines. The rule is 47 copies of a three-byte character, 141 bytes in all.
TEST_F(MockDriver, StartUpLines) {
  auto lines = run_->lines();
  std::vector<std::string> messages;
  for (auto& l : lines) messages.push_back(message_of(l));
  std::string rule;
  for (int i = 0; i < 47; ++i) rule += "═";
  auto base = "http://127.0.0.1:" + std::to_string(run_->port);
  std::vector<std::string> expected{
      rule,
      "  E-Tarvo Driver  v1.0.0",
      "  Mode : SaaS (WebSocket uniquement)",
      rule,
      "[init] QPA VID:PID = 03EB:6119 (détection auto)",
      "[init] QPA_MOCK actif — communications série simulées",
  };
  // Seven messages at least: index 0 plus the six compared next.
  ASSERT_GE(messages.size(), expected.size() + 1);
  EXPECT_EQ(messages[0], "Starting driver in interactive mode");
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 1, messages.begin() + 7), expected);
  // The raw first line must start with a UTC timestamp of exactly six fraction digits and a Z,
  // then two spaces before INFO and the e_tarvo target.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO e_tarvo: .*)")))
      << lines[0];
  // The seventh raw line is the QPA_MOCK notice, logged at WARN under the e_tarvo_driver target
  // rather than e_tarvo.
  EXPECT_THAT(lines[6], HasSubstr(" WARN e_tarvo_driver: [init] QPA_MOCK actif"));
  // Server lines are not pinned to a position. Each is matched with its full prefix and trailing
  // newline, so it must be a whole message and not part of a longer one.
  for (std::string server_line :
       {"[server] Driver QPA SaaS démarré → " + base,
        std::string("[server] Endpoints de diagnostic :"), "  GET  " + base + "/health",
        "  GET  " + base + "/check          — connectivité QPA",
        "  GET  " + base + "/info           — infos device + contribuable",
        "  GET  " + base + "/ports          — liste ports série"}) {
    EXPECT_THAT(run_->process->stdout_text(),
                HasSubstr(" INFO e_tarvo_driver::server: " + server_line + "\n"));
  }
  EXPECT_THAT(run_->process->stdout_text(),
              HasSubstr("[wss] Mode SaaS activé — connexion vers wss://127.0.0.1:9/api/qpa-ws"));
}

// A std::nullopt in allowed expects the allow-origin header to be absent.
struct CorsCase {
  const char* name;
  const char* origins;  // DRIVER_CORS_ORIGINS, or nullptr for unset
  const char* origin;   // request Origin, or nullptr
  std::optional<std::string> allowed;
  friend void PrintTo(const CorsCase& c, std::ostream* os) { *os << c.name; }
};

class CrossOrigin : public ::testing::TestWithParam<CorsCase> {};

// Each case starts its own driver, because the origin list goes in through the environment. A
// routed and an unknown path must give the same header. The last request shows that a refused
// origin still gets status 200.
TEST_P(CrossOrigin, AllowOriginHeader) {
  const auto& c = GetParam();
  std::vector<std::pair<std::string, std::string>> env{{"QPA_MOCK", "1"}};
  if (c.origins) env.emplace_back("DRIVER_CORS_ORIGINS", c.origins);
  auto run = start_driver(env);
  std::vector<std::pair<std::string, std::string>> headers;
  if (c.origin) headers.emplace_back("Origin", c.origin);
  for (const char* path : {"/health", "/nowhere"}) {
    auto reply = http_request("127.0.0.1", run.port, "GET", path, headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("access-control-allow-origin"), c.allowed) << path;
  }
  auto reply = http_request("127.0.0.1", run.port, "GET", "/health", headers);
  EXPECT_EQ(reply->status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrossOrigin,
    ::testing::Values(
        CorsCase{"NoListNoOrigin", nullptr, nullptr, "*"},
        CorsCase{"NoListWithOrigin", nullptr, "http://a.test", "*"},
        CorsCase{"ListedOrigin", " http://a.test , ,http://b.test,", "http://b.test",
                 "http://b.test"},
        CorsCase{"OneByteOff", "http://a.test,http://b.test", "http://a.tesT", std::nullopt},
        CorsCase{"TrailingSlash", "http://a.test", "http://a.test/", std::nullopt},
        CorsCase{"ListNoOrigin", "http://a.test", nullptr, std::nullopt},
        CorsCase{"OnlyInvalidEntries", "http://a.test\x01,\x7f", "http://a.test", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// QPA_MOCK is not set and DEVICE_PORT names a missing node. /check still answers 200, with
// DeviceNotConnected and the system error text, while /info answers 503 with a code and a message.
TEST(NoModule, CheckAndInfoReportTheMissingPort) {
  auto run = start_driver({{"DEVICE_PORT", "/dev/e-tarvo-no-such-port"}});
  auto check = http_request("127.0.0.1", run.port, "GET", "/check");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->status, 200);
  EXPECT_EQ(
      check->body,
      R"({"error":"Module QPA non connecté : Impossible d'ouvrir /dev/e-tarvo-no-such-port : )"
      R"(No such file or directory","status":"DeviceNotConnected"})");
  auto info = http_request("127.0.0.1", run.port, "GET", "/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 503);
  EXPECT_EQ(info->body,
            R"({"code":"DEVICE_NOT_CONNECTED","message":"Module QPA non connecté : Impossible )"
            R"(d'ouvrir /dev/e-tarvo-no-such-port : No such file or directory"})");
  // Only the 503 of /info, not the 200 of /check, must yield a "response failed" line, and it must
  // be logged at ERROR.
  ASSERT_TRUE(run.process->wait_for_stdout("response failed", 5s));
  auto lines = run.lines();
  // One "response failed", right after the "/info" request line.
  std::size_t failed = 0, info_line = 0, failed_line = 0;
  // Both indices keep the last match. With exactly one failure, failed_line greater than info_line
  // places it after the /info request line.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("[http] GET /info → 503 (") != std::string::npos) info_line = i;
    if (lines[i].find("response failed") != std::string::npos) {
      ++failed;
      failed_line = i;
      EXPECT_THAT(lines[i], HasSubstr("ERROR "));
      EXPECT_THAT(lines[i], HasSubstr("classification=Status code: 503 Service Unavailable"));
    }
  }
  EXPECT_EQ(failed, 1u);
  EXPECT_GT(failed_line, info_line);
  EXPECT_THAT(run.process->stdout_text(), HasSubstr("[http] GET /check → 200 ("));
  EXPECT_THAT(run.process->stdout_text(),
              HasSubstr("[init] QPA VID:PID = 03EB:6119 (port fixé : /dev/e-tarvo-no-such-port)"));
}

// Binding port 0 on loopback lets the kernel pick a free port, and getsockname reads it back.
// Keeping this socket listening makes the driver's bind to the same port fail.
TEST(FatalStart, PortInUseEndsTheProcessWithTheMessageOnStandardError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto run = start_driver(
      {{"QPA_MOCK", "1"}, {"DRIVER_PORT", std::to_string(ntohs(addr.sin_port))}}, false);
  // The socket is closed only after the driver has exited or the wait has timed out, so the port
  // stays taken for the whole start.
  auto status = run.process->wait_exit(20s);
  ::close(fd);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_THAT(run.process->stderr_text(), HasSubstr("Impossible de démarrer le serveur TCP"));
  // The banner is printed before the bind. The "démarré" line must appear only once the bind
  // succeeds.
  EXPECT_THAT(run.process->stdout_text(), HasSubstr("  E-Tarvo Driver  v1.0.0"));
  EXPECT_THAT(run.process->stdout_text(), Not(HasSubstr("[server] Driver QPA SaaS démarré")));
}

// An empty DRIVER_HOST must end the process with the TCP start error rather than start a server.
TEST(FatalStart, EmptyHostNeverListensOnEveryInterface) {
  auto run = start_driver({{"QPA_MOCK", "1"}, {"DRIVER_HOST", ""}}, false);
  auto status = run.process->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_THAT(run.process->stderr_text(), HasSubstr("Impossible de démarrer le serveur TCP"));
}

// E_TARVO_TEST_FAIL_WORKER_START makes runtime creation fail. The expected status is 128 +
// SIGABRT, which is 134 on Linux, where SIGABRT is 6. Standard error must hold exactly one line.
TEST(FatalStart, RuntimeThatCannotStartItsWorkersAborts) {
  auto run = start_driver({{"QPA_MOCK", "1"}, {"E_TARVO_TEST_FAIL_WORKER_START", "1"}}, false);
  auto status = run.process->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGABRT);
  EXPECT_EQ(run.process->stderr_text(),
            "failed to create the asynchronous runtime: Resource temporarily unavailable\n");
  // Nothing is logged after the mode line: the driver never started.
  const auto lines = run.lines();
  // Exactly one log line, the mode line, is expected before the abort.
  ASSERT_EQ(lines.size(), 1u) << run.process->stdout_text();
  EXPECT_THAT(lines[0], HasSubstr(" INFO e_tarvo: Starting driver in interactive mode"));
}

// The driver with its standard output on a pipe whose reader reads the first
// line and goes away, as in `e-tarvo --driver-only | head -1`.
TEST(ClosedOutput, DriverKeepsServingAfterItsReaderExits) {
  // The driver is spawned directly rather than through start_driver, so that its standard output
  // can be a pipe this test controls.
  const std::uint16_t port = free_tcp_port();
  TempDir dir;
  std::vector<std::string> env_text;
  // The test's environment is copied without the variables set below, so each of them ends up with
  // exactly one value in the child.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (name != "QPA_MOCK" && name != "DRIVER_PORT" && name != "DRIVER_HOST" &&
        name != "E_TARVO_LOG" && name != "XDG_CONFIG_HOME" && name != "NO_COLOR" &&
        name != "DRIVER_WSS_URL")
      env_text.emplace_back(entry);
  }
  // The config home and the child's working directory both point at the temporary directory.
  env_text.insert(
      env_text.end(),
      {"QPA_MOCK=1", "NO_COLOR=1", "DRIVER_PORT=" + std::to_string(port),
       "XDG_CONFIG_HOME=" + dir.path().string(), "DRIVER_WSS_URL=wss://127.0.0.1:9/api/qpa-ws"});
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = e_tarvo_binary();
  std::string flag = "--driver-only";
  // argv and envp point into strings owned by this scope, which must outlive the posix_spawn call.
  char* argv[] = {program.data(), flag.data(), nullptr};

  // The write end becomes the child's standard output. The child closes both original pipe
  // descriptors, so the duplicated one is its only copy.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  // posix_spawn_file_actions_addchdir_np is a non-portable glibc extension.
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  // The parent's write end is closed next, so the child is the pipe's only writer.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // The reader: the first line, then it exits.
  std::string first;
  // Bytes are read one at a time up to the first newline, then the read end is closed. From then
  // on every write the driver makes to standard output meets a pipe with no reader, which raises
  // SIGPIPE or fails with EPIPE.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') first += c;
  ::close(out[0]);
  EXPECT_THAT(first, HasSubstr("Starting driver in interactive mode"));

  // Every later line (banner, server lines, one per request) meets a closed pipe.
  EXPECT_TRUE(wait_for_http(port, 20s));
  // Each request adds a log line written into the dead pipe. All three must still be answered with
  // 200.
  for (int i = 0; i < 3; ++i) {
    auto reply = http_request("127.0.0.1", port, "GET", "/health");
    ASSERT_TRUE(reply) << "request " << i;
    EXPECT_EQ(reply->status, 200);
  }
  // waitpid with WNOHANG returns 0 while the child still runs. The child is then killed and reaped
  // either way.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the driver ended, status " << status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// Started with its standard streams closed, as some supervisors start it
// (`e-tarvo --driver-only <&- >&- 2>&-`): the null device takes their numbers,
// so that no later descriptor (the runtime's, a connection, the module's
// port) gets one of them and has the log written into it.
TEST(ClosedStandardStreams, DriverPutsTheNullDeviceOnThem) {
  // The shell closes descriptors 0, 1 and 2, then execs the command given after the script in its
  // place, so the driver starts with all three closed.
  auto run =
      start_driver_via({"/bin/sh", "-c", R"(exec "$0" "$@" <&- >&- 2>&-)"}, {{"QPA_MOCK", "1"}});
  // Each entry under /proc/<pid>/fd is a symlink to what that descriptor refers to.
  const std::filesystem::path fds = "/proc/" + std::to_string(run.process->pid()) + "/fd";
  auto reply = http_request("127.0.0.1", run.port, "GET", "/health");
  ASSERT_TRUE(reply) << "the driver does not answer";
  EXPECT_EQ(reply->status, 200);
  // Descriptors 0 to 2 must each resolve to /dev/null. If the link cannot be read, the path is
  // empty and ec's message is printed.
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(fds / std::to_string(fd), ec).string(), "/dev/null")
        << "descriptor " << fd << ": " << ec.message();
  }
  // wait_exit with zero wait yields an empty result while the driver is still running.
  EXPECT_FALSE(run.process->wait_exit(0ms)) << "the driver ended";
}

}  // namespace
}  // namespace e_tarvo_test
