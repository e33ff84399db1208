// A module that stops taking data, end to end against the built binary: the
// driver's write gives up at the reply time-out, the port and its lock are
// free again at once, and the next bill is certified once the module reads.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "driver/serial.hpp"
#include "driver_fixture.hpp"
#include "fake_module.hpp"
#include "wss_server.hpp"

namespace e_tarvo_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The reply time-out injected into the driver, and what the test allows on
// top of it for a loaded machine.
constexpr auto REPLY_TIMEOUT = 2000ms;
constexpr auto SLACK = 15s;

// Status, client block, open, the article, subtotal, payment, close.
const std::vector<unsigned> BILL_COMMANDS{0xC1, 0xC3, 0xC0, 0x31, 0x33, 0x35, 0x38};
const std::string STALLED_CHECK =
    R"({"error":"Erreur série : Erreur d'écriture : délai dépassé","status":"DeviceNotConnected"})";

std::string bill_message(const std::string& invoice_id) {
  return R"({"type":"BILL","invoiceId":")" + invoice_id + R"(","payload":{)" +
         R"("isf":"ISF1","invoice_number":"F-001",)" +
         R"("products":[{"label":"Bière","tax":"B","price":1500,"quantity":2}],)" +
         R"("payments":[{"mode":"ESP","amount":3540}]}})";
}

TEST(ModuleStopsTakingData, ChecksEndAtTheBoundThenTheNextBillIsCertified) {
  // The line starts cooked, as a real port does: the driver must make it raw.
  FakeModule module(simulated_module(), Line::Cooked);
  TempDir devices;
  const auto link = devices.path() / "qpa";
  std::filesystem::create_symlink(module.path(), link);
  WssServer server;
  auto run =
      start_driver_with_cloud(server, {{"DEVICE_PORT", link.string()},
                                       {e_tarvo_driver::driver::serial::REPLY_TIMEOUT_VARIABLE,
                                        std::to_string(REPLY_TIMEOUT.count())}});
  auto session = server.next_session(20s);
  ASSERT_TRUE(session) << run.process->stdout_text();

  auto ready = http_request("127.0.0.1", run.port, "GET", "/check", {}, 30s);
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->body, R"({"status":"Ready"})") << run.process->stdout_text();

  // The module's firmware stops reading: the driver's next frame cannot go out.
  module.stop_reading();
  ASSERT_GT(module.fill_line(), 0u);
  const auto start = Clock::now();
  auto stalled = http_request("127.0.0.1", run.port, "GET", "/check", {}, REPLY_TIMEOUT + SLACK);
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(stalled) << "no answer to /check\n" << run.process->stdout_text();
  EXPECT_EQ(stalled->status, 200);
  EXPECT_EQ(stalled->body, STALLED_CHECK);
  EXPECT_GE(elapsed, REPLY_TIMEOUT);

  // The port is closed and the lock free: the cloud's check runs next, and
  // it too ends at the bound on the still-stalled module.
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& target : run.descriptors())
          if (target == module.path()) return false;
        return true;
      },
      10s))
      << fmt::format("{}", run.descriptors());
  ASSERT_GT(module.fill_line(), 0u);
  ASSERT_TRUE(session->send_text(R"({"type":"CHECK"})"));
  EXPECT_EQ(session->next_reply(REPLY_TIMEOUT + SLACK),
            R"({"data":{"status":"DeviceNotConnected"},"status":"success","type":"CHECK_RESULT"})");

  // The module drains its line and reads again: the next bill is certified,
  // its frames whole and numbered from 0x20.
  module.resume_reading();
  ASSERT_TRUE(session->send_text(bill_message("inv-after-stall")));
  auto reply = nlohmann::json::parse(session->next_reply(30s).value_or("null"), nullptr, false);
  EXPECT_EQ(reply["status"], "success") << reply << "\n" << run.process->stdout_text();
  EXPECT_EQ(reply["invoiceId"], "inv-after-stall");
  auto requests = module.requests();
  ASSERT_EQ(requests.size(), 1 + BILL_COMMANDS.size());
  for (std::size_t i = 0; i < BILL_COMMANDS.size(); ++i) {
    EXPECT_EQ(requests[1 + i].cmd, BILL_COMMANDS[i]) << "command " << i;
    EXPECT_EQ(requests[1 + i].seq, 0x20 + i) << "command " << i;
  }
  EXPECT_EQ(module.problems(), "");
  EXPECT_FALSE(run.process->wait_exit(0ms)) << "the driver ended";
}

}  // namespace
}  // namespace e_tarvo_test
