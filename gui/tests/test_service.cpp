// Service control against a fake systemctl: call sequences, messages and
// state changes of the four actions, the runner's error texts, the unit
// file's place and exact text, and the unit accepted by the service manager.
#include "service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "fake_systemctl.hpp"
#include "service_actions.hpp"
#include "settings.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace e_tarvo::gui;
using e_tarvo_test::FakeSystemctl;
using e_tarvo_test::read_file;
using e_tarvo_test::ScopedEnv;
using e_tarvo_test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each expected call is one systemctl run as the fake records it: its arguments joined by single
// spaces. The test for arguments passed without a shell relies on this same format.
const std::string IS_ACTIVE = "--user is-active e-tarvo-driver";
const std::string RELOAD = "--user daemon-reload";
const std::string ENABLE = "--user enable e-tarvo-driver";
const std::string DISABLE = "--user disable e-tarvo-driver";
const std::string START = "--user start e-tarvo-driver";
const std::string STOP = "--user stop e-tarvo-driver";

// A home of its own (XDG_CONFIG_HOME = HOME/.config) and the fake systemctl.
class ServiceControl : public ::testing::Test {
 protected:
  // Sets HOME and XDG_CONFIG_HOME inside the temporary home. By the "Xdg" rule in the path cases,
  // `unit` is then XDG_CONFIG_HOME/systemd/user/e-tarvo-driver.service. That is where the code
  // under test looks for the unit file and writes it.
  ServiceControl() {
    env.set("HOME", home.path().string())
        .set("XDG_CONFIG_HOME", (home.path() / ".config").string());
    unit = home.path() / ".config/systemd/user/e-tarvo-driver.service";
  }
  // The content is minimal: the state query only needs the file to exist before it asks systemctl.
  void create_unit() { home.write(".config/systemd/user/e-tarvo-driver.service", "[Unit]\n"); }
  // PATH without any systemctl.
  void hide_systemctl() { no_systemctl.set("PATH", empty.path().string()); }

  // Members are built in declaration order and torn down in reverse. The home directory therefore
  // exists before `env` points HOME at it, and `env` is restored before the directory is removed.
  TempDir home;
  ScopedEnv env;
  FakeSystemctl fake;
  // Declared before `no_systemctl`, so the PATH that hide_systemctl sets names a live directory
  // until that PATH is restored.
  TempDir empty;
  // A separate ScopedEnv from `env`, so hiding systemctl is undone at the end of each test without
  // touching HOME or XDG_CONFIG_HOME.
  ScopedEnv no_systemctl;
  fs::path unit;
  GuiApp app;
};

// ---- unit file place ----

