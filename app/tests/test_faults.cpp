// Faults of the driver's peers, end to end against the built binary: the
// module unplugged in the middle of a bill, the cloud gone while a bill is on
// the module, a stream of malformed messages, and the local API under load
// while bills are certified. No certification may be lost or wedged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "driver_fixture.hpp"
#include "fake_module.hpp"
#include "wss_server.hpp"

namespace e_tarvo_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint8_t CMD_STATUS = 0xC1;
constexpr std::uint8_t CMD_OPEN_INVOICE = 0xC0;
constexpr std::uint8_t CMD_CLOSE_INVOICE = 0x38;
// Status, client block, open, the article, subtotal, payment, close.
const std::vector<unsigned> BILL_COMMANDS{0xC1, 0xC3, 0xC0, 0x31, 0x33, 0x35, 0x38};

const std::string CHECK = R"({"type":"CHECK"})";
const std::string CHECK_READY =
    R"({"data":{"status":"Ready"},"status":"success","type":"CHECK_RESULT"})";
const std::string CHECK_NOT_CONNECTED =
    R"({"data":{"status":"DeviceNotConnected"},"status":"success","type":"CHECK_RESULT"})";

std::string bill_message(const std::string& invoice_id, const std::string& number = "F-001") {
  return R"({"type":"BILL","invoiceId":")" + invoice_id + R"(","payload":{)" +
         R"("isf":"ISF1","invoice_number":")" + number + R"(",)" +
         R"("products":[{"label":"Bière","tax":"B","price":1500,"quantity":2}],)" +
         R"("payments":[{"mode":"ESP","amount":3540}]}})";
}

nlohmann::json parsed(const std::optional<std::string>& text) {
  return nlohmann::json::parse(text.value_or("null"), nullptr, false);
}

std::vector<unsigned> commands_of(const std::vector<Request>& requests) {
  std::vector<unsigned> out;
  for (const auto& r : requests) out.push_back(r.cmd);
  return out;
}

// 0x20, 0x21, … : the counter of a job that opened the port.
std::vector<unsigned> fresh_sequence(std::size_t n) {
  std::vector<unsigned> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<unsigned>(0x20 + i));
  return out;
}

std::vector<unsigned> seqs_of(const std::vector<Request>& requests) {
  std::vector<unsigned> out;
  for (const auto& r : requests) out.push_back(r.seq);
  return out;
}

// Points `link` at `target` in one step, as a device node that comes back
// under the same name.
void point_link(const std::filesystem::path& link, const std::string& target) {
  auto next = link;
  next += ".next";
  std::filesystem::remove(next);
  std::filesystem::create_symlink(target, next);
  std::filesystem::rename(next, link);
}

// ---- the module unplugged in the middle of a bill ----

// Where in the bill the line goes dead: the module's reactions from the
// status command on, and the commands it got by then.
struct UnplugCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<unsigned> commands;
  friend void PrintTo(const UnplugCase& c, std::ostream* os) { *os << c.name; }
};

class ModuleUnplugged : public ::testing::TestWithParam<UnplugCase> {};

