// Cloud message handling end to end: the requests against the simulated
// module, with no module, and over the serial path to a fake module on a
// pseudo-terminal; and the module jobs themselves over that serial path.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "driver/commands/invoice.hpp"
#include "driver/jobs.hpp"
#include "driver/mock.hpp"
#include "driver/port.hpp"
#include "driver/queries.hpp"
#include "fake_module.hpp"
#include "logging.hpp"
#include "replies.hpp"
#include "ws_client/handlers.hpp"
#include "ws_client/message.hpp"

namespace e_tarvo_driver::ws_client {
namespace {

using namespace std::chrono_literals;
using e_tarvo_test::FakeModule;
using e_tarvo_test::Step;

// Uses each case's name as the test suffix.
auto case_name = [](const auto& info) { return std::string(info.param.name); };

// Runs one coroutine on its own io_context; none when it did not finish in time.
template <class T>
std::optional<T> run_one(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = 20s) {
  boost::asio::io_context context;
  std::optional<T> result;
  // Only a completion without an exception fills result, so a thrown exception also leaves it
  // empty, just as a timeout does.
  boost::asio::co_spawn(context, std::move(task), [&result](std::exception_ptr e, T value) {
    if (!e) result.emplace(std::move(value));
  });
  // run_for returns after limit even while the coroutine still waits, so a hung handling fails the
  // test instead of stopping it.
  context.run_for(limit);
  return result;
}

// The reply of one message; the outer optional is empty when the handling did
// not finish.
std::optional<std::optional<std::string>> handle(std::string text) {
  // The inner optional is empty when the message calls for no reply, as PONG and unrecognised
  // texts do.
  return run_one(handle_message(std::move(text)));
}

void use_config(bool mock, std::string device_port) {
  RuntimeConfig cfg;
  cfg.mock = mock;
  cfg.device_port = std::move(device_port);
  // The configuration is process-wide, so each test sets it before handling anything; with mock
  // on, module calls go to the simulated module and device_port is not opened.
  replace_config_for_testing(cfg);
}

bool device_lock_is_free() {
  // True when DEVICE_LOCK can be taken at this moment, showing that no finished handling or job
  // kept it.
  return driver::DEVICE_LOCK.try_lock().owns();
}

// The device number of a terminal path (0 when it cannot be read).
dev_t device_of(const std::string& path) {
  struct stat st {};
  // Only a character device yields its st_rdev; any other file, or a failed stat, gives 0, which
  // SetUp rejects.
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) ? st.st_rdev : 0;
}

// Descriptors of this process open on the terminal `device` (the fake module
// keeps one). Counted by device number: once the module's side has hung up
// the terminal's path no longer names it.
std::size_t descriptors_on(dev_t device) {
  std::size_t count = 0;
  // Each entry in /proc/self/fd is a link to an open file, and stat follows it, so the device
  // number is that of the terminal the descriptor is open on.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device)
      ++count;
  }
  return count;
}

// One captured log event reduced to what the tests compare; PrintTo shows the level as its integer
// value.
struct Line {
  Level level;
  std::string target;
  std::string message;
  bool operator==(const Line&) const = default;
  friend void PrintTo(const Line& l, std::ostream* os) {
    *os << static_cast<int>(l.level) << " " << l.target << ": " << l.message;
  }
};

std::vector<Line> lines(const logging::ScopedCapture& capture) {
  std::vector<Line> out;
  for (auto& e : capture.events()) out.push_back({e.level, e.target, e.message});
  return out;
}

Line ws(Level level, std::string message) {
  // A line logged under the WS_CLIENT target, as every handling line here is.
  return {level, std::string(target::WS_CLIENT), std::move(message)};
}

// Logged under the serial target whenever a handling reaches the simulated module; the PORTS and
// unrecognised-text cases expect it absent.
const Line MOCK_LINE{Level::Info, std::string(target::SERIAL),
                     "[mock] Appel QPA simulé (QPA_MOCK=true)"};

// Two products, the second without a quantity, and two payments; certified end to end in the tests
// below.
const std::string BILL =
    R"({"isf":"ISF-01","invoice_number":"F-2024-001",)"
    R"("products":[{"label":"Pain","tax":"B","price":1500,"quantity":2},)"
    R"({"label":"Eau","tax":"A","price":500}],)"
    R"("payments":[{"mode":"ESP","amount":3000},{"mode":"MOMO","amount":1040}]})";