struct PathCase {
  // The case name only labels the case: PrintTo prints it in failure reports instead of the raw
  // strings, which may hold bytes that are not valid UTF-8.
  std::string name;
  // std::nullopt means the variable is unset for the case. An empty string means it is set but
  // empty; the cases show these give different paths.
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::string expected;
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

class UnitFilePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(UnitFilePath, FollowsTheEnvironmentAsSet) {
  ScopedEnv env;
  const auto& c = GetParam();
  // Sets or unsets each variable according to the case; `env` restores both when the test ends.
  c.xdg ? env.set("XDG_CONFIG_HOME", *c.xdg) : env.unset("XDG_CONFIG_HOME");
  c.home ? env.set("HOME", *c.home) : env.unset("HOME");
  EXPECT_EQ(unit_file_path(), fs::path(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Environment, UnitFilePath,
    ::testing::Values(
        PathCase{"Xdg", "/x", "/h", "/x/systemd/user/e-tarvo-driver.service"},
        PathCase{"RelativeXdgKept", "rel", "/h", "rel/systemd/user/e-tarvo-driver.service"},
        PathCase{"EmptyXdgKept", "", "/h", "systemd/user/e-tarvo-driver.service"},
        PathCase{"XdgNotUtf8Ignored", "/x\xff", "/h",
                 "/h/.config/systemd/user/e-tarvo-driver.service"},
        PathCase{"Home", std::nullopt, "/h", "/h/.config/systemd/user/e-tarvo-driver.service"},
        PathCase{"EmptyHomeKept", std::nullopt, "", ".config/systemd/user/e-tarvo-driver.service"},
        PathCase{"Neither", std::nullopt, std::nullopt,
                 "/etc/systemd/user/e-tarvo-driver.service"}),
    [](const auto& info) { return info.param.name; });

// ---- unit file text ----

TEST(UnitFileText, ThirteenLinesWithQuotedExecutable) {
  // The executable path holds a blank and is written in double quotes on ExecStart.
  // WorkingDirectory and EnvironmentFile stay unquoted. The leading "-" on EnvironmentFile tells
  // systemd a missing .env file is not an error.
  EXPECT_EQ(unit_file_text("/opt/e tarvo/bin/e-tarvo", "/home/u/.config/qpa-driver",
                           "/home/u/.config/qpa-driver/.env"),
            "[Unit]\n"
            "Description=E-Tarvo Driver\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/e tarvo/bin/e-tarvo\" --driver-only\n"
            "WorkingDirectory=/home/u/.config/qpa-driver\n"
            "EnvironmentFile=-/home/u/.config/qpa-driver/.env\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

// Worked example: `/a"b\c%d` becomes `/a\"b\\c%%d`. Quotes and backslashes inside the quoted
// ExecStart get a backslash, and every "%" is doubled so systemd does not read it as a specifier.
// The doubling applies to the folders too ("100%" becomes "100%%").
TEST(UnitFileText, EscapesQuotesBackslashesAndSpecifiers) {
  std::string text = unit_file_text(R"(/a"b\c%d/e-tarvo)", "/h/100%/qpa-driver\xff",
                                    "/h/100%/qpa-driver\xff/.env");
  EXPECT_THAT(text, ::testing::HasSubstr("ExecStart=\"/a\\\"b\\\\c%%d/e-tarvo\" --driver-only\n"));
  // The stray byte \xff is replaced by the three bytes EF BF BD, the UTF-8 form of U+FFFD, so the
  // unit text stays valid UTF-8.
  EXPECT_THAT(text, ::testing::HasSubstr("WorkingDirectory=/h/100%%/qpa-driver\xEF\xBF\xBD\n"));
  EXPECT_THAT(text,
              ::testing::HasSubstr("EnvironmentFile=-/h/100%%/qpa-driver\xEF\xBF\xBD/.env\n"));
}

// Only these two fixed locations are checked, not PATH. A tool installed elsewhere makes the
// dependent tests skip.
bool have_systemd_analyze() {
  return fs::exists("/usr/bin/systemd-analyze") || fs::exists("/bin/systemd-analyze");
}

// The service manager's own offline check of a unit file: its output, empty
// when the unit is accepted.
std::string systemd_verify(const fs::path& unit_path) {
  // A fresh runtime directory is given through XDG_RUNTIME_DIR so `verify --user` has one to use.
  // Both paths are wrapped in single quotes for the shell, and stderr is merged so the tool's
  // complaints land in the returned text.
  TempDir runtime;
  std::string command = "XDG_RUNTIME_DIR='" + runtime.path().string() +
                        "' systemd-analyze verify --user '" + unit_path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  // A non-empty text, so a caller comparing against "" sees the failure.
  if (!pipe) return "popen failed";
  std::string output;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = ::pclose(pipe);
  // Appends a non-zero exit status so a failing run that printed nothing still differs from "".
  if (status != 0) output += "\nexit status " + std::to_string(status);
  return output;
}

// An executable script at `relative` below `root`: the check wants the
// command to exist and be executable.
fs::path executable_script(const TempDir& root, const std::string& relative) {
  // Writes only a shebang line; systemd-analyze checks that the command exists and is executable,
  // not what it does.
  fs::path exe = root.write(relative, "#!/bin/sh\n");
  // Replaces all permission bits with read, write and execute for the owner alone.
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

// The parameter is a folder name holding a blank or a "%", the two characters the unit text must
// quote or escape.
class UnitVerify : public ::testing::TestWithParam<std::string> {};

TEST_P(UnitVerify, ServiceManagerAcceptsTheUnit) {
  if (!have_systemd_analyze()) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir root;
  // Both the executable ("<param>/e-tarvo") and the settings folder ("<param> cfg/qpa-driver")
  // contain the parameter, so ExecStart, WorkingDirectory and EnvironmentFile each carry the
  // awkward character.
  fs::path exe = executable_script(root, GetParam() + "/e-tarvo");
  fs::path dir = root.path() / (GetParam() + " cfg") / "qpa-driver";
  fs::create_directories(dir);
  fs::path unit_path =
      root.write("units/e-tarvo-driver.service", unit_file_text(exe.string(), dir, dir / ".env"));
  EXPECT_EQ(systemd_verify(unit_path), "");
}

// The names are chosen by index because gtest test names may only hold letters, digits and
// underscores, and the raw parameters contain a blank and a "%".
INSTANTIATE_TEST_SUITE_P(Paths, UnitVerify, ::testing::Values("dir with blank", "100%done"),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "Blank" : "Percent");
                         });

// ---- state query and runner ----

// Ignores SIGCHLD while alive: the system then reaps children itself and
// waitpid fails.
class ScopedIgnoredSigchld {
 public:
  // With SIGCHLD set to SIG_IGN, POSIX lets the system reap children itself, so a later waitpid
  // fails with ECHILD. The previous disposition is saved in `previous_`.
  ScopedIgnoredSigchld() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &previous_);
  }
  // Restores the saved disposition so later tests wait for children normally.
  ~ScopedIgnoredSigchld() { ::sigaction(SIGCHLD, &previous_, nullptr); }

