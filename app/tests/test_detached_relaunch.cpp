// Desktop mode started from a terminal (under `script`, on a virtual X
// display): the program hands the window to a detached copy of itself and
// returns at once, unless GUI_DETACHED is set, even to the empty value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "test_env.hpp"
#include "xvfb.hpp"

namespace e_tarvo_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Splits a file on NUL bytes, as /proc cmdline and environ are laid out; a file that cannot be
// opened gives an empty list.
std::vector<std::string> null_separated(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  std::string item;
  while (std::getline(in, item, '\0')) out.push_back(item);
  return out;
}

// The link's target, or "" when it cannot be read, for example when the process is gone or not
// ours.
std::string link_target(const fs::path& link) {
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}

// A process of the built program whose environment holds `marker`.
std::optional<pid_t> find_marked_process(const std::string& marker,
                                         std::chrono::milliseconds timeout) {
  // The canonical path is used because /proc/<pid>/exe holds the resolved path of the running
  // file.
  const std::string program = fs::canonical(e_tarvo_binary()).string();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Scans the numeric /proc entries every 50 ms until the deadline; entries that vanish or cannot
  // be read simply do not match.
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (link_target(entry.path() / "exe") != program) continue;
      const auto env = null_separated(entry.path() / "environ");
      // The marker holds a random number and this test's pid, so only a process started by this
      // test matches, even with other copies running.
      if (std::find(env.begin(), env.end(), marker) != env.end()) return std::stoi(name);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

bool alive(pid_t pid) {
  return fs::exists("/proc/" + std::to_string(pid));
}

// Ends a process that is not our child (SIGTERM asks the window to close).
void end_process(pid_t pid) {
  ::kill(pid, SIGTERM);
  // Waits up to 200 × 50 ms = 10 s for the window to close before forcing it with SIGKILL.
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(50ms);
  if (alive(pid)) ::kill(pid, SIGKILL);
}

class FromATerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb.running()) GTEST_SKIP() << "Xvfb, xdotool or ImageMagick is not available";
    script = find_program("script");
    if (!script) GTEST_SKIP() << "script (util-linux) is not available";
    std::random_device random;
    // The marker is rebuilt for each test, so a copy left over from an earlier test is never
    // found.
    marker = "E_TARVO_TEST_MARK=" + std::to_string(random()) + std::to_string(::getpid());
  }

  // Runs the program in desktop mode under `script`, whose pseudo-terminal
  // is the program's standard output.
  std::unique_ptr<ChildProcess> start(std::vector<std::pair<std::string, std::string>> extra) {
    ChildOptions options;
    // script runs the command quietly (-q), returns its exit status (-e), and discards its
    // typescript into /dev/null. Its pseudo-terminal becomes the program's standard output, so
    // isatty is true.
    options.args = {"-qec", "exec " + e_tarvo_binary(), "/dev/null"};
    options.cwd = home.path();
    options.set_env = {{"DISPLAY", xvfb.display()},
                       {"HOME", home.path().string()},
                       {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                       {"NO_COLOR", "1"},
                       {"PATH", "/usr/bin:/bin"}};
    // The marker is split into name and value to become one more environment variable.
    options.set_env.emplace_back(marker.substr(0, marker.find('=')),
                                 marker.substr(marker.find('=') + 1));
    for (auto& e : extra) options.set_env.push_back(std::move(e));
    options.unset_env = {"WAYLAND_DISPLAY"};
    // GUI_DETACHED is removed from the inherited environment unless the test sets it, so a value
    // from the runner's environment cannot stop the relaunch.
    if (std::none_of(options.set_env.begin(), options.set_env.end(),
                     [](const auto& e) { return e.first == "GUI_DETACHED"; }))
      options.unset_env.push_back("GUI_DETACHED");
    return std::make_unique<ChildProcess>(*script, options);
  }

  Xvfb xvfb{840, 640};
  std::optional<std::string> script;
  TempDir home;
  std::string marker;
};

// The parent must end with status 0 after logging its start, without ever running the window
// itself.
TEST_F(FromATerminal, ParentReturnsAtOnceAndADetachedCopyOpensTheWindow) {
  auto terminal = start({});
  EXPECT_EQ(terminal->wait_exit(60s), std::optional<int>(0));
  EXPECT_THAT(terminal->stdout_text(), HasSubstr("INFO e_tarvo: Starting desktop mode (GUI only)"));
  EXPECT_THAT(terminal->stdout_text(), Not(HasSubstr("GUI closed")));
  EXPECT_THAT(terminal->stdout_text(), Not(HasSubstr("GUI failed")));

  const auto copy = find_marked_process(marker, 10s);
  ASSERT_TRUE(copy) << "no detached copy is running";
  const fs::path proc = "/proc/" + std::to_string(*copy);
  // The same program with the same (empty) arguments, GUI_DETACHED added.
  EXPECT_EQ(link_target(proc / "exe"), fs::canonical(e_tarvo_binary()).string());
  // The command line is only the path: relaunch_detached passes the executable and then argv[1]
  // onwards, and none was given.
  EXPECT_THAT(null_separated(proc / "cmdline"),
              ElementsAre(fs::canonical(e_tarvo_binary()).string()));
  EXPECT_THAT(null_separated(proc / "environ"), ::testing::Contains("GUI_DETACHED=1"));
  EXPECT_THAT(null_separated(proc / "environ"), ::testing::Contains(marker));
  // The spawn's file actions put the null device on all three standard streams of the copy.
  for (int fd = 0; fd <= 2; ++fd)
    EXPECT_EQ(link_target(proc / "fd" / std::to_string(fd)), "/dev/null") << "fd " << fd;
  EXPECT_TRUE(xvfb.wait_for_window("E-Tarvo Driver", 60s));
  // The copy outlives its parent and script's terminal because it runs in its own session.
  EXPECT_TRUE(alive(*copy)) << "the copy goes on after its parent ended";
  end_process(*copy);
}

TEST_F(FromATerminal, EmptyGuiDetachedOpensTheWindowInTheSameProcess) {
  // An empty value still counts as set, so the program keeps the window in the same process.
  auto terminal = start({{"GUI_DETACHED", ""}});
  ASSERT_TRUE(xvfb.wait_for_window("E-Tarvo Driver", 60s)) << terminal->stdout_text();
  // A zero wait must find script still running, because it waits on the program that holds the
  // window.
  EXPECT_FALSE(terminal->wait_exit(0ms)) << "the terminal waits for the window";
  const auto program = find_marked_process(marker, 10s);
  ASSERT_TRUE(program);
  const fs::path proc = "/proc/" + std::to_string(*program);
  // Standard output is still the pseudo-terminal, showing no relaunch happened.
  EXPECT_THAT(link_target(proc / "fd" / "1"), HasSubstr("/dev/pts/"));
  EXPECT_THAT(null_separated(proc / "environ"), ::testing::Contains("GUI_DETACHED="));

  ::kill(*program, SIGTERM);
  EXPECT_EQ(terminal->wait_exit(60s), std::optional<int>(0));
  EXPECT_THAT(terminal->stdout_text(), HasSubstr("INFO e_tarvo: GUI closed"));
}

}  // namespace
}  // namespace e_tarvo_test