std::string bill_message(std::string_view invoice_id_json) {
  // invoice_id_json is inserted as it stands, so it must already be JSON, quotes and escapes
  // included; the doubled braces are fmt's escape for literal ones.
  return fmt::format(R"({{"type":"BILL","invoiceId":{},"payload":{}}})", invoice_id_json, BILL);
}

// The reply that the module's close answer gives, member by member.
std::string expected_bill_reply(std::string_view invoice_id_json, std::uint32_t bill,
                                std::uint32_t total, std::string_view datetime) {
  // The arguments follow the placeholders in order. The bill counter fills the signature digits,
  // the invoice number suffix and bill_counter. The datetime appears in the QR text and in its own
  // member. The total counter fills total_counter and the reference suffix. For bill 7 the
  // signature reads MOCKSIG000007.
  return fmt::format(
      R"({{"type":"BILL_RESULT","invoiceId":{},"status":"success","data":{{)"
      R"("qr_code":"BFVORAL01;XX01000001-1;MOCKSIG{:06};0000000000001;{}",)"
      R"("security_code":"MOCKSIG{:06}","nim":"XX01000001-1","ifu":"0000000000001",)"
      R"("invoice_number":"KZUMOCK001/{}","datetime":"{}","bill_counter":"{}",)"
      R"("total_counter":"{}","bill_type":"FV","qpa_reference":"XX01000001-1-{}"}}}})",
      invoice_id_json, bill, datetime, bill, bill, datetime, bill, total, total);
}

// The "datetime" of a BILL_RESULT, when it is 14 digits.
std::string reply_datetime(const std::string& reply) {
  // Parsing without exceptions yields a discarded value on bad text, which is_object rejects, so a
  // malformed reply gives an empty string and the caller's ASSERT reports it.
  auto value = nlohmann::json::parse(reply, nullptr, false);
  if (!value.is_object() || !value.contains("data")) return {};
  auto datetime = value["data"].value("datetime", std::string());
  // Only exactly 14 digits are taken, so the clock-dependent time can be fed back into
  // expected_bill_reply and everything else compared exactly.
  return std::regex_match(datetime, std::regex(R"(\d{14})")) ? datetime : std::string();
}

// ---- simulated module ----

TEST(MockModule, BillIsCertifiedAgainstTheSimulatedModule) {
  use_config(true, "/nonexistent/qpa-port");
  logging::ScopedCapture capture;
  // The simulated counters are process-wide and a certified bill advances each by one, so the
  // expected values are read just before the handling instead of being fixed.
  const std::uint32_t bill = driver::mock::mock_bill_counter.load() + 1;
  const std::uint32_t total = driver::mock::mock_total_counter.load() + 1;
  // Quotation marks, a reverse solidus, a control character and a non-ASCII
  // letter come back as the same text.
  const std::string id_json = R"("INV \"7\" \\ é\u0007")";
  const std::string id = "INV \"7\" \\ é\x07";

  auto reply = handle(bill_message(id_json));
  ASSERT_TRUE(reply) << "the handling did not finish";
  ASSERT_TRUE(*reply) << "no reply";
  const std::string datetime = reply_datetime(**reply);
  ASSERT_FALSE(datetime.empty()) << **reply;
  EXPECT_EQ(**reply, expected_bill_reply(id_json, bill, total, datetime));
  // Order matters: the receipt, then the simulated call, then the certification with its DGI
  // number.
  EXPECT_EQ(
      lines(capture),
      (std::vector<Line>{
          ws(Level::Info, "[wss] BILL reçu — invoiceId: " + id), MOCK_LINE,
          ws(Level::Info, fmt::format("[wss] CERTIFIED {} — DGI# KZUMOCK001/{}", id, bill))}));
}

TEST(MockModule, CheckIsReady) {
  use_config(true, "/nonexistent/qpa-port");
  logging::ScopedCapture capture;
  // The extra member is ignored and the simulated module reports Ready.
  auto reply = handle(R"({"type":"CHECK","extra":[1,2]})");
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, R"({"data":{"status":"Ready"},"status":"success","type":"CHECK_RESULT"})");
  EXPECT_EQ(lines(capture), (std::vector<Line>{ws(Level::Info, "[wss] CHECK reçu"), MOCK_LINE}));
}