 private:
  // Zero-initialised so it is well defined even before sigaction fills it.
  struct sigaction previous_ {};
};

// Even with the fake set to report "active", a missing unit file gives NotInstalled, and the call
// list shows systemctl was never run.
TEST_F(ServiceControl, NoUnitFileMeansNotInstalledWithoutRunningSystemctl) {
  fake.active();
  EXPECT_EQ(query_service_state(), ServiceState::NotInstalled);
  EXPECT_THAT(fake.calls(), IsEmpty());
}

struct QueryCase {
  std::string name;
  std::string output;
  ServiceState expected;
  friend void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }
};

class StateQuery : public ServiceControl, public ::testing::WithParamInterface<QueryCase> {};

// From the cases: whitespace around the output is trimmed ("ActiveWithBlanks"), the match is
// case-sensitive, and output that is not valid UTF-8 or is empty gives Stopped. Every state other
// than exactly "active", including "activating" and "reloading", counts as Stopped. Each query
// makes exactly one is-active call.
TEST_P(StateQuery, ActiveOnlyWhenOutputIsExactlyActive) {
  create_unit();
  fake.output("is-active", GetParam().output);
  EXPECT_EQ(query_service_state(), GetParam().expected);
  EXPECT_THAT(fake.calls(), ElementsAre(IS_ACTIVE));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, StateQuery,
    ::testing::Values(QueryCase{"Active", "active\n", ServiceState::Running},
                      QueryCase{"ActiveWithBlanks", " \tactive \n\n", ServiceState::Running},
                      QueryCase{"Inactive", "inactive\n", ServiceState::Stopped},
                      QueryCase{"Activating", "activating\n", ServiceState::Stopped},
                      QueryCase{"Reloading", "reloading\n", ServiceState::Stopped},
                      QueryCase{"Failed", "failed\n", ServiceState::Stopped},
                      QueryCase{"OtherCase", "Active\n", ServiceState::Stopped},
                      QueryCase{"NotUtf8", "active\xff\n", ServiceState::Stopped},
                      QueryCase{"Nothing", "", ServiceState::Stopped}),
    [](const auto& info) { return info.param.name; });

// is-active exits with 3 here, yet the result is Running: only the printed text decides.
TEST_F(ServiceControl, ExitStatusOfQueryIsNotLookedAt) {
  create_unit();
  fake.output("is-active", "active\n").exit_code("is-active", 3);
  EXPECT_EQ(query_service_state(), ServiceState::Running);
}

// With the unit file present, a systemctl that cannot be found gives Stopped, not NotInstalled.
TEST_F(ServiceControl, QueryWithoutSystemctlIsStopped) {
  create_unit();
  fake.active();
  hide_systemctl();
  EXPECT_EQ(query_service_state(), ServiceState::Stopped);
}

// With XDG_CONFIG_HOME set to the relative "cfg", the unit file is looked for below the current
// directory. ScopedCwd makes that the temporary `work` folder. The first query sees no file; after
// the file is written there, the same query reaches systemctl and reports Running.
TEST_F(ServiceControl, RelativeXdgIsSearchedFromTheWorkingDirectory) {
  TempDir work;
  e_tarvo_test::ScopedCwd cwd(work.path());
  ScopedEnv rel;
  rel.set("XDG_CONFIG_HOME", "cfg");
  EXPECT_EQ(query_service_state(), ServiceState::NotInstalled);
  work.write("cfg/systemd/user/e-tarvo-driver.service", "[Unit]\n");
  fake.active();
  EXPECT_EQ(query_service_state(), ServiceState::Running);
}

