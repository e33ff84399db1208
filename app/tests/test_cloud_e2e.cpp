// The driver against a local stand-in for the cloud service: authenticated
// upgrade, requests answered over the WebSocket, the key never logged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "driver_fixture.hpp"
#include "wss_server.hpp"

namespace e_tarvo_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A bill with one product and one payment, tagged invoiceId inv-1, sent as the service would send
// it.
constexpr const char* BILL = R"({"type":"BILL","invoiceId":"inv-1","payload":{
  "isf":"ISF1","invoice_number":"F-001",
  "products":[{"label":"Bière","tax":"B","price":1500,"quantity":2}],
  "payments":[{"mode":"ESP","amount":3540}]}})";

// The upgrade must carry the key as a Bearer header and a Host of name and port. The URL uses
// "localhost" so that the certificate check against the test CA passes.
TEST(CloudConnection, BillAndCheckAreAnsweredInOrder) {
  WssServer server;
  auto run = start_driver({{"QPA_MOCK", "1"},
                           {"DRIVER_API_KEY", "secret-key-42"},
                           {"DRIVER_WSS_URL", server.url("localhost")},
                           {"E_TARVO_TEST_EXTRA_CA", TestPki::instance().ca_file().string()}});
  auto session = server.next_session(20s);
  ASSERT_TRUE(session) << run.process->stdout_text();
  EXPECT_EQ(session->request().target, "/api/qpa-ws");
  EXPECT_EQ(session->request().header("authorization"), "Bearer secret-key-42");
  EXPECT_EQ(session->request().header("host"), "localhost:" + std::to_string(server.port()));

  // Both requests are sent before any reply is read; the replies must come back in the same order,
  // BILL_RESULT first.
  ASSERT_TRUE(session->send_text(BILL));
  ASSERT_TRUE(session->send_text(R"({"type":"CHECK"})"));
  auto bill = session->next_text(20s);
  ASSERT_TRUE(bill);
  auto reply = nlohmann::ordered_json::parse(bill->payload);
  std::vector<std::string> keys;
  for (auto& [k, v] : reply.items()) keys.push_back(k);
  // ordered_json keeps the reply's own key order, so this pins the fields in the order type,
  // invoiceId, status, data.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "invoiceId", "status", "data"}));
  EXPECT_EQ(reply["type"], "BILL_RESULT");
  EXPECT_EQ(reply["invoiceId"], "inv-1");
  EXPECT_EQ(reply["status"], "success");
  EXPECT_TRUE(std::regex_match(reply["data"]["security_code"].get<std::string>(),
                               std::regex("MOCKSIG[0-9]{6}")));
  auto check = session->next_text(20s);
  ASSERT_TRUE(check);
  // Compared as whole text, this reply has its keys in alphabetical order, unlike BILL_RESULT.
  EXPECT_EQ(check->payload,
            R"({"data":{"status":"Ready"},"status":"success","type":"CHECK_RESULT"})");

  // Waiting for the CHECK log line first makes sure the lines checked below have been written.
  ASSERT_TRUE(run.process->wait_for_stdout("[wss] CHECK reçu", 5s));
  auto out = run.process->stdout_text();
  EXPECT_THAT(out, HasSubstr("[wss] Connecté au SaaS ✓"));
  EXPECT_THAT(out, HasSubstr("[wss] BILL reçu — invoiceId: inv-1"));
  EXPECT_THAT(out, HasSubstr("[wss] CERTIFIED inv-1 — DGI# "));
  EXPECT_THAT(out, Not(HasSubstr("secret-key-42")));

  // A close from the service: a clean end, and a new connection a second later.
  ASSERT_TRUE(session->send_close());
  auto again = server.next_session(10s);
  ASSERT_TRUE(again);
  EXPECT_THAT(run.process->stdout_text(),
              HasSubstr("[wss] Connexion fermée. Reconnexion dans 1s…"));
}

// No test CA is given here, so the TLS handshake fails. The driver logs the lost connection and
// schedules attempt 1.
TEST(CloudConnection, UntrustedServerIsRefused) {
  WssServer server(ServerCert::Untrusted);
  auto run = start_driver({{"QPA_MOCK", "1"}, {"DRIVER_WSS_URL", server.url("localhost")}});
  ASSERT_TRUE(
      run.process->wait_for_stdout("[wss] Connexion perdue : Erreur connexion WebSocket : ", 20s))
      << run.process->stdout_text();
  EXPECT_THAT(run.process->stdout_text(), HasSubstr("Reconnexion dans 1s… (tentative 1)"));
}

TEST(CloudConnection, OneLetterKeyLeavesTheEndpointLinesAlone) {
  // The key "a" occurs nowhere as sent in these lines, though its letter does.
  const std::string url = "wss://127.0.0.1:1/api/qpa-ws";
  // Port 1 on the loopback refuses the connection, so attempt 1 is reached quickly.
  auto run = start_driver({{"QPA_MOCK", "1"}, {"DRIVER_API_KEY", "a"}, {"DRIVER_WSS_URL", url}});
  ASSERT_TRUE(run.process->wait_for_stdout("(tentative 1)", 20s)) << run.process->stdout_text();
  std::vector<std::string> messages;
  // message_of drops the time, level and target, so each message can be compared whole.
  for (const auto& line : run.lines()) messages.push_back(message_of(line));
  EXPECT_THAT(messages, ::testing::Contains("[wss] Mode SaaS activé — connexion vers " + url));
  EXPECT_THAT(messages, ::testing::Contains("[wss] Connexion à " + url + "…"));
  // No "***" anywhere means the letter "a" was not masked out of any line.
  EXPECT_THAT(run.process->stdout_text(), Not(HasSubstr("***")));
}

}  // namespace
}  // namespace e_tarvo_test
