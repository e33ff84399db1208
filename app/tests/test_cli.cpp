// The command line of e-tarvo: help, version, the refused service mode and
// usage errors, each with its exit status; the window started without its
// standard streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_env.hpp"
#include "xvfb.hpp"

namespace e_tarvo_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// One row of the table: the arguments given to the program, the exit status it must end with, and
// fragments of its two output streams. An empty fragment always matches under HasSubstr, so ""
// means that stream is not checked, except in usage-error rows, where standard error is compared
// whole.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* stdout_part;  // expected inside standard output, or ""
  // Usage errors (status 2): the parser's message, the whole standard error
  // before the hint; else expected inside standard error, or "".
  const char* stderr_part;
  // Printing only the row's name makes gtest report a failing row by that name instead of by a
  // byte dump of its vectors.
  friend void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }
};

// Holds no state of its own; every test takes its row from GetParam.
class ExitStatus : public ::testing::TestWithParam<CliCase> {};

// Each row starts the built binary with only NO_COLOR added to the environment, so the level words
// in the log lines carry no colour codes and can be matched as plain text.
TEST_P(ExitStatus, OfTheCommandLine) {
  const auto& c = GetParam();
  ChildOptions options;
  options.args = c.args;
  options.set_env = {{"NO_COLOR", "1"}};
  ChildProcess child(e_tarvo_binary(), options);
  // wait_exit gives an empty optional when the program is still running after 20 s. The assert
  // stops the row there, so a program that hangs is not compared.
  auto status = child.wait_exit(20s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, c.status);
  EXPECT_THAT(child.stdout_text(), HasSubstr(c.stdout_part));
  // A usage error ends in parse_args: app.exit prints the parser's message and failure_message
  // appends the hint, then finish(2) exits. Standard output must stay empty, and standard error
  // must be exactly that message plus the hint line, so any extra line fails the row.
  if (c.status == 2) {
    EXPECT_EQ(child.stdout_text(), "");
    EXPECT_EQ(child.stderr_text(),
              std::string(c.stderr_part) + "\nRun with --help for more information.\n");
  } else {
    // For other statuses a fragment is enough; log lines, including the error about service mode,
    // go to standard output.
    EXPECT_THAT(child.stderr_text(), HasSubstr(c.stderr_part));
  }
}