// The texts show the error format. A normal exit with a non-zero status prints as "Some(n)". An
// end by a signal prints as "None". A program that cannot be found gives "systemctl: " followed by
// the system's error text.
TEST_F(ServiceControl, RunnerErrorTexts) {
  EXPECT_TRUE(run_systemctl({"--user", "daemon-reload"}).has_value());
  fake.exit_code("start", 5).exit_code("stop", 1).killed_by("enable", SIGTERM);
  const auto exit5 = run_systemctl({"--user", "start", "x"});
  ASSERT_FALSE(exit5.has_value()) << "exit status 5 counted as success";
  EXPECT_EQ(exit5.error(), "systemctl a échoué (code Some(5))");
  const auto exit1 = run_systemctl({"--user", "stop", "x"});
  ASSERT_FALSE(exit1.has_value()) << "exit status 1 counted as success";
  EXPECT_EQ(exit1.error(), "systemctl a échoué (code Some(1))");
  const auto killed = run_systemctl({"--user", "enable", "x"});
  ASSERT_FALSE(killed.has_value()) << "an end by a signal counted as success";
  EXPECT_EQ(killed.error(), "systemctl a échoué (code None)");
  // Only the three runs the fake saw are listed. The call list is taken before systemctl is
  // hidden, so the last failed run is not part of it.
  EXPECT_THAT(fake.calls(),
              ElementsAre(RELOAD, "--user start x", "--user stop x", "--user enable x"));
  hide_systemctl();
  const auto missing = run_systemctl({"--user", "start", "x"});
  ASSERT_FALSE(missing.has_value()) << "a missing systemctl counted as success";
  EXPECT_EQ(missing.error(), "systemctl: No such file or directory");
}

// Ignoring SIGCHLD makes the wait fail with "No child processes", which the runner reports as an
// error.
TEST_F(ServiceControl, WaitThatFailsIsAFailure) {
  create_unit();
  fake.active();
  app.service_state = ServiceState::Stopped;
  ScopedIgnoredSigchld ignored;
  auto reloaded = run_systemctl({"--user", "daemon-reload"});
  ASSERT_FALSE(reloaded.has_value()) << "a wait that failed counted as success";
  EXPECT_EQ(reloaded.error(), "systemctl: No child processes");
  // The start action adds the prefix "Erreur : " and leaves the state at Stopped. The call list
  // shows the fake did receive both commands, and that no is-active query follows a failed start.
  start_service(app);
  EXPECT_EQ(app.message, "Erreur : systemctl: No child processes");
  EXPECT_TRUE(app.message_is_error);
  EXPECT_EQ(app.service_state, ServiceState::Stopped);
  EXPECT_THAT(fake.calls(), ElementsAre(RELOAD, START));
}

TEST_F(ServiceControl, ArgumentsArePassedAsIsWithoutShell) {
  // "a b" stays one argument and "$(x);y" reaches the program unexpanded: no shell is involved.
  // The space in the recorded call comes only from how the fake joins its arguments.
  EXPECT_TRUE(run_systemctl({"--user", "a b", "$(x);y"}).has_value());
  EXPECT_THAT(fake.calls(), ElementsAre("--user a b $(x);y"));
}

// ---- install ----

TEST_F(ServiceControl, InstallSavesWritesReloadsAndEnables) {
  // The order is: save the settings, write the unit, reload, enable, then query the state. Install
  // does not start the service, and the fake is not set to report "active", so the resulting state
  // is Stopped.
  app.config.driver_port = 4242;
  app.config.api_key = "k";
  install_service(app);
  EXPECT_EQ(app.message, "Service installé et activé.");
  EXPECT_FALSE(app.message_is_error);
  EXPECT_EQ(app.service_state, ServiceState::Stopped);
  EXPECT_THAT(fake.calls(), ElementsAre(RELOAD, ENABLE, IS_ACTIVE));

  fs::path dir = home.path() / ".config/qpa-driver";
  // The saved files must equal the output of the text functions exactly, so writing adds nothing
  // around them.
  EXPECT_EQ(read_file(dir / "config.json"), config_json_text(app.config));
  EXPECT_EQ(read_file(dir / ".env"), env_file_text(app.config));
  // The unit must name the running program, which /proc/self/exe points to. Here that is the test
  // binary itself.
  EXPECT_EQ(read_file(unit),
            unit_file_text(fs::read_symlink("/proc/self/exe").string(), dir, dir / ".env"));
}

