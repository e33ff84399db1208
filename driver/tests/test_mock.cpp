// The simulated module: its answer to every command, the invoice counters, the
// unknown-command warning and the pause before every answer.
#include <cstdlib>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include "driver/commands/invoice.hpp"
#include "driver/mock.hpp"
#include "driver/queries.hpp"
#include "logging.hpp"
#include "test_env.hpp"
#include "text.hpp"

namespace e_tarvo_driver::driver::mock {
namespace {

using namespace std::chrono_literals;

// One call, checking what every answer shares: at least the reply delay, the
// command byte echoed, SEQ 0x20 and six zero status bytes.
DeviceReply ask(std::uint8_t command, std::string_view data) {
  // The clock starts before the call, so the measured time covers the whole exchange, including
  // the simulated pause that the 10 ms floor below checks for every command.
  const auto start = std::chrono::steady_clock::now();
  // A null first argument is passed, so the simulated module answers without any port. Every test
  // in this file goes through this helper and therefore repeats the shared reply checks.
  auto reply = mock_exchange(nullptr, command, data);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 10ms) << "command 0x" << std::hex << int(command);
  EXPECT_TRUE(reply.has_value());
  // After a failed expectation an empty reply is returned, so the caller's own check fails on
  // empty data instead of reading an absent value.
  if (!reply) return {};
  EXPECT_EQ(reply->cmd, command);
  EXPECT_EQ(reply->seq, 0x20);
  // Comparing with a value-initialised array checks all six status bytes against zero in one
  // assertion.
  EXPECT_EQ(reply->status, (std::array<std::uint8_t, 6>{}));
  return *reply;
}

// The counters are shared atomics that the simulated module reads and bumps, so every counter test
// sets both first rather than relying on values left by an earlier test.
void set_counters(std::uint32_t bill, std::uint32_t total) {
  mock_bill_counter.store(bill);
  mock_total_counter.store(total);
}

// --- fixed answers -------------------------------------------------------------

struct AnswerCase {
  const char* name;
  std::uint8_t command;
  std::string data;
  std::string answer;
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

// Builds "4072.00" followed by thirty-four ",0" fields, thirty-five fields in all.
std::string subtotal_answer() {
  std::string out = "4072.00";
  for (int i = 0; i < 34; ++i) out += ",0";
  return out;
}

class FixedAnswer : public ::testing::TestWithParam<AnswerCase> {};
TEST_P(FixedAnswer, Answers) {
  const auto& c = GetParam();
  // The capture holds log output only for the life of this case, so the empty check below shows
  // that a known command logs no warning.
  logging::ScopedCapture capture;
  EXPECT_EQ(ask(c.command, c.data).data, c.answer);
  EXPECT_TRUE(capture.messages(Level::Warn).empty());
}
// Each case's name becomes the test name through the last lambda. The header cases show that the
// selector is trimmed of blanks and tabs ("  I2 \t") but is case-sensitive: "i0" answers empty. An
// unknown or empty selector answers empty, and the fixture's check shows it logs no warning.
INSTANTIATE_TEST_SUITE_P(
    Commands, FixedAnswer,
    ::testing::Values(AnswerCase{"HeaderCompany", CMD_HEADER_LINE, "I0", "SOCIÉTÉ DE TEST SARL"},
                      AnswerCase{"HeaderAddress1", CMD_HEADER_LINE, "I1", "1 RUE DU DÉVELOPPEUR"},
                      AnswerCase{"HeaderAddress2WithBlanks", CMD_HEADER_LINE, "  I2 \t",
                                 "QUARTIER DIGITAL"},
                      AnswerCase{"HeaderPhone", CMD_HEADER_LINE, "I3", "+000 00 00 00 00"},
                      AnswerCase{"HeaderUnknownSelector", CMD_HEADER_LINE, "I5", ""},
                      AnswerCase{"HeaderLowerCaseSelector", CMD_HEADER_LINE, "i0", ""},
                      AnswerCase{"HeaderEmpty", CMD_HEADER_LINE, "", ""},
                      AnswerCase{"Subtotal", CMD_SUBTOTAL, "", subtotal_answer()},
                      AnswerCase{"SubtotalIgnoresData", CMD_SUBTOTAL, "99.00", subtotal_answer()},
                      AnswerCase{"Payment", CMD_PAYMENT, "V100.00", "R0"},
                      AnswerCase{"ExtraLine", CMD_EXTRA_LINE, "L1,texte", "R"},
                      AnswerCase{"ClientInfo", CMD_CLIENT_INFO, "", "R"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderLine, EmailIsASixteenCharacterAddress) {
  // Only the length and shape of the e-mail line are checked, so its text may change as long as it
  // stays sixteen characters and fits the pattern.
  const auto email = ask(CMD_HEADER_LINE, "I4").data;
  EXPECT_EQ(email.size(), 16u) << email;
  EXPECT_TRUE(std::regex_match(email, std::regex(R"([a-z0-9.-]+@[a-z0-9-]+(\.[a-z0-9-]+)+)")))
      << email;
}

// --- article lines -----------------------------------------------------------------

struct ArticleCase {
  const char* name;
  std::string data;
  std::string amount;
  friend void PrintTo(const ArticleCase& c, std::ostream* os) { *os << c.name; }
};

class ArticleAmount : public ::testing::TestWithParam<ArticleCase> {};
TEST_P(ArticleAmount, EchoesTheLineTotal) {
  const auto& c = GetParam();
  // The reply repeats the line total twice, then two zero fields; "1180.00" gives
  // "1180.00,1180.00,0,0".
  EXPECT_EQ(ask(CMD_ADD_ARTICLE, c.data).data, c.amount + "," + c.amount + ",0,0");
}
// The total is read after the first '%' and stops at the next tab or '%' ("a%5%7" gives 5.00). A
// leading blank or letters make it 0.00. The value is rounded from its binary form: 2.675 is
// stored just below, so it gives 2.67, while the exact tie 0.125 goes to even, 0.12.
INSTANTIATE_TEST_SUITE_P(
    Lines, ArticleAmount,
    ::testing::Values(ArticleCase{"ArticleLine", "Pain\tB\t590.00*2\t18.00%1180.00\tx", "1180.00"},
                      ArticleCase{"NoPercent", "Pain\tB\t590.00*2", "0.00"},
                      ArticleCase{"EndsAfterPercent", "18.00%1180.5", "1180.50"},
                      ArticleCase{"StopsAtNextPercent", "a%5%7", "5.00"},
                      ArticleCase{"NothingAfterPercent", "18.00%", "0.00"},
                      ArticleCase{"NotANumber", "18.00%abc\t", "0.00"},
                      ArticleCase{"NotTrimmed", "18.00% 12\t", "0.00"},
                      ArticleCase{"Negative", "%-3.5\t", "-3.50"},
                      ArticleCase{"RoundsTheExactValue", "%2.675\t", "2.67"},
                      ArticleCase{"TieGoesToEven", "%0.125\t", "0.12"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- counters ----------------------------------------------------------------------

TEST(InvoiceCounters, OpeningCountsAndClosingReportsThem) {
  // Both counters start at zero, so the first close can be compared with known numbers.
  set_counters(0, 0);
  const std::regex close_form(
      R"((\d+),(\d+),FV,(\d{14}),XX01000001-1,0000000000001,(MOCKSIG\d+),(KZUMOCK001/\d+))");
  std::smatch m;

  // Closing before any opening reports the counters as they stand, both zero, with the signature
  // digits padded to six places.
  auto closed = ask(CMD_CLOSE_INVOICE, "").data;
  ASSERT_TRUE(std::regex_match(closed, m, close_form)) << closed;
  EXPECT_EQ(m[1], "0");
  EXPECT_EQ(m[2], "0");
  EXPECT_EQ(m[4], "MOCKSIG000000");
  EXPECT_EQ(m[5], "KZUMOCK001/0");

  // Opening bumps both counters before replying, so the reply carries the new values 1,1 and the
  // next close reports 1 and MOCKSIG000001.
  EXPECT_EQ(ask(CMD_OPEN_INVOICE, "").data, "1,1,,,,,, ");
  closed = ask(CMD_CLOSE_INVOICE, "").data;
  ASSERT_TRUE(std::regex_match(closed, m, close_form)) << closed;
  EXPECT_EQ(m[1], "1");
  EXPECT_EQ(m[2], "1");
  EXPECT_EQ(m[4], "MOCKSIG000001");
  EXPECT_EQ(m[5], "KZUMOCK001/1");

  // The data "1,2" does not set the counters; the reply counts on from the stored values to 2 and
  // 2.
  EXPECT_EQ(ask(CMD_OPEN_INVOICE, "1,2").data, "2,2,,,,,, ");
  // Two openings and two closings moved the bill counter 0 → 1 → 2, so only openings move it.
  EXPECT_EQ(mock_bill_counter.load(), 2u) << "closing does not count";
}

TEST(InvoiceCounters, SignatureKeepsEveryDigit) {
  // Starting at 1234566, the opening brings both counters to 1234567, seven digits. These must
  // appear whole rather than cut to the six-place padding.
  set_counters(1234566, 1234566);
  ask(CMD_OPEN_INVOICE, "");
  auto closed = ask(CMD_CLOSE_INVOICE, "").data;
  // The close answer splits into eight fields, with the signature at index 6 and the
  // slash-suffixed number at index 7.
  auto fields = text::split(closed, ',');
  ASSERT_EQ(fields.size(), 8u) << closed;
  EXPECT_EQ(fields[6], "MOCKSIG1234567");
  EXPECT_EQ(fields[7], "KZUMOCK001/1234567");
}

TEST(InvoiceCounters, EachCounterWrapsOnItsOwn) {
  // The bill counter at the 32-bit maximum wraps to 0, while the total starts at 41 and only
  // reaches 42, so each counter is incremented on its own.
  set_counters(0xFFFFFFFFu, 41);
  EXPECT_EQ(ask(CMD_OPEN_INVOICE, "").data, "0,42,,,,,, ");
}

TEST(InvoiceCounters, CountersAnswerGivesTheTotal) {
  set_counters(7, 9);
  auto answer = ask(CMD_COUNTERS, "").data;
  // With bill 7 and total 9, the answer carries only the total, then a zero and a fourteen-digit
  // timestamp.
  EXPECT_TRUE(std::regex_match(answer, std::regex(R"(9,0,\d{14})"))) << answer;
}

// --- status ----------------------------------------------------------------------

TEST(StatusAnswer, HasThirtyOneFieldsByPosition) {
  // The distinct values 3 and 5 show the positions: the total goes at index 3 and the bill counter
  // at index 4.
  set_counters(3, 5);
  const auto answer = ask(CMD_STATUS, "").data;
  const auto fields = text::split(answer, ',');
  ASSERT_EQ(fields.size(), 31u) << answer;
  const std::regex timestamp(R"(\d{14})");
  EXPECT_EQ(fields[0], "XX01000001-1");
  EXPECT_EQ(fields[1], "0000000000001");
  EXPECT_TRUE(std::regex_match(std::string(fields[2]), timestamp)) << fields[2];
  EXPECT_EQ(fields[3], "5");
  EXPECT_EQ(fields[4], "3");
  EXPECT_EQ(fields[5], "0");
  EXPECT_TRUE(std::regex_match(std::string(fields[6]), timestamp)) << fields[6];
  EXPECT_EQ(fields[7], "FV");
  EXPECT_EQ(fields[8], "MOCKSIG000000");
  EXPECT_EQ(fields[9], "MOCK/0000");
  EXPECT_EQ(fields[10], "0.00");
  EXPECT_EQ(fields[11], "0.00");
  EXPECT_EQ(fields[12], "18.00");
  EXPECT_EQ(fields[13], "10.00");
  // Indices 14 to 26 are thirteen amount fields and 27 to 30 are four integer fields; with the
  // fourteen fields above that makes thirty-one.
  for (int i = 14; i <= 26; ++i) EXPECT_EQ(fields[i], "0.00") << "position " << i;
  for (int i = 27; i <= 30; ++i) EXPECT_EQ(fields[i], "0") << "position " << i;
}

// --- unknown commands ----------------------------------------------------------------

TEST(UnknownCommand, WarnsAndAnswersEmpty) {
  // Each code gets its own capture, so the single-event check counts only the log of that call.
  for (std::uint8_t command : {std::uint8_t{0x99}, std::uint8_t{0x0A}}) {
    logging::ScopedCapture capture;
    EXPECT_EQ(ask(command, "anything").data, "");
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::Warn);
    EXPECT_EQ(events[0].target, "e_tarvo_driver::driver::mock");
    // The code is printed as two upper-case hex digits, so 0x0A appears as "0x0A" and 0x99 as
    // "0x99".
    EXPECT_EQ(events[0].message, fmt::format("[mock] Commande inconnue : 0x{:02X}", command));
  }
}

// --- local time ----------------------------------------------------------------------

TEST(MockTimestamp, IsLocalTime) {
  // Both strings are declared outside the block so they outlive the environment change made inside
  // it.
  std::string stamp, expected;
  {
    e_tarvo_test::ScopedEnv env;
    // The tzset call after the change makes the C library reread TZ; without it the previous zone
    // could stay in use.
    env.set("TZ", "XYZ-14");  // fourteen hours ahead of UTC
    ::tzset();
    // The expected text comes from the second read before the call. If the clock ticks during the
    // call, the two could differ by one second, so that round is dropped, up to five times.
    for (int tries = 0; tries < 5; ++tries) {
      const std::time_t before = std::time(nullptr);
      stamp = mock_timestamp();
      if (std::time(nullptr) != before) continue;  // crossed a second: try again
      // Adding fourteen hours and formatting with gmtime builds the expected local time without
      // using the library's own local conversion.
      const std::time_t ahead = before + 14 * 3600;
      std::tm utc{};
      ::gmtime_r(&ahead, &utc);
      char buffer[32];
      // strftime returns the number of characters written, so assign takes exactly the formatted
      // fourteen characters.
      expected.assign(buffer, std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &utc));
      break;
    }
  }
  ::tzset();
  // If all five tries crossed a second, expected stays empty and the comparison below fails.
  EXPECT_EQ(stamp.size(), 14u);
  EXPECT_EQ(stamp, expected);
}

}  // namespace
}  // namespace e_tarvo_driver::driver::mock