TEST(MockModule, InfoGivesTheSimulatedModulesInformation) {
  use_config(true, "");
  logging::ScopedCapture capture;
  auto reply = handle(R"(["INFO"])");
  ASSERT_TRUE(reply && *reply);
  const auto value = nlohmann::json::parse(**reply);
  // nlohmann's dump is compact and, with its default sorted object map, lists keys ascending, so
  // equality proves the reply has both properties.
  EXPECT_EQ(value.dump(), **reply) << "not compact, or keys not in ascending order";
  EXPECT_EQ(value["type"], "INFO_RESULT");
  EXPECT_EQ(value["status"], "success");
  EXPECT_FALSE(value.contains("error"));

  // Counters are read after the handling, so INFO must report the simulated counters as they
  // stand; counter and sent_count both follow the total.
  nlohmann::json expected = {
      {"mid", "XX01000001-1"},
      {"ifu", "0000000000001"},
      {"counter", std::to_string(driver::mock::mock_total_counter.load())},
      {"sell_bill_counter", std::to_string(driver::mock::mock_bill_counter.load())},
      {"settlement_bill_counter", "0"},
      {"tax_a", "0.00"},
      {"tax_b", "18.00"},
      {"tax_c", "10.00"},
      {"sent_count", std::to_string(driver::mock::mock_total_counter.load())},
      {"pending_count", "0"},
      {"last_error", ""},
      {"company_name", "SOCIÉTÉ DE TEST SARL"},
      {"address_line1", "1 RUE DU DÉVELOPPEUR"},
      {"address_line2", "QUARTIER DIGITAL"},
      {"phone", "+000 00 00 00 00"},
  };
  for (char letter = 'd'; letter <= 'p'; ++letter) expected[fmt::format("tax_{}", letter)] = "0.00";
  for (char letter = 'a'; letter <= 'd'; ++letter) expected[fmt::format("psvb_{}", letter)] = "0";
  nlohmann::json data = value["data"];
  // The two timestamps depend on the clock, so only their 14-digit form is checked before they are
  // removed; the email is checked by its length of 16 only.
  for (const char* key : {"datetime", "last_sync_date"}) {
    EXPECT_TRUE(std::regex_match(data.value(key, std::string()), std::regex(R"(\d{14})"))) << key;
    data.erase(key);
  }
  EXPECT_EQ(data["email"].get<std::string>().size(), 16u);
  data.erase("email");
  EXPECT_EQ(data, expected);
  EXPECT_EQ(lines(capture), (std::vector<Line>{ws(Level::Info, "[wss] INFO reçu"), MOCK_LINE}));
}

TEST(MockModule, PortsReportsTheMachinesRealPorts) {
  RuntimeConfig cfg;
  cfg.mock = true;
  cfg.device_port = "/dev/ttyQPA";
  cfg.device_vid = "1A86";
  cfg.device_pid = "7523";
  replace_config_for_testing(cfg);
  logging::ScopedCapture capture;
  auto reply = handle(R"({"type":"PORTS"})");
  ASSERT_TRUE(reply && *reply);

  // The same listing and detection, run directly on the machine's ports.
  auto ports = driver::list_ports_task();
  // A failed listing is carried as an error result, so the comparison holds whether or not the
  // machine can list its ports; the configuration checks below apply only when it can.
  Result<PortsReport> report =
      ports ? Result<PortsReport>(make_ports_report(*ports, driver::detect_port_task(), cfg))
            : Result<PortsReport>(std::unexpected(ports.error()));
  EXPECT_EQ(**reply, ports_result_json(report));
  const auto value = nlohmann::json::parse(**reply);
  EXPECT_EQ(value["type"], "PORTS_RESULT");
  if (ports) {
    EXPECT_EQ(value["data"]["configured"], "/dev/ttyQPA");
    EXPECT_EQ(value["data"]["target_vid"], "1A86");
    EXPECT_EQ(value["data"]["target_pid"], "7523");
  }
  // Listing and detection never go through the simulated module.
  EXPECT_EQ(lines(capture), (std::vector<Line>{ws(Level::Info, "[wss] PORTS reçu")}));
}

