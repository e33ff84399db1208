// Faults of local API clients, end to end against the built binary: checks
// whose clients give up while the module is silent must cost no thread and
// must not delay a bill, connections that never finish a request must not
// take the descriptors that "/health" and the cloud connection need, and a
// client that shuts its sending side after its request still gets its answer
// unless the request was still waiting for the module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "driver_fixture.hpp"
#include "fake_module.hpp"
#include "wss_server.hpp"

namespace e_tarvo_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned CMD_STATUS = 0xC1;
// Status, client block, open, the article, subtotal, payment, close.
const std::vector<unsigned> BILL_COMMANDS{0xC1, 0xC3, 0xC0, 0x31, 0x33, 0x35, 0x38};

const std::string BILL = R"({"type":"BILL","invoiceId":"inv-after-checks","payload":{)"
                         R"("isf":"ISF1","invoice_number":"F-900",)"
                         R"("products":[{"label":"Bière","tax":"B","price":1500,"quantity":2}],)"
                         R"("payments":[{"mode":"ESP","amount":3540}]}})";

// Client sockets that stay open until the test lets them go.
class Sockets {
 public:
  Sockets() = default;
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  ~Sockets() { close_all(); }

  // Opens a connection to 127.0.0.1:`port` (non-blocking, at most 500 ms for
  // the handshake) and sends `request`; false when it could not be opened.
  bool open(std::uint16_t port, std::string_view request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    fds_.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (errno != EINPROGRESS) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 500) != 1) return false;
    }
    return request.empty() || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(request.size());
  }

  void close_all() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// Raises this process's descriptor limit to `wanted` if the hard limit allows.
bool allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The driver, with at most `descriptors` open descriptors, against `server`.
DriverRun start_cloud_driver(const WssServer& server, unsigned descriptors,
                             std::vector<std::pair<std::string, std::string>> env) {
  return start_driver_with_cloud(server, std::move(env),
                                 {find_program("prlimit").value_or("prlimit"),
                                  fmt::format("--nofile={0}:{0}", descriptors), "--"});
}

std::size_t count_lines(const DriverRun& run, std::string_view needle) {
  auto lines = run.lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

// Sends one request, shuts the sending side (as some scripts and tools do),
// then reads until the driver closes; none when the connection fails or the
// driver does not close within `wait`.
std::optional<std::string> ask_then_half_close(std::uint16_t port, std::string_view path,
                                               std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", path);
  std::optional<std::string> answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size()) &&
      ::shutdown(fd, SHUT_WR) == 0) {
    std::string got;
    const auto until = Clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) break;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        if (n == 0) answer = std::move(got);  // closed by the driver
        break;
      }
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

TEST(HalfClosingClients, GetTheirAnswer) {
  auto run = start_driver({{"QPA_MOCK", "1"}});
  for (const char* path : {"/health", "/ports", "/check"}) {
    auto answer = ask_then_half_close(run.port, path, 10s);
    ASSERT_TRUE(answer) << path << ": the driver did not close\n" << run.process->stdout_text();
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << path << ": " << *answer << "\n"
                                                            << run.process->stdout_text();
  }
}

TEST(HalfClosingClients, WaitingBehindABusyModuleIsDroppedAndNeverRunsItsJob) {
  FakeModule module(simulated_module());
  module.then(Step::silence());  // the first check holds the module until its reply time-out
  auto run =
      start_driver({{"DEVICE_PORT", module.path()}, {"E_TARVO_TEST_REPLY_TIMEOUT_MS", "2000"}});
  std::optional<HttpReply> first;
  std::thread holder(
      [&] { first = http_request("127.0.0.1", run.port, "GET", "/check", {}, 20s); });
  ASSERT_TRUE(module.wait_for_requests(1, 10s)) << "the first check did not reach the module";

  auto dropped = ask_then_half_close(run.port, "/check", 10s);
  holder.join();
  ASSERT_TRUE(dropped) << "the driver kept the half-closed connection\n"
                       << run.process->stdout_text();
  EXPECT_EQ(*dropped, "") << "the dropped request was answered";
  ASSERT_TRUE(first) << run.process->stdout_text();
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(first->body.find("DeviceNotConnected"), std::string::npos) << first->body;

  // Once the module is free, nothing else reaches it.
  EXPECT_FALSE(module.wait_for_requests(2, 1s)) << "the dropped check ran its job";
  EXPECT_EQ(module.requests().size(), 1u);
  EXPECT_EQ(count_lines(run, "[http] GET /check → 499"), 1u) << run.process->stdout_text();
  EXPECT_EQ(count_lines(run, "[http] GET /check → 200"), 1u) << run.process->stdout_text();
}

