// The running driver against a faulty cloud service: a connection the
// WebSocket layer fails, then ended without TLS close_notify, is a read
// failure with its cause, and the waits between connections grow; a service
// that renegotiates TLS to show another host's certificate loses the
// connection and the driver goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "driver_fixture.hpp"
#include "wss_server.hpp"

namespace e_tarvo_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto CONNECT_WAIT = 20s;

struct FaultyFrameCase {
  const char* name;
  std::string frame;  // raw bytes on the TLS stream
  const char* cause;  // the WebSocket layer's text
  friend void PrintTo(const FaultyFrameCase& c, std::ostream* os) { *os << c.name; }
};

class FaultyServiceTest : public ::testing::TestWithParam<FaultyFrameCase> {};

TEST_P(FaultyServiceTest, ReadFailureWithItsCauseAndGrowingWaits) {
  const auto& c = GetParam();
  WssServer server;
  auto run = start_driver_with_cloud(server, {{"QPA_MOCK", "1"}});
  const std::string failure =
      "[wss] Connexion perdue : Erreur lecture WebSocket : " + std::string(c.cause) +
      ". Reconnexion dans ";

  std::vector<std::chrono::steady_clock::time_point> connected;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto session = server.next_session(CONNECT_WAIT);
    ASSERT_TRUE(session) << "connection " << attempt << "\n" << run.process->stdout_text();
    connected.push_back(session->upgraded_at());
    if (attempt == 3) break;
    ASSERT_TRUE(session->send_raw(c.frame));
    session->end_stream();
    ASSERT_TRUE(session->wait_ended(CONNECT_WAIT));
  }

  auto out = run.process->stdout_text();
  EXPECT_THAT(out, HasSubstr(failure + "1s… (tentative 1)"));
  EXPECT_THAT(out, HasSubstr(failure + "2s… (tentative 2)"));
  EXPECT_THAT(out, Not(HasSubstr("[wss] Connexion fermée")));
  // The waits as the upgrades saw them: at least 1 s, then at least 2 s.
  EXPECT_GE(connected[1] - connected[0], 1s);
  EXPECT_GE(connected[2] - connected[1], 2s);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FaultyServiceTest,
    ::testing::Values(FaultyFrameCase{"InvalidUtf8Text", std::string("\x81\x02\xC3\x28", 4),
                                      "The WebSocket frame payload was not valid utf8"},
                      FaultyFrameCase{"ReservedBitsSet", std::string("\xF1\x01x", 3),
                                      "The WebSocket frame contained illegal reserved bits"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenegotiatingService, OtherHostCertificateLosesTheConnectionDriverGoesOn) {
  WssServer server(ServerCert::Trusted, ServerMode::AcceptTls12);
  auto run = start_driver_with_cloud(server, {{"QPA_MOCK", "1"}});
  auto first = server.next_session(CONNECT_WAIT);
  ASSERT_TRUE(first) << run.process->stdout_text();
  ASSERT_TRUE(first->renegotiate_as_wrong_host());
  ASSERT_TRUE(first->wait_ended(CONNECT_WAIT));

  auto next = server.next_session(CONNECT_WAIT);
  EXPECT_TRUE(next) << run.process->stdout_text() << run.process->stderr_text();
  auto health = http_request("127.0.0.1", run.port, "GET", "/health");
  ASSERT_TRUE(health) << run.process->stderr_text();
  EXPECT_EQ(health->status, 200);
  EXPECT_THAT(run.process->stdout_text(),
              HasSubstr("[wss] Connexion perdue : Erreur lecture WebSocket : "));
  EXPECT_THAT(run.process->stdout_text(), HasSubstr(". Reconnexion dans 1s… (tentative 1)"));
  EXPECT_THAT(run.process->stderr_text(), Not(HasSubstr("AddressSanitizer")));
}

}  // namespace
}  // namespace e_tarvo_test
