// Log subscriber: the line format with and without colour, the level filter,
// the set-up from E_TARVO_LOG and NO_COLOR, and whole lines under many threads.
// The set-up is fixed once per process, so it is exercised in forked children.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "logging.hpp"
#include "test_env.hpp"

namespace e_tarvo_driver {
namespace {

using namespace std::chrono;

// 2024-03-05T07:08:09.000012Z
const system_clock::time_point FIXED_TIME =
    sys_days{year{2024} / March / 5} + hours{7} + minutes{8} + seconds{9} + microseconds{12};

// Splits captured output at each '\n' with the newline removed; a final '\n' adds no empty entry
// and empty output gives no lines.
std::vector<std::string> lines_of(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- Line format -----------------------------------------------------------

struct FormatCase {
  const char* name;
  Level level;
  std::string target;
  std::string message;
  // Event fields, printed after the message as key=value in this order.
  std::vector<LogField> fields;
  // Enclosing spans, outermost first; each is rendered before the target.
  std::vector<LogSpan> spans;
  // Whether the line carries ANSI escape codes.
  bool colour;
  std::string expected;
  friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
};

class FormatLineTest : public ::testing::TestWithParam<FormatCase> {};

// format_line takes spans by pointer, so pointers to the case's own spans are collected; they live
// in the parameter for the whole call.
TEST_P(FormatLineTest, ExactLine) {
  const auto& c = GetParam();
  std::vector<const LogSpan*> spans;
  for (const auto& s : c.spans) spans.push_back(&s);
  EXPECT_EQ(
      logging::format_line(FIXED_TIME, c.level, c.target, c.message, c.fields, spans, c.colour),
      c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Plain, FormatLineTest,
    ::testing::Values(
        FormatCase{"Info",
                   Level::Info,
                   "e_tarvo_driver",
                   "[init] ok",
                   {},
                   {},
                   false,
                   "2024-03-05T07:08:09.000012Z  INFO e_tarvo_driver: [init] ok\n"},
        FormatCase{"Trace",
                   Level::Trace,
                   "e_tarvo",
                   "t",
                   {},
                   {},
                   false,
                   "2024-03-05T07:08:09.000012Z TRACE e_tarvo: t\n"},
        FormatCase{"Debug",
                   Level::Debug,
                   "e_tarvo",
                   "d",
                   {},
                   {},
                   false,
                   "2024-03-05T07:08:09.000012Z DEBUG e_tarvo: d\n"},
        FormatCase{"Warn",
                   Level::Warn,
                   "e_tarvo_driver::ws_client",
                   "[wss] perdu",
                   {},
                   {},
                   false,
                   "2024-03-05T07:08:09.000012Z  WARN e_tarvo_driver::ws_client: [wss] perdu\n"},
        FormatCase{"Error",
                   Level::Error,
                   "e_tarvo",
                   "échec",
                   {},
                   {},
                   false,
                   "2024-03-05T07:08:09.000012Z ERROR e_tarvo: échec\n"},
        FormatCase{"Fields",
                   Level::Info,
                   "e_tarvo_driver::server",
                   "finished",
                   {{"status", "200"}, {"latency", "3 ms"}},
                   {},
                   false,
                   "2024-03-05T07:08:09.000012Z  INFO e_tarvo_driver::server: finished status=200 "
                   "latency=3 ms\n"},
        FormatCase{"Spans",
                   Level::Error,
                   "e_tarvo_driver::server",
                   "failed",
                   {},
                   {{Level::Info,
                     "e_tarvo_driver::server",
                     "request",
                     {{"method", "GET"}, {"uri", "/info"}}},
                    {Level::Info, "e_tarvo_driver::server", "step", {}}},
                   false,
                   "2024-03-05T07:08:09.000012Z ERROR request{method=GET uri=/info}:step: "
                   "e_tarvo_driver::server: failed\n"},
        FormatCase{"ControlCharactersEscaped",
                   Level::Info,
                   "e_tarvo",
                   "a\nb\r\x1b[31mc\x7f\td\xC2\x9B",
                   {{"k", "x\ny"}},
                   {},
                   false,
                   "2024-03-05T07:08:09.000012Z  INFO e_tarvo: a\\nb\\r\\x1b[31mc\\x7f\td\\u{9b} "
                   "k=x\\ny\n"},
        // Escaped text doubles its "\": a written-out escape and the control
        // character it names stay apart; text without control characters is kept.
        FormatCase{"BackslashDoubledWhenEscaped",
                   Level::Info,
                   "e_tarvo",
                   "A\\x01\n",
                   {{"k", "\\\x01"}},
                   {},
                   false,
                   "2024-03-05T07:08:09.000012Z  INFO e_tarvo: A\\\\x01\\n k=\\\\\\x01\n"},
        FormatCase{"ControlCharacterBesideBackslashText",
                   Level::Info,
                   "e_tarvo",
                   "A\x01\n",
                   {},
                   {},
                   false,
                   "2024-03-05T07:08:09.000012Z  INFO e_tarvo: A\\x01\\n\n"},
        FormatCase{"BackslashKeptWithoutControlCharacters",
                   Level::Info,
                   "e_tarvo",
                   "C:\\dir\\x01",
                   {},
                   {},
                   false,
                   "2024-03-05T07:08:09.000012Z  INFO e_tarvo: C:\\dir\\x01\n"},
        FormatCase{"InvalidBytesReplaced",
                   Level::Info,
                   "e_tarvo",
                   "a\xFF",
                   {},
                   {},
                   false,
                   "2024-03-05T07:08:09.000012Z  INFO e_tarvo: a\xEF\xBF\xBD\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Colour layout: the stamp and "target:" are dim (ESC[2m), the level is coloured per level with
// its padding space inside the colour (TRACE 35, DEBUG 34, INFO 32, WARN 33, ERROR 31), field keys
// are italic (ESC[3m) both in spans and after the message, and each styled part ends with the
// reset ESC[0m.
INSTANTIATE_TEST_SUITE_P(
    Colour, FormatLineTest,
    ::testing::Values(FormatCase{"Trace",
                                 Level::Trace,
                                 "e_tarvo",
                                 "m",
                                 {},
                                 {},
                                 true,
                                 "\x1b[2m2024-03-05T07:08:09.000012Z\x1b[0m \x1b[35mTRACE\x1b[0m "
                                 "\x1b[2me_tarvo:\x1b[0m m\n"},
                      FormatCase{"Debug",
                                 Level::Debug,
                                 "e_tarvo",
                                 "m",
                                 {},
                                 {},
                                 true,
                                 "\x1b[2m2024-03-05T07:08:09.000012Z\x1b[0m \x1b[34mDEBUG\x1b[0m "
                                 "\x1b[2me_tarvo:\x1b[0m m\n"},
                      FormatCase{"Info",
                                 Level::Info,
                                 "e_tarvo",
                                 "m",
                                 {},
                                 {},
                                 true,
                                 "\x1b[2m2024-03-05T07:08:09.000012Z\x1b[0m \x1b[32m INFO\x1b[0m "
                                 "\x1b[2me_tarvo:\x1b[0m m\n"},
                      FormatCase{"Warn",
                                 Level::Warn,
                                 "e_tarvo",
                                 "m",
                                 {},
                                 {},
                                 true,
                                 "\x1b[2m2024-03-05T07:08:09.000012Z\x1b[0m \x1b[33m WARN\x1b[0m "
                                 "\x1b[2me_tarvo:\x1b[0m m\n"},
                      FormatCase{
                          "ErrorWithFieldsAndSpan",
                          Level::Error,
                          "e_tarvo_driver::server",
                          "m",
                          {{"status", "500"}},
                          {{Level::Info, "e_tarvo_driver::server", "request", {{"uri", "/"}}}},
                          true,
                          "\x1b[2m2024-03-05T07:08:09.000012Z\x1b[0m \x1b[31mERROR\x1b[0m "
                          "request{\x1b[3muri\x1b[0m=/}: \x1b[2me_tarvo_driver::server:\x1b[0m m "
                          "\x1b[3mstatus\x1b[0m=500\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each field is zero-padded to its width, and time below a microsecond is cut, not rounded:
// 59.999999999 s prints as 59.999999 instead of rolling into the next minute.
TEST(FormatLine, TimeFieldsZeroPadded) {
  auto early = sys_days{year{2001} / February / 3} + hours{4} + minutes{5} + seconds{6};
  EXPECT_EQ(logging::format_line(early, Level::Info, "t", "m", {}, {}, false),
            "2001-02-03T04:05:06.000000Z  INFO t: m\n");
  auto late = sys_days{year{2023} / December / 31} + hours{23} + minutes{59} + seconds{59} +
              microseconds{999999} + nanoseconds{999};
  EXPECT_EQ(logging::format_line(late, Level::Info, "t", "m", {}, {}, false),
            "2023-12-31T23:59:59.999999Z  INFO t: m\n");
}

// ---- Level filter ----------------------------------------------------------

struct FilterCase {
  const char* name;
  std::string directives;
  Level level;
  std::string target;
  // Whether an event of this level and target passes the parsed directives.
  bool enabled;
  friend void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, Enabled) {
  const auto& c = GetParam();
  // parse gives an empty result for an unparsable directive string; ASSERT_TRUE stops the test
  // before it is used.
  auto filter = LogFilter::parse(c.directives);
  ASSERT_TRUE(filter) << c.directives;
  EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled);
}

// A bare level, in any letter case, sets the level for targets no directive names. target=level
// applies to that target and those below it after "::", but not to a longer or shorter name. A
// target alone enables every level for it and leaves others off. The longest matching target wins
// whatever the order, "off" disables, blanks around directives and '=' are ignored, and an empty
// or separators-only string enables nothing, with no fallback level.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTest,
    ::testing::Values(
        FilterCase{"InfoTakesInfo", "info", Level::Info, "e_tarvo", true},
        FilterCase{"InfoTakesError", "info", Level::Error, "e_tarvo_driver::server", true},
        FilterCase{"InfoDropsDebug", "info", Level::Debug, "e_tarvo", false},
        FilterCase{"DebugDropsTrace", "debug", Level::Trace, "e_tarvo", false},
        FilterCase{"TraceTakesTrace", "trace", Level::Trace, "e_tarvo", true},
        FilterCase{"WarnDropsInfo", "warn", Level::Info, "e_tarvo", false},
        FilterCase{"LevelCaseIgnored", "WARN", Level::Warn, "e_tarvo", true},
        FilterCase{"OffDropsError", "off", Level::Error, "e_tarvo", false},
        FilterCase{"TargetItself", "e_tarvo_driver=debug", Level::Debug, "e_tarvo_driver", true},
        FilterCase{"TargetBelow", "e_tarvo_driver=debug", Level::Debug, "e_tarvo_driver::server",
                   true},
        FilterCase{"TargetNotAtBoundary", "e_tarvo_driver=debug", Level::Error, "e_tarvo_driverx",
                   false},
        FilterCase{"ShorterTargetNotCovered", "e_tarvo_driver=debug", Level::Error, "e_tarvo",
                   false},
        FilterCase{"TargetAloneEveryLevel", "e_tarvo_driver::server", Level::Trace,
                   "e_tarvo_driver::server", true},
        FilterCase{"TargetAloneOthersOff", "e_tarvo_driver::server", Level::Error, "e_tarvo_driver",
                   false},
        FilterCase{"TargetBeatsGlobal", "info,e_tarvo_driver::server=warn", Level::Info,
                   "e_tarvo_driver::server::sub", false},
        FilterCase{"GlobalForOthers", "info,e_tarvo_driver::server=warn", Level::Info,
                   "e_tarvo_driver", true},
        FilterCase{"LongestMatchWins", "warn,e_tarvo_driver=debug,e_tarvo_driver::server=error",
                   Level::Warn, "e_tarvo_driver::server", false},
        FilterCase{"LongestMatchOrderFree",
                   "e_tarvo_driver::server=error,e_tarvo_driver=debug,warn", Level::Debug,
                   "e_tarvo_driver::driver::serial", true},
        FilterCase{"TargetOff", "error,e_tarvo_driver=off", Level::Error,
                   "e_tarvo_driver::driver::mock", false},
        FilterCase{"BlanksAroundDirectives", " debug , e_tarvo = warn ", Level::Info, "e_tarvo",
                   false},
        FilterCase{"EmptyLetsNothingThrough", "", Level::Error, "e_tarvo", false},
        FilterCase{"OnlySeparatorsLetNothingThrough", " , ", Level::Error, "e_tarvo", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A single bad directive, even after a good one, rejects the whole string.
TEST(LogFilter, UnparsableDirectiveGivesNone) {
  for (const char* directives :
       {"info!", "e_tarvo_driver=loud", "=info", "e_tarvo_driver=", "e_tarvo_driver::=info",
        "::e_tarvo", "a b", "info,bogus!", "a=b=c", "e_tarvo[span]=debug"})
    EXPECT_FALSE(LogFilter::parse(directives)) << directives;
}

// The fallback filter passes info and warn but not debug for each listed target.
TEST(LogFilter, DefaultIsInfoForEveryTarget) {
  auto filter = default_log_filter();
  for (std::string_view target : {target::ENTRY, target::SERVER, target::SERIAL}) {
    EXPECT_TRUE(filter.enabled(Level::Info, target));
    EXPECT_TRUE(filter.enabled(Level::Warn, target));
    EXPECT_FALSE(filter.enabled(Level::Debug, target));
  }
}

// ---- Set-up from the environment, end to end -------------------------------

// The events every child logs, with their lines after the time stamp.
struct Event {
  // plain and coloured are the expected line after the time stamp in each mode, so a child's
  // output can be compared whatever the current time.
  Level level;
  std::string_view target;
  const char* message;
  const char* plain;
  const char* coloured;
};
// One event per level from debug to error, spread over three targets, so filter rows can tell them
// apart by level and target.
const Event EVENTS[] = {
    {Level::Debug, target::DRIVER, "debug line", "DEBUG e_tarvo_driver: debug line",
     "\x1b[34mDEBUG\x1b[0m \x1b[2me_tarvo_driver:\x1b[0m debug line"},
    {Level::Info, target::DRIVER, "info line", " INFO e_tarvo_driver: info line",
     "\x1b[32m INFO\x1b[0m \x1b[2me_tarvo_driver:\x1b[0m info line"},
    {Level::Warn, target::SERVER, "warn line", " WARN e_tarvo_driver::server: warn line",
     "\x1b[33m WARN\x1b[0m \x1b[2me_tarvo_driver::server:\x1b[0m warn line"},
    {Level::Error, target::ENTRY, "error line", "ERROR e_tarvo: error line",
     "\x1b[31mERROR\x1b[0m \x1b[2me_tarvo:\x1b[0m error line"},
};

void log_all_events() {
  // The message is passed as the argument of a "{}" format rather than as the format itself.
  for (const auto& e : EVENTS) log_event(e.level, e.target, "{}", e.message);
}

// The lines without their time stamps; a line without a well-formed stamp is
// kept whole, so that it fails the comparison.
std::vector<std::string> without_stamps(const std::string& output) {
  // Accepts an optional dim prefix, the stamp shape and, if dimmed, the reset code, then one
  // space: "\x1b[2m2024-03-05T07:08:09.000012Z\x1b[0m \x1b[32m INFO..." becomes "\x1b[32m
  // INFO...". Any mismatch returns nullopt.
  auto strip = [](std::string_view line) -> std::optional<std::string_view> {
    bool dim = line.starts_with("\x1b[2m");
    if (dim) line.remove_prefix(4);
    // 'd' marks a position that must hold a digit; every other character must match exactly.
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    // A line shorter than the shape cannot hold a stamp, and this check keeps the indexing below
    // inside the line.
    if (line.size() < shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return std::nullopt;
    }
    line.remove_prefix(shape.size());
    // A dimmed stamp must be closed by the reset code before the space.
    if (dim && !line.starts_with("\x1b[0m")) return std::nullopt;
    if (dim) line.remove_prefix(4);
    if (!line.starts_with(' ')) return std::nullopt;
    return line.substr(1);
  };
  std::vector<std::string> out;
  // value_or(line) keeps an unstamped line whole so the comparison fails on it.
  for (auto& line : lines_of(output)) out.emplace_back(strip(line).value_or(line));
  return out;
}

// filter and no_color use an empty optional for an unset variable, so unset and set-to-empty are
// separate rows.
struct SetupCase {
  const char* name;
  std::optional<std::string> filter;    // E_TARVO_LOG; none: not set
  std::optional<std::string> no_color;  // none: not set
  std::vector<std::string> shown;       // messages expected, in order
  bool colour;
  friend void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }
};

class InitLoggingTest : public ::testing::TestWithParam<SetupCase> {};

TEST_P(InitLoggingTest, LinesOnStandardOutput) {
  const auto& c = GetParam();
  // Environment changes and init_logging run in a forked child, since the set-up is fixed once per
  // process; the child's standard output and exit status come back in child.
  auto child = e_tarvo_test::run_in_child([&] {
    if (c.filter)
      ::setenv("E_TARVO_LOG", c.filter->c_str(), 1);
    else
      ::unsetenv("E_TARVO_LOG");
    if (c.no_color)
      ::setenv("NO_COLOR", c.no_color->c_str(), 1);
    else
      ::unsetenv("NO_COLOR");
    init_logging();
    log_all_events();
    return 0;
  });
  // A child that failed stops the test here, before its output is compared.
  ASSERT_EQ(child.status, 0);
  // The expectation follows the order of shown, mapping each message to its event's plain or
  // coloured line.
  std::vector<std::string> expected;
  for (const auto& message : c.shown)
    for (const auto& e : EVENTS)
      if (message == e.message) expected.push_back(c.colour ? e.coloured : e.plain);
  EXPECT_EQ(without_stamps(child.output), expected) << child.output;
  // With nothing expected, the raw output must also be empty byte for byte.
  if (c.shown.empty()) {
    EXPECT_EQ(child.output, "");
  }
}

const std::optional<std::string> UNSET;
const std::vector<std::string> INFO_AND_UP = {"info line", "warn line", "error line"};

// An unset variable gives the info default, an empty one the empty filter that logs nothing, and a
// value that does not parse or is not valid UTF-8 falls back to info. Colour stays on when
// NO_COLOR is unset, empty or not UTF-8, and any other value such as "0" turns it off. In
// TargetDirectives server=off drops the warn line, e_tarvo_driver=debug passes debug and info, and
// the entry error passes the global warn.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitLoggingTest,
    ::testing::Values(
        SetupCase{"UnsetGivesInfo", UNSET, "1", INFO_AND_UP, false},
        SetupCase{"EmptyLogsNothing", "", "1", {}, false},
        SetupCase{
            "Debug", "debug", "1", {"debug line", "info line", "warn line", "error line"}, false},
        SetupCase{"UnparsableGivesInfo", "debug,not a directive", "1", INFO_AND_UP, false},
        SetupCase{"NotTextGivesInfo", "debug\xFF", "1", INFO_AND_UP, false},
        SetupCase{"TargetDirectives",
                  "warn,e_tarvo_driver::server=off,e_tarvo_driver=debug",
                  "1",
                  {"debug line", "info line", "error line"},
                  false},
        SetupCase{"ColourWhenNoColorUnset", UNSET, UNSET, INFO_AND_UP, true},
        SetupCase{"ColourWhenNoColorEmpty", UNSET, "", INFO_AND_UP, true},
        SetupCase{"ColourWhenNoColorNotText", UNSET, "\xFF", INFO_AND_UP, true},
        SetupCase{"NoColourForAnyValue", UNSET, "0", INFO_AND_UP, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The first init_logging fixes the filter and colour; the second, with different variables, is
// ignored, so only the error event is shown, and in colour.
TEST(InitLogging, SecondCallChangesNothing) {
  auto child = e_tarvo_test::run_in_child([] {
    ::setenv("E_TARVO_LOG", "error", 1);
    ::unsetenv("NO_COLOR");
    init_logging();
    ::setenv("E_TARVO_LOG", "trace", 1);
    ::setenv("NO_COLOR", "1", 1);
    init_logging();
    log_all_events();
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(without_stamps(child.output), std::vector<std::string>{EVENTS[3].coloured});
}

// For an event that passes, spans the filter disables are dropped from its line: the debug span
// "hidden" is left out while the info and warn spans around it stay. An event the filter refuses
// prints nothing, whatever its spans.
TEST(InitLogging, SpansTheFilterDisablesAreLeftOut) {
  auto child = e_tarvo_test::run_in_child([] {
    ::setenv("E_TARVO_LOG", "info", 1);
    ::setenv("NO_COLOR", "1", 1);
    init_logging();
    LogSpan request{Level::Info, std::string(target::SERVER), "request", {{"uri", "/info"}}};
    LogSpan hidden{Level::Debug, std::string(target::SERVER), "hidden", {}};
    LogSpan step{Level::Warn, std::string(target::SERVER), "step", {}};
    const LogSpan* spans[] = {&request, &hidden, &step};
    logging::emit(Level::Error, target::SERVER, "failed", {}, spans);
    logging::emit(Level::Debug, target::SERVER, "not shown", {}, spans);
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(
      without_stamps(child.output),
      std::vector<std::string>{"ERROR request{uri=/info}:step: e_tarvo_driver::server: failed"});
}

// 8 threads each log 200 lines; odd threads use a 6000-character payload and even ones 100
// characters. Every line must parse back to its thread and counter followed by exactly that
// thread's payload, and all 1600 pairs must appear.
TEST(InitLogging, ManyThreadsWriteWholeLines) {
  constexpr int THREADS = 8;
  constexpr int EVENTS_PER_THREAD = 200;
  // Long lines (more than one atomic pipe write) and short ones at once: the
  // short ones must not land inside the long ones.
  const std::string long_payload(6000, 'x');
  const std::string short_payload(100, 'y');
  // Returns a reference to one of the two payloads, which outlive the child's threads.
  auto payload_of = [&](int t) -> const std::string& {
    return t % 2 ? long_payload : short_payload;
  };
  auto child = e_tarvo_test::run_in_child([&] {
    ::unsetenv("E_TARVO_LOG");
    ::setenv("NO_COLOR", "1", 1);
    init_logging();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        for (int n = 0; n < EVENTS_PER_THREAD; ++n)
          log_info(target::DRIVER, "t{} n{} {}", t, n, payload_of(t));
      });
    for (auto& th : threads) th.join();
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  std::set<std::pair<int, int>> seen;
  for (const auto& rest : without_stamps(child.output)) {
    int t = -1, n = -1, used = 0;
    // %n stores how many characters the format consumed and is not counted in sscanf's result, so
    // 2 means both numbers matched; the remainder must then equal the payload exactly, so a line
    // holding part of another line fails.
    bool whole =
        std::sscanf(rest.c_str(), " INFO e_tarvo_driver: t%d n%d %n", &t, &n, &used) == 2 &&
        used > 0 && t >= 0 && t < THREADS &&
        std::string_view(rest).substr(static_cast<std::size_t>(used)) == payload_of(t);
    ASSERT_TRUE(whole) << rest.substr(0, 80);
    // seen is a set, so a missing or repeated (t, n) shows as a size other than 1600.
    seen.emplace(t, n);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * EVENTS_PER_THREAD));
}

// ---- Test capture ----------------------------------------------------------

TEST(ScopedCapture, TakesEveryEventWhateverTheFilter) {
  {
    // While a capture lives, every level and target is enabled and each event is recorded with its
    // message, level, target and fields, the message with its "{}" placeholders filled in order.
    logging::ScopedCapture capture;
    EXPECT_TRUE(logging::enabled(Level::Trace, target::DRIVER));
    log_debug(target::SERIAL, "[QPA] {} octets", 14);
    log_warn(target::WS_CLIENT, "[wss] perdu");
    logging::emit(Level::Info, target::SERVER, "with field", std::vector<LogField>{{"k", "v"}});
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"[QPA] 14 octets", "[wss] perdu", "with field"}));
    // Filtering by level returns only the warn event out of the debug, warn and info ones.
    EXPECT_EQ(capture.messages(Level::Warn), std::vector<std::string>{"[wss] perdu"});
    auto events = capture.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].target, target::SERIAL);
    EXPECT_EQ(events[2].fields.at(0).value, "v");
    // clear empties the record while the capture stays in place.
    capture.clear();
    EXPECT_TRUE(capture.events().empty());
  }
  // No subscriber is installed in this process: nothing is enabled any more.
  EXPECT_FALSE(logging::enabled(Level::Error, target::DRIVER));
}

}  // namespace
}  // namespace e_tarvo_driver