// Folders and program paths spelt with ".", ".." and doubled or final
// slashes: the service manager refuses a unit that names them so.
TEST_F(ServiceControl, InstallWritesNormalisedPathsTheServiceManagerAccepts) {
  // "a" is created so the path "a/.." exists on disk. XDG_CONFIG_HOME "root/a/..//cfg/./" then
  // resolves to root/cfg.
  TempDir root;
  fs::create_directories(root.path() / "a");
  env.set("XDG_CONFIG_HOME", root.path().string() + "/a/..//cfg/./");
  fs::path exe = executable_script(root, "bin/e-tarvo");
  // "root/bin/../bin/./e-tarvo" must come out in the unit as root/bin/e-tarvo, the plain path of
  // the script.
  install_service_for(app, fs::path(root.path().string() + "/bin/../bin/./e-tarvo"));
  EXPECT_EQ(app.message, "Service installé et activé.");
  const fs::path dir = root.path() / "cfg/qpa-driver";
  const fs::path written_unit = root.path() / "cfg/systemd/user/e-tarvo-driver.service";
  EXPECT_EQ(read_file(written_unit), unit_file_text(exe.string(), dir, dir / ".env"));
  EXPECT_TRUE(fs::exists(dir / "config.json"));
  // The skip comes after the file checks, so those still run where systemd-analyze is missing.
  if (!have_systemd_analyze()) GTEST_SKIP() << "systemd-analyze is not installed";
  EXPECT_EQ(systemd_verify(written_unit), "");
}

// A symbolic link before a "..": the system resolves the ".." from the
// link's target, so the settings land in another folder than the normalised
// path names. The unit names the folder they are in, and keeps the
// normalised path whenever that is the same folder.
struct LinkedFolderCase {
  std::string name;
  // The path set as XDG_CONFIG_HOME, relative to the root. The test makes "link" a folder symlink
  // to "elsewhere/target".
  std::string xdg;              // below the root; "link" points to "elsewhere/target"
  // When true, root/cfg/qpa-driver exists before install. This proves install does not choose the
  // normalised folder just because it exists.
  bool folder_at_normalised;    // a folder of its own where the normalised path points
  // The folder where the settings files must end up, which the unit's WorkingDirectory and
  // EnvironmentFile must name.
  std::string settings_folder;  // below the root, as the unit must name it
  friend void PrintTo(const LinkedFolderCase& c, std::ostream* os) { *os << c.name; }
};

class InstallLinkedFolder : public ServiceControl,
                            public ::testing::WithParamInterface<LinkedFolderCase> {};

TEST_P(InstallLinkedFolder, UnitNamesTheFolderTheSettingsAreIn) {
  const auto& c = GetParam();
  TempDir tmp;
  // Resolved first, so any link inside the temporary path itself does not make the expected
  // folders differ from resolved ones.
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "elsewhere/target");
  fs::create_directory_symlink(root / "elsewhere/target", root / "link");
  if (c.folder_at_normalised) fs::create_directories(root / "cfg/qpa-driver");
  env.set("XDG_CONFIG_HOME", (root / c.xdg).string());
  const fs::path exe = executable_script(tmp, "bin/e-tarvo");
  app.config.api_key = "k";
  install_service_for(app, exe);
  EXPECT_EQ(app.message, "Service installé et activé.");
  const fs::path dir = root / c.settings_folder;
  EXPECT_EQ(read_file(dir / "config.json"), config_json_text(app.config));
  EXPECT_EQ(read_file(dir / ".env"), env_file_text(app.config));
  EXPECT_EQ(read_file(unit_file_path()), unit_file_text(exe.string(), dir, dir / ".env"));
}

// Worked case: "link/../cfg" goes into link, which is elsewhere/target. ".." then leads to
// elsewhere, so the settings land in elsewhere/cfg/qpa-driver, while textual normalising would
// give root/cfg. "link/cfg" has no "..", so the link is kept in the named path rather than
// resolved.
INSTANTIATE_TEST_SUITE_P(
    Links, InstallLinkedFolder,
    ::testing::Values(
        LinkedFolderCase{"DotDotAfterLink", "link/../cfg", false, "elsewhere/cfg/qpa-driver"},
        LinkedFolderCase{"DotDotAfterLinkOverAnotherFolder", "link/../cfg", true,
                         "elsewhere/cfg/qpa-driver"},
        LinkedFolderCase{"LinkWithoutDotDotKeptAsNamed", "link/cfg", false, "link/cfg/qpa-driver"}),
    [](const auto& info) { return info.param.name; });