TEST(MockModule, PongGetsNoReplyAndNoLogLine) {
  use_config(true, "");
  logging::ScopedCapture capture;
  // The three forms: a bare object, one with an extra member ahead of the tag, and the array form.
  for (std::string text : {R"({"type":"PONG"})", R"({"ts":1,"type":"PONG"})", R"(["PONG"])"}) {
    auto reply = handle(text);
    ASSERT_TRUE(reply) << text;
    EXPECT_FALSE(*reply) << text;
  }
  // No line at all, not even the receipt line the other types log.
  EXPECT_TRUE(capture.events().empty());
}

// ---- unrecognised texts ----

struct UnrecognisedCase {
  const char* name;
  std::string text;
  std::string error;    // the reader's error text
  std::string excerpt;  // as quoted in the warning
  friend void PrintTo(const UnrecognisedCase& c, std::ostream* os) { *os << c.name; }
};

const std::string ONE_OF = "expected one of `BILL`, `CHECK`, `INFO`, `PORTS`, `PONG`";

// 300 bytes whose "—" (three bytes) covers bytes 198 to 200.
std::string long_text() {
  // The prefix {"type":"NOPE","pad":" is 22 bytes. The x's fill to byte 198, the dash takes three
  // bytes, the y's fill to 298, and the closing two characters end the text at 300. A 200-byte cut
  // would split the dash, so the warning quotes only the first 198 bytes.
  std::string text = R"({"type":"NOPE","pad":")";
  text += std::string(198 - text.size(), 'x');
  text += "—";
  text += std::string(300 - 2 - text.size(), 'y');
  text += R"("})";
  return text;
}

class Unrecognised : public ::testing::TestWithParam<UnrecognisedCase> {};
TEST_P(Unrecognised, GetsOneWarningAndNoReply) {
  const auto& c = GetParam();
  use_config(true, "");  // the module is not touched: no simulated-module line
  logging::ScopedCapture capture;
  auto reply = handle(c.text);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(*reply);
  // Exactly one warning is expected. A BILL whose payload lacks a field is treated like an unknown
  // tag, and the excerpt keeps line breaks as they are.
  EXPECT_EQ(lines(capture),
            (std::vector<Line>{ws(Level::Warn, fmt::format("[wss] Message non reconnu : {} — "
                                                           "payload: {}",
                                                           c.error, c.excerpt))}));
}
INSTANTIATE_TEST_SUITE_P(
    Texts, Unrecognised,
    ::testing::Values(
        UnrecognisedCase{"Ping", R"({"type":"PING"})",
                         "unknown variant `PING`, " + ONE_OF + " at line 1 column 14",
                         R"({"type":"PING"})"},
        UnrecognisedCase{"LowerCaseBill", R"({"type":"bill"})",
                         "unknown variant `bill`, " + ONE_OF + " at line 1 column 14",
                         R"({"type":"bill"})"},
        UnrecognisedCase{"ReplyType", R"({"type":"BILL_RESULT","status":"success"})",
                         "unknown variant `BILL_RESULT`, " + ONE_OF + " at line 1 column 21",
                         R"({"type":"BILL_RESULT","status":"success"})"},
        UnrecognisedCase{
            "BillLackingARequiredField",
            R"({"type":"BILL","invoiceId":"F1","payload":{"isf":"I","products":[],"payments":[]}})",
            "missing field `invoice_number`",
            R"({"type":"BILL","invoiceId":"F1","payload":{"isf":"I","products":[],"payments":[]}})"},
        UnrecognisedCase{"TwoValues", "{\"type\":\"CHECK\"}\n{\"type\":\"CHECK\"}",
                         "trailing characters at line 2 column 1",
                         "{\"type\":\"CHECK\"}\n{\"type\":\"CHECK\"}"},
        UnrecognisedCase{"LongTextCutBeforeASplitCharacter", long_text(),
                         "unknown variant `NOPE`, " + ONE_OF + " at line 1 column 14",
                         long_text().substr(0, 198)}),
    case_name);

// ---- no module ----

struct NoModuleCase {
  const char* name;
  std::string text;
  std::string reply;
  std::vector<Line> log;
  friend void PrintTo(const NoModuleCase& c, std::ostream* os) { *os << c.name; }
};