TEST(LocalClientsGiveUp, ChecksAgainstASilentModuleCostNoThreadAndDoNotDelayABill) {
  constexpr int CHECKS = 400;
  ASSERT_TRUE(allow_descriptors(CHECKS + 200)) << "too few descriptors for the clients";
  FakeModule module(simulated_module());
  module.then(Step::silence());  // the first status read gets no answer
  WssServer server;
  auto run = start_cloud_driver(
      server, 1024, {{"DEVICE_PORT", module.path()}, {"E_TARVO_TEST_REPLY_TIMEOUT_MS", "3000"}});
  auto session = server.next_session(20s);
  ASSERT_TRUE(session) << run.process->stdout_text();
  const int idle_threads = run.threads();
  ASSERT_GT(idle_threads, 0);

  // Every client asks once and gives up after a second, as the window's
  // status poller does.
  Sockets clients;
  const auto asked_at = Clock::now();
  for (int i = 0; i < CHECKS; ++i)
    ASSERT_TRUE(clients.open(run.port, "GET /check HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(module.wait_for_requests(1, 10s)) << "no check reached the module";
  int most_threads = run.threads();
  while (Clock::now() - asked_at < 1s) {
    most_threads = std::max(most_threads, run.threads());
    std::this_thread::sleep_for(20ms);
  }
  clients.close_all();

  ASSERT_TRUE(session->send_text(BILL));
  const auto bill_sent = Clock::now();
  auto reply = nlohmann::json::parse(session->next_reply(60s).value_or("null"), nullptr, false);
  const auto bill_wait = Clock::now() - bill_sent;
  ASSERT_TRUE(reply.is_object()) << "the bill got no reply\n" << run.process->stdout_text();
  EXPECT_EQ(reply["status"], "success") << reply;

  // The module saw the one check that held it, then the bill: no check whose
  // client had gone ran its job.
  std::vector<unsigned> commands;
  for (const auto& r : module.requests()) commands.push_back(r.cmd);
  std::vector<unsigned> expected{CMD_STATUS};
  expected.insert(expected.end(), BILL_COMMANDS.begin(), BILL_COMMANDS.end());
  EXPECT_EQ(commands, expected);
  EXPECT_LE(most_threads, idle_threads + 8) << "checks waiting for the module took threads";
  EXPECT_EQ(count_lines(run, "[http] GET /check → 499"), static_cast<std::size_t>(CHECKS - 1));
  std::cout << fmt::format(
      "[ figures  ] threads idle {}, at most {} with {} checks waiting; bill answered after {} "
      "ms\n",
      idle_threads, most_threads, CHECKS,
      std::chrono::duration_cast<std::chrono::milliseconds>(bill_wait).count());
}

TEST(LocalClientsHoldConnections, IdleAndHalfWrittenConnectionsLeaveHealthAndTheCloudWorking) {
  constexpr int CONNECTIONS = 2000;
  if (!allow_descriptors(CONNECTIONS + 200)) GTEST_SKIP() << "too few descriptors for the clients";
  WssServer server;
  auto run = start_cloud_driver(server, 256, {});
  auto first = server.next_session(20s);
  ASSERT_TRUE(first) << run.process->stdout_text();

  Sockets flood;
  int opened = 0;
  for (int i = 0; i < CONNECTIONS; ++i)
    opened += flood.open(run.port, i % 2 ? "GET /check HTTP/1.1\r\nhost: 127.0.0.1\r\n" : "");
  const auto flooded_at = Clock::now();

  std::optional<HttpReply> health;
  while (Clock::now() - flooded_at < 30s) {
    health = http_request("127.0.0.1", run.port, "GET", "/health", {}, 5s);
    if (health && health->status == 200) break;
  }
  const auto health_wait = Clock::now() - flooded_at;
  ASSERT_TRUE(health) << "\"/health\" did not answer\n" << run.process->stdout_text();
  EXPECT_EQ(health->status, 200);

  // The cloud connection drops and comes back while the connections are held.
  first->abort();
  auto second = server.next_session(30s);
  EXPECT_TRUE(second) << "the cloud client did not reconnect\n" << run.process->stdout_text();
  EXPECT_LE(count_lines(run, "Erreur accept"), 2u) << run.process->stdout_text();
  EXPECT_TRUE(run.process->wait_exit(0ms) == std::nullopt) << "the driver ended";
  std::cout << fmt::format(
      "[ figures  ] {} connections held; \"/health\" answered after {} ms\n", opened,
      std::chrono::duration_cast<std::chrono::milliseconds>(health_wait).count());
}

}  // namespace
}  // namespace e_tarvo_test