struct InstallFailure {
  std::string name;
  // The systemctl subcommand made to fail, and its exit status.
  std::string subcommand;
  int code;
  // The calls the fake must have seen: the list ends at the failing step.
  std::vector<std::string> calls;
  std::string message;
  friend void PrintTo(const InstallFailure& c, std::ostream* os) { *os << c.name; }
};

class InstallSystemctlFailure : public ServiceControl,
                                public ::testing::WithParamInterface<InstallFailure> {};

// A failed step ends install at once: no later step runs and no state query follows. The state
// stays NotInstalled.
TEST_P(InstallSystemctlFailure, StopsAtFirstErrorAndKeepsState) {
  app.service_state = ServiceState::NotInstalled;
  fake.exit_code(GetParam().subcommand, GetParam().code);
  install_service(app);
  EXPECT_EQ(app.message, GetParam().message);
  EXPECT_TRUE(app.message_is_error);
  EXPECT_EQ(app.service_state, ServiceState::NotInstalled);
  EXPECT_EQ(fake.calls(), GetParam().calls);
}

// If the reload fails, enable is never run. If enable fails, the reload has already happened.
INSTANTIATE_TEST_SUITE_P(
    Steps, InstallSystemctlFailure,
    ::testing::Values(InstallFailure{"Reload",
                                     "daemon-reload",
                                     1,
                                     {RELOAD},
                                     "Erreur installation : systemctl a échoué (code Some(1))"},
                      InstallFailure{"Enable",
                                     "enable",
                                     4,
                                     {RELOAD, ENABLE},
                                     "Erreur installation : systemctl a échoué (code Some(4))"}),
    [](const auto& info) { return info.param.name; });

// The unit file is written before systemctl is needed, and it stays on disk when the reload cannot
// run.
TEST_F(ServiceControl, InstallWithoutSystemctl) {
  hide_systemctl();
  install_service(app);
  EXPECT_EQ(app.message, "Erreur installation : systemctl: No such file or directory");
  EXPECT_TRUE(fs::exists(unit));
}

struct BadExecutable {
  std::string name;
  // The error alternative stands for the case where the running executable's path could not be
  // found. Its text is passed through unchanged after the install prefix.
  std::expected<fs::path, std::string> executable;
  std::string message;
  friend void PrintTo(const BadExecutable& c, std::ostream* os) { *os << c.name; }
};

class InstallRefusesExecutable : public ServiceControl,
                                 public ::testing::WithParamInterface<BadExecutable> {};

// Refusing the executable happens after the settings are saved but before any unit is written or
// systemctl is run. The previous state, Running here, is kept.
TEST_P(InstallRefusesExecutable, NoUnitButSettingsSaved) {
  app.service_state = ServiceState::Running;
  install_service_for(app, GetParam().executable);
  EXPECT_EQ(app.message, "Erreur installation : " + GetParam().message);
  EXPECT_TRUE(app.message_is_error);
  EXPECT_EQ(app.service_state, ServiceState::Running);
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_THAT(fake.calls(), IsEmpty());
  EXPECT_TRUE(fs::exists(home.path() / ".config/qpa-driver/config.json"));
}

// From the cases, the executable path is refused if it is not valid UTF-8, is relative, contains a
// control character, or contains a single quote or a backslash. Each refusal has its own text,
// which names the offending character or path.
INSTANTIATE_TEST_SUITE_P(
    Paths, InstallRefusesExecutable,
    ::testing::Values(
        BadExecutable{"NotUtf8", fs::path("/opt/e\xff/e-tarvo"), "Chemin non valide"},
        BadExecutable{"Unknown",
                      std::unexpected(std::string(
                          "Impossible de déterminer le chemin de l'exécutable : No such file")),
                      "Impossible de déterminer le chemin de l'exécutable : No such file"},
        BadExecutable{"Relative", fs::path("bin/e-tarvo"),
                      "Le chemin de l'exécutable n'est pas un chemin absolu : bin/e-tarvo"},
        BadExecutable{"LineFeed", fs::path("/opt/a\nb/e-tarvo"),
                      "Le chemin de l'exécutable contient un caractère de contrôle"},
        BadExecutable{"Quote", fs::path("/opt/it's/e-tarvo"),
                      "Le chemin de l'exécutable contient un caractère refusé par systemd : '"},
        BadExecutable{"Backslash", fs::path("/opt/a\\b/e-tarvo"),
                      "Le chemin de l'exécutable contient un caractère refusé par systemd : \\"}),
    [](const auto& info) { return info.param.name; });