// A path that cannot be opened; NOT_CONNECTED is what its failed open becomes, the system's error
// text wrapped in the device-not-connected text.
const std::string ABSENT = "/nonexistent/qpa-port";
const std::string NOT_CONNECTED =
    "Module QPA non connecté : Impossible d'ouvrir " + ABSENT + " : No such file or directory";

class NoModule : public ::testing::TestWithParam<NoModuleCase> {};
TEST_P(NoModule, RepliesWithTheFailure) {
  // With mock off and this path, CHECK still succeeds and reports DeviceNotConnected without an
  // error line, while INFO and BILL reply with the failure. Only BILL also logs an Error line.
  // Every case must leave DEVICE_LOCK free.
  const auto& c = GetParam();
  use_config(false, ABSENT);
  logging::ScopedCapture capture;
  auto reply = handle(c.text);
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, c.reply);
  EXPECT_EQ(lines(capture), c.log);
  EXPECT_TRUE(device_lock_is_free());
}
INSTANTIATE_TEST_SUITE_P(
    Requests, NoModule,
    ::testing::Values(
        NoModuleCase{
            "Check",
            R"({"type":"CHECK"})",
            R"({"data":{"status":"DeviceNotConnected"},"status":"success","type":"CHECK_RESULT"})",
            {ws(Level::Info, "[wss] CHECK reçu")}},
        NoModuleCase{
            "Info",
            R"({"type":"INFO"})",
            R"({"error":")" + NOT_CONNECTED + R"(","status":"error","type":"INFO_RESULT"})",
            {ws(Level::Info, "[wss] INFO reçu")}},
        NoModuleCase{"Bill",
                     bill_message(R"("INV-9")"),
                     R"({"type":"BILL_RESULT","invoiceId":"INV-9","status":"error","error":")" +
                         NOT_CONNECTED + R"("})",
                     {ws(Level::Info, "[wss] BILL reçu — invoiceId: INV-9"),
                      ws(Level::Error, "[wss] Erreur certification INV-9 : " + NOT_CONNECTED)}}),
    case_name);

// ---- over the serial path, to a fake module ----

// Answers like the simulated module and remembers each answer by request, so
// that a sequence run again on the recorded answers gives what the serial
// path should have given.
class SimulatedAnswers {
 public:
  // Each answer is the simulated module's own for that command and data, computed with a null
  // context and stored under both; a repeated request overwrites, so the map keeps the last
  // answer.
  FakeModule::Responder responder() {
    return [this](std::uint8_t cmd, std::string_view data) {
      std::string text = driver::mock::mock_exchange(nullptr, cmd, data)->data;
      // mutex_ guards answers_ between this responder, called by the fake module, and replay.
      std::lock_guard lock(mutex_);
      answers_[{cmd, std::string(data)}] = text;
      return text;
    };
  }
  // An ExchangeFn whose context is a SimulatedAnswers.
  static Result<driver::DeviceReply> replay(void* context, std::uint8_t cmd,
                                            std::string_view data) {
    // A request never sent over the wire, or sent with other data, finds nothing and fails with an
    // internal error, so a replay that strays from the serial conversation cannot pass.
    auto& self = *static_cast<SimulatedAnswers*>(context);
    std::lock_guard lock(self.mutex_);
    auto found = self.answers_.find({cmd, std::string(data)});
    if (found == self.answers_.end()) return std::unexpected(DriverError::internal("not sent"));
    return driver::DeviceReply{found->second, {}, 0x20, cmd};
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::uint8_t, std::string>, std::string> answers_;
};

class OverSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real serial path is used, pointed at the fake module's terminal.
    use_config(false, module.path());
    device = device_of(module.path());
    ASSERT_NE(device, 0u);
    // The fake module keeps exactly one descriptor on its terminal, so the baseline must be 1; any
    // more after a test means the driver left the port open.
    baseline = descriptors_on(device);
    ASSERT_EQ(baseline, 1u);
  }
  // The fake module's record of protocol problems must stay empty for every test, including the
  // failure cases.
  void TearDown() override { EXPECT_EQ(module.problems(), ""); }
  // The driver holds no descriptor of the port and no lock.
  void expect_released() {
    EXPECT_EQ(descriptors_on(device), baseline) << "port left open";
    EXPECT_TRUE(device_lock_is_free());
  }

  // answers is declared first because module's initialiser takes a responder that captures
  // answers. Members are built in declaration order and destroyed in reverse, so module goes
  // before the answers it calls.
  SimulatedAnswers answers;
  FakeModule module{answers.responder()};
  dev_t device = 0;
  std::size_t baseline = 0;
};