// Row names become test names through the last lambda, so each must be unique and a valid
// identifier. ServiceWinsOverDriver holds because main checks args.service before
// args.driver_only. In the rows with two unexpected arguments, the message lists them in reverse
// of the command line: "--bogus -V=x" is reported as "-V=x --bogus". This follows from
// ArgumentsAsGiven handing the parser the arguments last first.
INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatus,
    ::testing::Values(
        CliCase{"Service",
                {"--service"},
                1,
                "ERROR e_tarvo: Service mode is only available on Windows\n",
                ""},
        CliCase{"ServiceWinsOverDriver",
                {"--driver-only", "--service"},
                1,
                "Service mode is only available on Windows",
                ""},
        CliCase{
            "UnknownFlag", {"--bogus"}, 2, "", "The following argument was not expected: --bogus"},
        CliCase{"Positional", {"extra"}, 2, "", "The following argument was not expected: extra"},
        CliCase{"RepeatedFlag",
                {"--driver-only", "--driver-only"},
                2,
                "",
                "--driver-only: At Most 1 required but received 2"},
        CliCase{"FlagWithValue",
                {"--driver-only=x"},
                2,
                "",
                "driver-only was given a disallowed flag override"},
        CliCase{"FlagWithItsOwnValue",
                {"--service=true"},
                2,
                "",
                "service was given a disallowed flag override"},
        CliCase{"ShortHelp", {"-h"}, 0, "E-Tarvo unified binary\nUsage: e-tarvo [OPTIONS]", ""},
        CliCase{"LongHelp", {"--help"}, 0, "Run driver only (interactive mode, for debugging)", ""},
        CliCase{"HelpListsService", {"-h"}, 0, "Run as Windows Service (driver only, for SCM)", ""},
        CliCase{"ShortVersion", {"-V"}, 0, "e-tarvo 1.0.0\n", ""},
        CliCase{"LongVersion", {"--version"}, 0, "e-tarvo 1.0.0\n", ""},
        CliCase{"ShortFlagsTogether", {"-hV"}, 0, "e-tarvo 1.0.0\n", ""},
        // Help and version hide no usage error: an undefined argument, a value
        // given to them or a repetition is refused like for any other flag.
        CliCase{"UnknownBeforeHelp",
                {"--bogus", "--help"},
                2,
                "",
                "The following argument was not expected: --bogus"},
        CliCase{"UnknownAfterVersion",
                {"-V", "--bogus"},
                2,
                "",
                "The following argument was not expected: --bogus"},
        CliCase{"HelpWithValue", {"--help=x"}, 2, "", "help was given a disallowed flag override"},
        CliCase{"HelpWithItsOwnValue",
                {"--help=true"},
                2,
                "",
                "help was given a disallowed flag override"},
        CliCase{"HelpThenPositional",
                {"--help", "x"},
                2,
                "",
                "The following argument was not expected: x"},
        CliCase{"VersionWithValue",
                {"--version=1"},
                2,
                "",
                "version was given a disallowed flag override"},
        CliCase{
            "HelpTwice", {"--help", "--help"}, 2, "", "--help: At Most 1 required but received 2"},
        CliCase{"ShortAndLongHelp",
                {"-h", "--help"},
                2,
                "",
                "--help: At Most 1 required but received 2"},
        CliCase{"VersionTwice",
                {"--version", "--version"},
                2,
                "",
                "--version: At Most 1 required but received 2"},
        CliCase{"HelpBeforeService", {"--help", "--service"}, 0, "Usage: e-tarvo [OPTIONS]", ""},
        // A short flag with more after it is named as it was given.
        CliCase{"ShortVersionWithValue",
                {"-V=x"},
                2,
                "",
                "The following argument was not expected: -V=x"},
        CliCase{
            "ShortHelpWithValue", {"-h=x"}, 2, "", "The following argument was not expected: -h=x"},
        CliCase{"ShortHelpWithEmptyValue",
                {"-h="},
                2,
                "",
                "The following argument was not expected: -h="},
        CliCase{"ShortVersionJoinedLetter",
                {"-Vx"},
                2,
                "",
                "The following argument was not expected: -Vx"},
        CliCase{"ShortFlagsTogetherWithValue",
                {"-hV=x"},
                2,
                "",
                "The following argument was not expected: -hV=x"},
        CliCase{"ShortVersionJoinedDigit",
                {"-V1"},
                2,
                "",
                "The following argument was not expected: -V1"},
        CliCase{"UnknownShortFlag", {"-x"}, 2, "", "The following argument was not expected: -x"},
        CliCase{"ShortWithValueAmongOthers",
                {"--bogus", "-V=x"},
                2,
                "",
                "The following arguments were not expected: -V=x --bogus"},
        CliCase{"ShortWithValueAfterTheMarker",
                {"--", "-V=x"},
                2,
                "",
                "The following arguments were not expected: -V=x --"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the table, this compares all of standard output. A log line written before the version by
// init_logging or parse_args would make it fail.
TEST(Version, IsOneLine) {
  ChildOptions options;
  options.args = {"-V"};
  ChildProcess child(e_tarvo_binary(), options);
  ASSERT_EQ(child.wait_exit(20s), 0);
  EXPECT_EQ(child.stdout_text(), "e-tarvo 1.0.0\n");
}

// DISPLAY and WAYLAND_DISPLAY are removed and SDL_VIDEODRIVER allows only x11 and wayland, so the
// window has nothing to connect to. GUI_DETACHED is unset and standard output is captured rather
// than a terminal, so run_desktop_mode does not relaunch. gui::run_gui then fails, and the program
// logs "GUI failed" and calls finish(1).
TEST(DesktopMode, WithoutADisplayTheWindowFailsWithStatusOne) {
  ChildOptions options;
  options.set_env = {{"NO_COLOR", "1"}, {"SDL_VIDEODRIVER", "x11,wayland"}};
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "GUI_DETACHED"};
  TempDir home;
  options.set_env.emplace_back("HOME", home.path().string());
  options.set_env.emplace_back("XDG_CONFIG_HOME", home.path().string());
  ChildProcess child(e_tarvo_binary(), options);
  auto status = child.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  // The leading space matches the level padded to the width of "ERROR", as in the next line.
  EXPECT_THAT(child.stdout_text(), HasSubstr(" INFO e_tarvo: Starting desktop mode (GUI only)\n"));
  EXPECT_THAT(child.stdout_text(), HasSubstr("ERROR e_tarvo: GUI failed: "));
}

// Started with its standard streams closed, the window gets the null device on
// them, not one of its own connections.
TEST(DesktopMode, StartedWithClosedStandardStreamsPutsTheNullDeviceOnThem) {
  // A virtual X display; the test is skipped when it or its helper tools cannot be started.
  Xvfb xvfb{840, 640};
  if (!xvfb.running()) GTEST_SKIP() << "Xvfb, xdotool or ImageMagick is not available";
  TempDir home;
  ChildOptions options;
  // sh receives the binary as $0. exec replaces the shell, so the watched pid is the program
  // itself. The three redirections close standard input, output and error before it starts, so
  // open_closed_standard_streams has to fill all of them.
  options.args = {"-c", R"(exec "$0" <&- >&- 2>&-)", e_tarvo_binary()};
  options.cwd = home.path();
  options.set_env = {{"DISPLAY", xvfb.display()},
                     {"HOME", home.path().string()},
                     {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                     {"NO_COLOR", "1"}};
  options.unset_env = {"WAYLAND_DISPLAY", "GUI_DETACHED"};
  ChildProcess window("/bin/sh", options);
  // Once the titled window exists, the program has opened its display connection and other
  // descriptors. Without the null device, the first of those would have taken number 0.
  ASSERT_TRUE(xvfb.wait_for_window("E-Tarvo Driver", 60s)) << "no window";
  const std::filesystem::path fds = "/proc/" + std::to_string(window.pid()) + "/fd";
  // Each of descriptors 0 to 2 must lead to /dev/null. The error code's message shows why a link
  // could not be read.
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(fds / std::to_string(fd), ec).string(), "/dev/null")
        << "descriptor " << fd << ": " << ec.message();
  }
  // SIGTERM asks the window to close; status 0 shows it went through the normal close path.
  window.kill(SIGTERM);
  EXPECT_EQ(window.wait_exit(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace e_tarvo_test