// The current directory is a temporary folder, so a relative configuration folder cannot touch the
// real one.
TEST_F(ServiceControl, InstallRefusesConfigurationFolderTheUnitCannotName) {
  TempDir work;
  e_tarvo_test::ScopedCwd cwd(work.path());
  {
    ScopedEnv relative_home;
    // HOME "rel" with no XDG gives the configuration folder rel/.config/qpa-driver. It is refused
    // because it is not absolute.
    relative_home.set("HOME", "rel").unset("XDG_CONFIG_HOME");
    install_service_for(app, fs::path("/usr/bin/e-tarvo"));
    EXPECT_EQ(app.message,
              "Erreur installation : Le dossier de configuration n'est pas un chemin absolu : "
              "rel/.config/qpa-driver");
  }
  {
    ScopedEnv tab_home;
    // A tab in HOME puts a control character into the configuration folder, which is refused. Each
    // inner ScopedEnv restores the fixture's variables when its block ends.
    tab_home.set("HOME", (work.path() / "a\tb").string()).unset("XDG_CONFIG_HOME");
    install_service_for(app, fs::path("/usr/bin/e-tarvo"));
    EXPECT_EQ(app.message,
              "Erreur installation : Le dossier de configuration contient un caractère de "
              "contrôle");
  }
  // Neither refusal wrote a unit or ran systemctl.
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_THAT(fake.calls(), IsEmpty());
}

// A plain file is used as XDG_CONFIG_HOME, so creating the systemd folder beneath it fails. Only
// the prefix is compared, because the system's error text follows it.
TEST_F(ServiceControl, InstallFileErrors) {
  auto file = home.write("plain-file", "x");
  {
    ScopedEnv xdg;
    xdg.set("XDG_CONFIG_HOME", file.string());
    install_service(app);
    ASSERT_TRUE(app.message.has_value());
    EXPECT_THAT(*app.message,
                ::testing::StartsWith("Erreur installation : Impossible de créer le répertoire "
                                      "systemd : "));
  }
  // A non-empty folder stands where the unit file should go, so writing it fails with "Is a
  // directory" before any systemctl call.
  fs::create_directories(unit / "sub");  // the unit path is a folder
  install_service(app);
  EXPECT_EQ(app.message, "Erreur installation : Écriture service : Is a directory");
  EXPECT_TRUE(app.message_is_error);
  EXPECT_THAT(fake.calls(), IsEmpty());
}

// ---- uninstall ----

TEST_F(ServiceControl, UninstallStopsDisablesRemovesAndReloads) {
  // The order is: stop, disable, remove the unit file, then reload, so the reload no longer sees
  // the unit. The state becomes NotInstalled.
  create_unit();
  app.service_state = ServiceState::Running;
  uninstall_service(app);
  EXPECT_THAT(fake.calls(), ElementsAre(STOP, DISABLE, RELOAD));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(app.service_state, ServiceState::NotInstalled);
  EXPECT_EQ(app.message, "Service désinstallé.");
  EXPECT_FALSE(app.message_is_error);
}

// No unit file exists and every systemctl step fails, yet uninstall reports success and sets
// NotInstalled. The second run, without systemctl at all, gives the same message.
TEST_F(ServiceControl, UninstallIgnoresSystemctlFailures) {
  app.service_state = ServiceState::Stopped;
  fake.exit_code("stop", 5).exit_code("disable", 1).exit_code("daemon-reload", 1);
  uninstall_service(app);
  EXPECT_THAT(fake.calls(), ElementsAre(STOP, DISABLE, RELOAD));
  EXPECT_EQ(app.service_state, ServiceState::NotInstalled);
  EXPECT_EQ(app.message, "Service désinstallé.");
  hide_systemctl();
  uninstall_service(app);
  EXPECT_EQ(app.message, "Service désinstallé.");
}