TEST_F(OverSerial, BillIsCertifiedOnTheModule) {
  logging::ScopedCapture capture;
  const std::uint32_t bill = driver::mock::mock_bill_counter.load() + 1;
  const std::uint32_t total = driver::mock::mock_total_counter.load() + 1;
  auto reply = handle(bill_message(R"("INV-42")"));
  ASSERT_TRUE(reply && *reply);
  const std::string datetime = reply_datetime(**reply);
  ASSERT_FALSE(datetime.empty()) << **reply;
  EXPECT_EQ(**reply, expected_bill_reply(R"("INV-42")", bill, total, datetime));

  // Nine requests in this order, each with the next sequence number from 0x20, show that the bill
  // travelled over the serial path as the driver framed it.
  std::vector<std::uint8_t> commands, seqs;
  for (const auto& r : module.requests()) {
    commands.push_back(r.cmd);
    seqs.push_back(r.seq);
  }
  EXPECT_EQ(commands,
            (std::vector<std::uint8_t>{0xC1, 0xC3, 0xC0, 0x31, 0x31, 0x33, 0x35, 0x35, 0x38}));
  EXPECT_EQ(seqs,
            (std::vector<std::uint8_t>{0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28}));
  // The same sequence on the answers the module gave, without the serial path.
  auto bill_record = parse_incoming(bill_message(R"("INV-42")"));
  ASSERT_TRUE(bill_record);
  // The same certification is replayed on the recorded answers, with &answers as the exchange
  // context; equal replies show that the serial path changed nothing on the way.
  auto direct = driver::certify_invoice(&answers, &SimulatedAnswers::replay,
                                        std::get<Certify>(*bill_record).payload);
  EXPECT_EQ(**reply, bill_result_json("INV-42", direct));
  EXPECT_EQ(
      lines(capture),
      (std::vector<Line>{
          ws(Level::Info, "[wss] BILL reçu — invoiceId: INV-42"),
          ws(Level::Info, fmt::format("[wss] CERTIFIED INV-42 — DGI# KZUMOCK001/{}", bill))}));
  expect_released();
}

TEST_F(OverSerial, ModuleUnpluggedDuringTheBill) {
  // Status, client block and open invoice are answered; the line goes dead
  // with the first article.
  module.then(3, Step::answer()).then(Step::hang_up());
  logging::ScopedCapture capture;
  auto reply = handle(bill_message(R"("INV-43")"));
  ASSERT_TRUE(reply && *reply);
  // The serial failure becomes an error reply and one Error line; the port and the lock must still
  // be released.
  EXPECT_EQ(**reply, R"({"type":"BILL_RESULT","invoiceId":"INV-43","status":"error",)"
                     R"("error":"Erreur série : Port série déconnecté"})");
  EXPECT_EQ(lines(capture),
            (std::vector<Line>{
                ws(Level::Info, "[wss] BILL reçu — invoiceId: INV-43"),
                ws(Level::Error,
                   "[wss] Erreur certification INV-43 : Erreur série : Port série déconnecté")}));
  ASSERT_EQ(module.requests().size(), 4u);
  EXPECT_EQ(module.requests()[3].cmd, 0x31);
  expect_released();
}

TEST_F(OverSerial, StatusJobGivesTheModulesStatus) {
  auto read = &driver::read_status;
  // run_module_job runs the read on the real port; its result must equal the same read over the
  // recorded answers.
  auto result = run_one(driver::run_module_job(read));
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().text();
  EXPECT_EQ(**result, *driver::read_status(&answers, &SimulatedAnswers::replay));
  EXPECT_EQ((*result)->mid, "XX01000001-1");
  expect_released();
}

