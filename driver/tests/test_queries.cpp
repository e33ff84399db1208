// Status, counters and header-line reads of the QPA module against a scripted
// module: element mapping, blanks, short answers and errors.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "driver/queries.hpp"
#include "script_exchange.hpp"

namespace e_tarvo_driver::driver {
namespace {

using scripted::Script;
using scripted::Sent;

// "v0,v1,...,v{n-1}".
std::string numbered_elements(int n) {
  // For example, n = 3 gives "v0,v1,v2" and n = 0 gives "", so every element's text names its own
  // index.
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ",v" : "v") + std::to_string(i);
  return out;
}

// One answer to the status command, with the value expected for each named field; PrintTo makes
// gtest show the case name instead of a byte dump.
struct StatusCase {
  const char* name;
  std::string answer;
  std::map<std::string, std::string> fields;  // fields not listed are empty
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class ReadStatus : public ::testing::TestWithParam<StatusCase> {};

// Checks that exactly one status command is sent, with an empty argument. Then every field that
// for_each_field reports is compared with the case's map, so an unexpected non-empty field also
// fails.
TEST_P(ReadStatus, FillsTheFieldsFromTheirElements) {
  Script script;
  script.answer(CMD_STATUS, GetParam().answer);
  auto status = read_status(script.context(), &Script::exchange);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(script.sent(), (std::vector<Sent>{{CMD_STATUS, ""}}));
  for_each_field(*status, [&](std::string_view name, const std::string& value) {
    auto it = GetParam().fields.find(std::string(name));
    EXPECT_EQ(value, it == GetParam().fields.end() ? "" : it->second) << name;
  });
}

// Elements 0..5 go to the ids and counters, 11..26 to tax_a..tax_p (letter 'a' + i at element 11 +
// i), and 27..30 to psvb_a..psvb_d. For example, tax_p is 'a' + 15, read from v26.
std::map<std::string, std::string> all_elements() {
  std::map<std::string, std::string> f = {{"mid", "v0"},
                                          {"ifu", "v1"},
                                          {"datetime", "v2"},
                                          {"counter", "v3"},
                                          {"sell_bill_counter", "v4"},
                                          {"settlement_bill_counter", "v5"},
                                          {"psvb_a", "v27"},
                                          {"psvb_b", "v28"},
                                          {"psvb_c", "v29"},
                                          {"psvb_d", "v30"}};
  // Sixteen tax letters, from 'a' (v11) up to 'p' (v26).
  for (int i = 0; i < 16; ++i) {
    f[std::string("tax_") + char('a' + i)] = "v" + std::to_string(11 + i);
  }
  return f;
}

// ThirteenElements stops after element 12, so only the fields up to tax_b are filled. In
// BlanksKept, ten commas follow "\t123 " and make elements 2..10 empty, so "18.00" lands in
// element 11 (tax_a). Blanks and tabs are kept.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadStatus,
    ::testing::Values(
        // Elements 6..10 and 31 on are skipped.
        StatusCase{"AllElements", numbered_elements(33), all_elements()},
        StatusCase{"ThirteenElements",
                   numbered_elements(13),
                   {{"mid", "v0"},
                    {"ifu", "v1"},
                    {"datetime", "v2"},
                    {"counter", "v3"},
                    {"sell_bill_counter", "v4"},
                    {"settlement_bill_counter", "v5"},
                    {"tax_a", "v11"},
                    {"tax_b", "v12"}}},
        StatusCase{"Empty", "", {}}, StatusCase{"OnlyCommas", ",,,,,", {}},
        StatusCase{
            "BlanksKept",
            " XX01 ,\t123 ,,,,,,,,,,18.00, 18.00 ",
            {{"mid", " XX01 "}, {"ifu", "\t123 "}, {"tax_a", "18.00"}, {"tax_b", " 18.00 "}}},
        // A refusal is not looked for: it is cut like any other answer.
        StatusCase{"RefusalCutLikeAnyAnswer", "E:occupé,x", {{"mid", "E:occupé"}, {"ifu", "x"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The exchange's own error value comes back as the result, not a wrapped or rewritten one.
TEST(ReadStatusError, IsReturnedUnchanged) {
  Script script;
  script.fail_at(0, DriverError::timeout());
  auto status = read_status(script.context(), &Script::exchange);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), DriverError::timeout());
}

// Only the single letters 'A'..'P' give a pointer, and it points to that field in the struct
// itself. Lower case, 'Q' and beyond, '@' (just before 'A'), two letters, padding and the empty
// string all give nullptr.
TEST(TaxRateOf, TakesExactlyOneUpperCaseLetterFromAToP) {
  ModuleStatus s;
  s.tax_a = "0.00";
  s.tax_b = "18.00";
  s.tax_p = "5.50";
  ASSERT_NE(tax_rate_of(s, "A"), nullptr);
  EXPECT_EQ(tax_rate_of(s, "A"), &s.tax_a);
  EXPECT_EQ(tax_rate_of(s, "B"), &s.tax_b);
  EXPECT_EQ(tax_rate_of(s, "P"), &s.tax_p);
  for (const char* other : {"", "a", "b", "Q", "Z", "AB", "B ", " B", "@"}) {
    EXPECT_EQ(tax_rate_of(s, other), nullptr) << '"' << other << '"';
  }
}

// Status gives two elements, and counters gives four elements with blanks around the first two.
// The five header-line answers are handed out in turn to successive header-line requests, mixing
// tabs, no-break spaces and an empty line.
Script info_script() {
  Script script;
  script.answer(CMD_STATUS, "XX01000001-1,IFU42")
      .answer(CMD_COUNTERS, " 5 , 0 ,20240101,none")
      .then(CMD_HEADER_LINE,
            {"  Société Tarvo \t", "\u00a0Rue 12\u00a0", "", "  +226 70 ", "a@b.c"});
  return script;
}

// The call order is fixed: status, then counters, then header lines with selectors "I0" to "I4".
// These fill company_name, address_line1, address_line2, phone and email in that order.
TEST(ReadDeviceInfo, ReadsStatusCountersAndFiveHeaderLines) {
  Script script = info_script();
  auto info = read_device_info(script.context(), &Script::exchange);
  ASSERT_TRUE(info.has_value()) << info.error().text();

  EXPECT_EQ(script.sent(), (std::vector<Sent>{{CMD_STATUS, ""},
                                              {CMD_COUNTERS, ""},
                                              {CMD_HEADER_LINE, "I0"},
                                              {CMD_HEADER_LINE, "I1"},
                                              {CMD_HEADER_LINE, "I2"},
                                              {CMD_HEADER_LINE, "I3"},
                                              {CMD_HEADER_LINE, "I4"}}));
  // Only elements 0 and 1 of the status answer are present, so the other status fields stay empty.
  EXPECT_EQ(info->status.mid, "XX01000001-1");
  EXPECT_EQ(info->status.ifu, "IFU42");
  // Counters keep their blanks; header lines lose theirs.
  EXPECT_EQ(info->sent_count, " 5 ");
  EXPECT_EQ(info->pending_count, " 0 ");
  EXPECT_EQ(info->last_sync_date, "20240101");
  EXPECT_EQ(info->last_error, "none");
  // Header trimming removes tabs, spaces and the no-break spaces around "Rue 12".
  EXPECT_EQ(info->company_name, "Société Tarvo");
  EXPECT_EQ(info->address_line1, "Rue 12");
  EXPECT_EQ(info->address_line2, "");
  EXPECT_EQ(info->phone, "+226 70");
  EXPECT_EQ(info->email, "a@b.c");
}

// The second counters answer replaces the one from info_script. Its two elements fill sent and
// pending, and the missing elements leave the last two fields empty rather than failing.
TEST(ReadDeviceInfo, TwoCounterElementsLeaveTheOthersEmpty) {
  Script script = info_script();
  script.answer(CMD_COUNTERS, "5,0");
  auto info = read_device_info(script.context(), &Script::exchange);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->sent_count, "5");
  EXPECT_EQ(info->pending_count, "0");
  EXPECT_EQ(info->last_sync_date, "");
  EXPECT_EQ(info->last_error, "");
}

struct FailCase {
  const char* name;
  std::size_t call;
  friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
};

class ReadDeviceInfoFailure : public ::testing::TestWithParam<FailCase> {};

// sent() has call + 1 entries, so the failing exchange is still recorded as sent, but nothing
// after it is.
TEST_P(ReadDeviceInfoFailure, StopsAtTheFirstErrorAndReturnsIt) {
  Script script = info_script();
  const auto error = DriverError::serial("Broken pipe");
  script.fail_at(GetParam().call, error);
  auto info = read_device_info(script.context(), &Script::exchange);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), error);
  EXPECT_EQ(script.sent().size(), GetParam().call + 1) << "nothing is sent after the failure";
}

INSTANTIATE_TEST_SUITE_P(Steps, ReadDeviceInfoFailure,
                         ::testing::Values(FailCase{"Status", 0}, FailCase{"Counters", 1},
                                           FailCase{"FirstHeaderLine", 2},
                                           FailCase{"ThirdHeaderLine", 4},
                                           FailCase{"LastHeaderLine", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// Leading tab and space and the trailing "\r\n" are all stripped, while inner spaces stay.
TEST(ReadHeaderLine, SendsTheSelectorAndTrimsTheAnswer) {
  Script script;
  script.answer(CMD_HEADER_LINE, "\t Ouaga 2000 \r\n");
  auto line = read_header_line(script.context(), &Script::exchange, "I3");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "Ouaga 2000");
  EXPECT_EQ(script.sent(), (std::vector<Sent>{{CMD_HEADER_LINE, "I3"}}));
}

}  // namespace
}  // namespace e_tarvo_driver::driver