TEST_P(ModuleUnplugged, DuringABillThenBack) {
  const auto& c = GetParam();
  TempDir devices;
  const auto link = devices.path() / "qpa";
  auto first = std::make_unique<FakeModule>(simulated_module());
  point_link(link, first->path());
  WssServer server;
  auto run = start_driver_with_cloud(server, {{"DEVICE_PORT", link.string()}});
  auto session = server.next_session(20s);
  ASSERT_TRUE(session) << run.process->stdout_text();

  // A bill certified first: the descriptors the driver holds at rest.
  ASSERT_TRUE(session->send_text(bill_message("inv-before")));
  auto before = parsed(session->next_reply(30s));
  ASSERT_EQ(before["status"], "success") << before;
  const auto at_rest = run.descriptors();
  ASSERT_EQ(first->requests().size(), BILL_COMMANDS.size());

  for (const auto& step : c.steps) first->then(step);
  ASSERT_TRUE(session->send_text(bill_message("inv-cut")));
  auto cut = session->next_reply(30s);
  ASSERT_TRUE(cut) << run.process->stdout_text();
  EXPECT_EQ(*cut, R"({"type":"BILL_RESULT","invoiceId":"inv-cut","status":"error",)"
                  R"("error":"Erreur série : Port série déconnecté"})");
  auto cut_requests = first->requests();
  cut_requests.erase(cut_requests.begin(),
                     cut_requests.begin() + static_cast<long>(BILL_COMMANDS.size()));
  EXPECT_EQ(commands_of(cut_requests), c.commands);
  EXPECT_EQ(first->problems(), "");
  EXPECT_TRUE(run.process->wait_for_stdout(
      "[wss] Erreur certification inv-cut : Erreur série : Port série déconnecté", 5s));

  // The lock is free again: both kinds of check are answered while the
  // module is away, each with the module not connected.
  ASSERT_TRUE(session->send_text(CHECK));
  EXPECT_EQ(session->next_reply(20s), CHECK_NOT_CONNECTED);
  auto http_check = http_request("127.0.0.1", run.port, "GET", "/check", {}, 20s);
  ASSERT_TRUE(http_check);
  EXPECT_EQ(http_check->status, 200);
  // The pseudo-terminal's node went with its master, as an unplugged USB device's does.
  EXPECT_EQ(http_check->body,
            R"({"error":"Module QPA non connecté : Impossible d'ouvrir )" + link.string() +
                R"( : No such file or directory","status":"DeviceNotConnected"})");

  // The module comes back under the same name: the next bill is certified.
  FakeModule second(simulated_module());
  point_link(link, second.path());
  ASSERT_TRUE(session->send_text(bill_message("inv-after")));
  auto after = parsed(session->next_reply(30s));
  EXPECT_EQ(after["status"], "success") << after;
  EXPECT_EQ(after["invoiceId"], "inv-after");
  EXPECT_EQ(commands_of(second.requests()), BILL_COMMANDS);
  EXPECT_EQ(seqs_of(second.requests()), fresh_sequence(BILL_COMMANDS.size()));
  EXPECT_EQ(second.problems(), "");

  // Nothing of the failed job is left open: same number of descriptors as at
  // rest, none on either module's line.
  EXPECT_TRUE(eventually([&] { return run.descriptors().size() <= at_rest.size(); }, 10s))
      << fmt::format("at rest: {}\nnow: {}", at_rest, run.descriptors());
  for (const auto& target : run.descriptors()) {
    for (const auto& line : {first->path(), second.path()}) {
      EXPECT_NE(target, line);
      EXPECT_NE(target, line + " (deleted)");  // the unplugged line
    }
  }
  EXPECT_EQ(server.accepted(), 1u) << "the cloud connection was dropped";
}

// The start of an answer frame, the line closed right after it.
Step answer_cut_short() {
  Step step = Step::raw(build_answer_frame({.data = "1,1,FV,20250101120000"}));
  step.bytes.resize(12);
  step.hang_up_after = true;
  return step;
}