TEST_F(OverSerial, InformationJobGivesTheModulesInformation) {
  auto read = &driver::read_device_info;
  auto result = run_one(driver::run_module_job(read));
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().text();
  EXPECT_EQ(**result, *driver::read_device_info(&answers, &SimulatedAnswers::replay));
  EXPECT_EQ((*result)->company_name, "SOCIÉTÉ DE TEST SARL");
  EXPECT_EQ(module.requests().size(), 7u);  // status, counters, five header lines
  expect_released();
}

// Every way a job over the serial path fails: the error comes back, the port
// is closed and the lock released.
struct JobFailureCase {
  const char* name;
  bool information;  // read_device_info, else read_status
  std::vector<Step> steps;
  // Set to switch the configuration to the absent path after SetUp, so the fixture's checks still
  // hold and the open fails.
  bool unopenable = false;
  // Defaults to a NAK failure, so the NAK cases leave it out.
  DriverError expected = DriverError::nak();
  std::string text_prefix{};  // checked instead of `expected` when set
  friend void PrintTo(const JobFailureCase& c, std::ostream* os) { *os << c.name; }
};

Step bad_bcc() {
  // A step with a wrong BCC; every other member keeps its default.
  Step step;
  step.bcc = e_tarvo_test::BccForm::Bad;
  return step;
}

class JobFailure : public OverSerial, public ::testing::WithParamInterface<JobFailureCase> {};
TEST_P(JobFailure, IsDeliveredAndReleasesThePort) {
  const auto& c = GetParam();
  // Steps are queued before the job runs, each one answering the next request in turn.
  for (const auto& step : c.steps) module.then(step);
  if (c.unopenable) use_config(false, ABSENT);
  // Both branches reduce the job's result to a Result<string>, so the checks below serve either
  // read; the initial value is always overwritten.
  Result<std::string> outcome = "no job";
  if (c.information) {
    auto read = &driver::read_device_info;
    auto r = run_one(driver::run_module_job(read));
    ASSERT_TRUE(r);
    outcome = r->has_value() ? Result<std::string>("success")
                             : Result<std::string>(std::unexpected(r->error()));
  } else {
    auto read = &driver::read_status;
    auto r = run_one(driver::run_module_job(read));
    ASSERT_TRUE(r);
    outcome = r->has_value() ? Result<std::string>("success")
                             : Result<std::string>(std::unexpected(r->error()));
  }
  ASSERT_FALSE(outcome) << *outcome;
  if (c.text_prefix.empty()) {
    EXPECT_EQ(outcome.error(), c.expected);
  } else {
    EXPECT_EQ(outcome.error().kind(), c.expected.kind());
    EXPECT_TRUE(outcome.error().text().starts_with(c.text_prefix)) << outcome.error().text();
  }
  // A port that does not open must stop the job before any request is written.
  if (c.unopenable) {
    EXPECT_TRUE(module.requests().empty());
  }
  expect_released();
}
// Four NAKs on one request end the job with nak(); in the information read, the four answers
// before them cover the status, the counters and two header lines. A hang-up, whether first or
// after two answers, gives the disconnect error. A bad checksum is matched by kind and text prefix
// only.
INSTANTIATE_TEST_SUITE_P(
    Failures, JobFailure,
    ::testing::Values(
        JobFailureCase{"FourNaks", false, {Step::nak(), Step::nak(), Step::nak(), Step::nak()}},
        JobFailureCase{"NaksOnTheThirdHeaderLine",
                       true,
                       {Step::answer(), Step::answer(), Step::answer(), Step::answer(), Step::nak(),
                        Step::nak(), Step::nak(), Step::nak()}},
        JobFailureCase{"HangUp",
                       false,
                       {Step::hang_up()},
                       false,
                       DriverError::serial("Port série déconnecté")},
        JobFailureCase{"HangUpDuringInformation",
                       true,
                       {Step::answer(), Step::answer(), Step::hang_up()},
                       false,
                       DriverError::serial("Port série déconnecté")},
        JobFailureCase{"BadChecksum",
                       false,
                       {bad_bcc()},
                       false,
                       DriverError::serial(""),
                       "Erreur série : BCC invalide"},
        JobFailureCase{"PortThatCannotBeOpened",
                       true,
                       {},
                       true,
                       DriverError::device_not_connected("Impossible d'ouvrir " + ABSENT +
                                                         " : No such file or directory")}),
    case_name);

}  // namespace
}  // namespace e_tarvo_driver::ws_client