// A non-empty folder cannot be removed. The removal error is reported, the reload after it is
// skipped, and the state stays Stopped.
TEST_F(ServiceControl, UninstallRemovalFailureSkipsReload) {
  fs::create_directories(unit / "sub");  // a folder that is not empty cannot be removed
  app.service_state = ServiceState::Stopped;
  uninstall_service(app);
  ASSERT_TRUE(app.message.has_value());
  EXPECT_THAT(*app.message,
              ::testing::StartsWith("Erreur désinstallation : Suppression service : "));
  EXPECT_TRUE(app.message_is_error);
  EXPECT_EQ(app.service_state, ServiceState::Stopped);
  EXPECT_THAT(fake.calls(), ElementsAre(STOP, DISABLE));
}

// ---- start and stop ----

struct StartStopCase {
  std::string name;
  // The action under test, start_service or stop_service.
  void (*action)(GuiApp&);
  std::string verb;
  // Drives how the fake is set up. Ok leaves its defaults, Exit5 and Killed make the verb fail,
  // and Missing hides systemctl.
  enum Outcome { Ok, Exit5, Killed, Missing } outcome;
  std::vector<std::string> calls;
  std::string message;
  ServiceState state;  // starting from Stopped for start, Running for stop
  friend void PrintTo(const StartStopCase& c, std::ostream* os) { *os << c.name; }
};

class StartStop : public ServiceControl, public ::testing::WithParamInterface<StartStopCase> {};

// Start begins from Stopped with the fake reporting "active", so a successful start's follow-up
// query gives Running. Stop begins from Running with the fake's default output, so its query gives
// Stopped.
TEST_P(StartStop, MessageAndState) {
  const auto& c = GetParam();
  create_unit();
  ServiceState before = c.verb == "start" ? ServiceState::Stopped : ServiceState::Running;
  app.service_state = before;
  if (c.verb == "start") fake.active();
  if (c.outcome == StartStopCase::Exit5) fake.exit_code(c.verb, 5);
  if (c.outcome == StartStopCase::Killed) fake.killed_by(c.verb, SIGKILL);
  if (c.outcome == StartStopCase::Missing) hide_systemctl();
  c.action(app);
  EXPECT_EQ(app.message, c.message);
  // Every outcome other than Ok must produce an error message.
  EXPECT_EQ(app.message_is_error, c.outcome != StartStopCase::Ok);
  EXPECT_EQ(app.service_state, c.state);
  // For Missing the fake is never reached, so its call list is not compared.
  if (c.outcome != StartStopCase::Missing) {
    EXPECT_EQ(fake.calls(), c.calls);
  }
}

// Success runs the verb, then is-active, and takes the state from that query. Any failure stops
// after the verb, keeps the starting state and prefixes the runner's text with "Erreur : ".
INSTANTIATE_TEST_SUITE_P(
    Outcomes, StartStop,
    ::testing::Values(StartStopCase{"StartOk",
                                    start_service,
                                    "start",
                                    StartStopCase::Ok,
                                    {START, IS_ACTIVE},
                                    "Service démarré.",
                                    ServiceState::Running},
                      StartStopCase{"StartExit5",
                                    start_service,
                                    "start",
                                    StartStopCase::Exit5,
                                    {START},
                                    "Erreur : systemctl a échoué (code Some(5))",
                                    ServiceState::Stopped},
                      StartStopCase{"StartKilled",
                                    start_service,
                                    "start",
                                    StartStopCase::Killed,
                                    {START},
                                    "Erreur : systemctl a échoué (code None)",
                                    ServiceState::Stopped},
                      StartStopCase{"StartMissing",
                                    start_service,
                                    "start",
                                    StartStopCase::Missing,
                                    {},
                                    "Erreur : systemctl: No such file or directory",
                                    ServiceState::Stopped},
                      StartStopCase{"StopOk",
                                    stop_service,
                                    "stop",
                                    StartStopCase::Ok,
                                    {STOP, IS_ACTIVE},
                                    "Service arrêté.",
                                    ServiceState::Stopped},
                      StartStopCase{"StopExit5",
                                    stop_service,
                                    "stop",
                                    StartStopCase::Exit5,
                                    {STOP},
                                    "Erreur : systemctl a échoué (code Some(5))",
                                    ServiceState::Running}),
    [](const auto& info) { return info.param.name; });

}  // namespace