std::vector<Step> answers_then(std::size_t answered, Step last) {
  std::vector<Step> steps(answered, Step::answer());
  steps.push_back(std::move(last));
  return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Points, ModuleUnplugged,
    ::testing::Values(
        // Status, client block and open invoice answered; gone at the first article.
        UnplugCase{"AtTheFirstArticle", answers_then(3, Step::hang_up()), {0xC1, 0xC3, 0xC0, 0x31}},
        // Gone while the answer to the close command was coming in.
        UnplugCase{"DuringTheCloseAnswer", answers_then(6, answer_cut_short()), BILL_COMMANDS}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the cloud gone while a bill is on the module ----

// The end of the connection as the driver sees it: whether its reply still
// got through, and the line it logs before reconnecting.
struct DropCase {
  const char* name;
  void (WssSession::*drop)();
  bool reply_delivered;
  std::string ending_prefix;  // the log line's message up to the error text
  std::string ending_suffix;
  friend void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }
};

class CloudDrop : public ::testing::TestWithParam<DropCase> {};

void expect_certified(const nlohmann::json& reply, const std::string& invoice_id) {
  ASSERT_TRUE(reply.is_object()) << reply;
  EXPECT_EQ(reply["type"], "BILL_RESULT");
  EXPECT_EQ(reply["invoiceId"], invoice_id);
  EXPECT_EQ(reply["status"], "success");
  EXPECT_TRUE(
      std::regex_match(reply["data"].value("security_code", ""), std::regex("MOCKSIG[0-9]{6}")))
      << reply;
}

TEST_P(CloudDrop, DuringABillTheCertificationCompletesAndTheDriverReconnects) {
  const auto& c = GetParam();
  // The module holds its answer to the close command until the connection
  // is gone, so that the drop lands in the middle of the certification.
  std::promise<void> close_reached;
  std::promise<void> release;
  std::shared_future<void> released_future = release.get_future().share();
  std::atomic<bool> hold{true};
  auto simulated = simulated_module();
  FakeModule module([&](std::uint8_t cmd, std::string_view data) {
    if (cmd == CMD_CLOSE_INVOICE && hold.exchange(false)) {
      close_reached.set_value();
      released_future.wait_for(30s);  // bounded: a failed test must not hang the module
    }
    return simulated(cmd, data);
  });
  WssServer server;
  auto run = start_driver_with_cloud(server, {{"DEVICE_PORT", module.path()}});
  auto session = server.next_session(20s);
  ASSERT_TRUE(session) << run.process->stdout_text();

  ASSERT_TRUE(session->send_text(bill_message("inv-drop", "F-042")));
  const bool reached = close_reached.get_future().wait_for(30s) == std::future_status::ready;
  if (reached) ((*session).*c.drop)();
  const auto dropped = Clock::now();
  release.set_value();
  ASSERT_TRUE(reached) << run.process->stdout_text();

  // The whole sequence went to the module, and the certification was done.
  ASSERT_TRUE(run.process->wait_for_stdout("[wss] CERTIFIED inv-drop — DGI# KZUMOCK001/", 20s))
      << run.process->stdout_text();
  EXPECT_EQ(commands_of(module.requests()), BILL_COMMANDS);
  EXPECT_EQ(module.problems(), "");

  const std::string unsent = "[wss] Réponse non envoyée : ";
  if (c.reply_delivered) {
    // The service only stopped sending: the reply still reaches it.
    expect_certified(parsed(session->next_reply(20s)), "inv-drop");
  } else {
    // The reply could not go out; its full text is in the log.
    ASSERT_TRUE(run.process->wait_for_stdout(unsent, 20s)) << run.process->stdout_text();
  }

  // A new connection after the policy's one second, and it serves requests.
  auto again = server.next_session(20s);
  ASSERT_TRUE(again) << run.process->stdout_text();
  const auto delay = again->upgraded_at() - dropped;
  EXPECT_GE(delay, 900ms);
  EXPECT_LE(delay, 15s);
  std::optional<std::string> logged_reply, ending;
  for (const auto& line : run.lines()) {
    const auto message = message_of(line);
    if (message.starts_with(unsent)) logged_reply = message.substr(unsent.size());
    if (message.starts_with(c.ending_prefix) && message.ends_with(c.ending_suffix))
      ending = message;
  }
  if (c.reply_delivered) {
    EXPECT_EQ(logged_reply, std::nullopt);
  } else {
    expect_certified(parsed(logged_reply), "inv-drop");
  }
  EXPECT_TRUE(ending) << run.process->stdout_text();
  ASSERT_TRUE(again->send_text(CHECK));
  EXPECT_EQ(again->next_reply(20s), CHECK_READY);
  EXPECT_FALSE(run.process->wait_exit(0ms)) << "the driver ended";
}

INSTANTIATE_TEST_SUITE_P(
    Drops, CloudDrop,
    ::testing::Values(DropCase{"Reset", &WssSession::abort, false,
                               "[wss] Connexion perdue : Erreur envoi réponse : ",
                               ". Reconnexion dans 1s… (tentative 1)"},
                      DropCase{"EndOfStream", &WssSession::end_stream, true,
                               "[wss] Connexion fermée. Reconnexion dans 1s…", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- malformed messages ----

struct Malformed {
  const char* name;
  std::string payload;
  bool binary = false;
};

std::vector<Malformed> malformed_kinds() {
  const std::string bill = bill_message("inv-x");
  std::string garbage;
  for (int i = 0; i < 256; ++i) garbage += static_cast<char>(255 - i);
  return {
      {"NotJson", "bonjour"},
      {"Empty", ""},
      {"Number", "42"},
      {"String", R"("CHECK")"},
      {"TypeNotAString", R"({"type":5})"},
      {"NoType", R"({"invoiceId":"inv-x"})"},
      {"UnknownType", R"({"type":"REBOOT"})"},
      {"LowerCaseType", R"({"type":"check"})"},
      {"DuplicateType", R"({"type":"CHECK","type":"CHECK"})"},
      {"TrailingText", R"({"type":"CHECK"} {"type":"CHECK"})"},
      {"ArrayWithExtraElement", R"(["CHECK",1])"},
      {"TruncatedCheck", R"({"type":"CHECK")"},
      {"TruncatedBill", bill.substr(0, bill.size() / 2)},
      {"BillWithoutPayload", R"({"type":"BILL","invoiceId":"inv-x"})"},
      {"BillWithTextPrice", R"({"type":"BILL","invoiceId":"inv-x","payload":{"isf":"I",)"
                            R"("invoice_number":"F","products":[{"label":"L","tax":"B",)"
                            R"("price":"1500"}],"payments":[]}})"},
      {"ControlBytes", std::string("\0\x01\x1b{\"type\":\"CHECK\"}", 19)},
      {"HugeString", R"({"type":")" + std::string(1 << 20, 'A') + R"("})"},
      {"DeepNesting", R"({"deep":)" + std::string(100'000, '[') + std::string(100'000, ']') +
                          R"(,"type":"CHECK"})"},
      {"DeepPayload", R"({"type":"BILL","invoiceId":"inv-x","payload":)" +
                          std::string(100'000, '[') + std::string(100'000, ']') + "}"},
      {"BinaryGarbage", garbage, true},
      {"CheckInABinaryFrame", CHECK, true},
  };
}

TEST(CloudFault, MalformedMessagesGetNoReplyAndKeepTheConnection) {
  WssServer server;
  auto run = start_driver_with_cloud(server, {{"QPA_MOCK", "1"}});
  auto session = server.next_session(20s);
  ASSERT_TRUE(session) << run.process->stdout_text();

  const auto kinds = malformed_kinds();
  std::size_t texts = 0;
  for (std::size_t i = 0; i < 200; ++i) {
    const auto& kind = kinds[i % kinds.size()];
    ASSERT_TRUE(kind.binary ? session->send_binary(kind.payload) : session->send_text(kind.payload))
        << kind.name << (run.process->wait_exit(0ms) ? ": the driver ended" : "");
    if (!kind.binary) ++texts;
  }
  // Messages are handled in order: a reply to any of them would come first.
  ASSERT_TRUE(session->send_text(CHECK));
  EXPECT_EQ(session->next_reply(60s), CHECK_READY);

  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_FALSE(server.next_session(0ms));
  const auto out = run.process->stdout_text();
  EXPECT_THAT(out, Not(HasSubstr("[wss] Connexion perdue")));
  EXPECT_THAT(out, Not(HasSubstr("[wss] Connexion fermée")));
  // Each text was read and refused; binary frames are passed over unread.
  std::size_t refused = 0;
  for (const auto& line : run.lines())
    if (message_of(line).starts_with("[wss] Message non reconnu : ")) ++refused;
  EXPECT_EQ(refused, texts);
  EXPECT_FALSE(run.process->wait_exit(0ms)) << "the driver ended";
}

// ---- "/check" under load while bills are certified ----

// Counts the "/check" answers other than the ready one, over all threads.
constexpr const char* READY_COUNTER = R"(
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) not_ready = 0 end
function response(status, headers, body)
  if body ~= '{"status":"Ready"}' then not_ready = not_ready + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("not_ready") end
  io.write(string.format("not ready: %d\n", total))
end
)";

std::string first_match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

TEST(ModuleUnderLoad, ChecksAndBillsTakeThePortOneJobAtATime) {
  const auto wrk_program = find_program("wrk");
  ASSERT_TRUE(wrk_program) << "wrk not found (scripts/setup installs it)";
  FakeModule module(simulated_module());
  WssServer server;
  auto run = start_driver_with_cloud(server, {{"DEVICE_PORT", module.path()}});
  auto session = server.next_session(20s);
  ASSERT_TRUE(session) << run.process->stdout_text();

  TempDir work;
  ChildOptions options;
  options.args = {"-t2",
                  "-c8",
                  "-d8s",
                  "--latency",
                  "--timeout",
                  "30s",
                  "-s",
                  work.write("ready.lua", READY_COUNTER).string(),
                  "http://127.0.0.1:" + std::to_string(run.port) + "/check"};
  ChildProcess wrk(*wrk_program, options);
  ASSERT_TRUE(module.wait_for_requests(8, 20s)) << "no check reached the module";

  constexpr int BILLS = 20;
  for (int i = 1; i <= BILLS; ++i)
    ASSERT_TRUE(session->send_text(
        bill_message(fmt::format("inv-load-{}", i), fmt::format("F-LOAD-{:02}", i))));
  std::vector<Clock::time_point> answered_at;
  for (int i = 1; i <= BILLS; ++i) {
    auto reply = parsed(session->next_reply(120s));
    ASSERT_TRUE(reply.is_object()) << "bill " << i << " not answered\n"
                                   << run.process->stdout_text();
    answered_at.push_back(Clock::now());
    EXPECT_EQ(reply["invoiceId"], fmt::format("inv-load-{}", i));
    EXPECT_EQ(reply["status"], "success") << reply;
  }

  auto wrk_status = wrk.wait_exit(120s);
  const auto wrk_done = Clock::now();
  const std::string report = wrk.stdout_text();
  ASSERT_EQ(wrk_status, 0) << report << wrk.stderr_text();
  EXPECT_THAT(report, Not(HasSubstr("Socket errors")));
  EXPECT_THAT(report, Not(HasSubstr("Non-2xx")));
  EXPECT_THAT(report, HasSubstr("not ready: 0\n"));
  const long requests = std::atol(first_match(report, R"((\d+) requests in)").c_str());
  EXPECT_GT(requests, 0) << report;
  const auto during = std::count_if(answered_at.begin(), answered_at.end(),
                                    [&](auto at) { return at <= wrk_done; });
  std::cout << fmt::format(
      "[ figures  ] wrk: {} requests, {} req/s, latency p50 {} p99 {}; "
      "{} of {} bills certified before wrk ended\n",
      requests, first_match(report, R"(Requests/sec:\s+([\d.]+))"),
      first_match(report, R"(50%\s+([\d.]+\w+))"), first_match(report, R"(99%\s+([\d.]+\w+))"),
      during, BILLS);

  auto health = http_request("127.0.0.1", run.port, "GET", "/health", {}, 20s);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // Every job opened the port, so the counter starts again at 0x20 with each
  // one: cut there, the stream holds only whole checks and whole bills.
  const auto recorded = module.requests();
  EXPECT_EQ(module.problems(), "");
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.front().seq, 0x20);
  std::vector<std::vector<Request>> jobs;
  for (const auto& r : recorded) {
    if (jobs.empty() || r.seq == 0x20) jobs.emplace_back();
    jobs.back().push_back(r);
  }
  std::vector<std::string> bills_in_order;
  long checks = 0;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const auto commands = commands_of(jobs[j]);
    EXPECT_EQ(seqs_of(jobs[j]), fresh_sequence(jobs[j].size())) << "job " << j;
    if (commands == std::vector<unsigned>{CMD_STATUS}) {
      ++checks;
      continue;
    }
    ASSERT_EQ(commands, BILL_COMMANDS) << "job " << j << " is neither a check nor a whole bill";
    const std::string& open = jobs[j][2].data;
    ASSERT_EQ(jobs[j][2].cmd, CMD_OPEN_INVOICE);
    bills_in_order.push_back(open.substr(open.rfind("F-LOAD-")));
  }
  std::vector<std::string> expected_bills;
  for (int i = 1; i <= BILLS; ++i) expected_bills.push_back(fmt::format("F-LOAD-{:02}", i));
  EXPECT_EQ(bills_in_order, expected_bills);
  // Each check wrk counted ran as its own job (some more were still out when it stopped).
  EXPECT_GE(checks, requests);
}

}  // namespace
}  // namespace e_tarvo_test
