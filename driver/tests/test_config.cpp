// Runtime configuration: the variable rules, the two ".env" files and their
// precedence, the common ".env" syntax and the per-user line rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <thread>

#include "child_process.hpp"
#include "config.hpp"
#include "test_env.hpp"

namespace e_tarvo_driver {
namespace {

using e_tarvo_test::ScopedCwd;
using e_tarvo_test::ScopedEnv;
using e_tarvo_test::TempDir;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Checks how the runtime configuration is read. The variable tests set one variable at a time and
// compare field_text's view of the field read by read_env_config. The precedence tests put a
// process value, a working-directory ".env" and a per-user ".env" side by side under
// load_runtime_config. The remaining tests call the parsers and loaders directly: the per-user
// path and line rules, the upward search for the working-directory file, and read_common_env with
// a map as its environment. ScopedEnv, TempDir and ScopedCwd give each test its own variables,
// files and working directory.
constexpr const char* CONFIG_VARIABLES[] = {
    "DEVICE_PORT", "DEVICE_VID",          "DEVICE_PID", "DEVICE_BAUD",    "DRIVER_PORT",
    "DRIVER_HOST", "DRIVER_CORS_ORIGINS", "QPA_MOCK",   "DRIVER_API_KEY",
};

// Unsets every variable of the record (restored afterwards).
void unset_config_variables(ScopedEnv& env) {
  // Without this, a value from the shell running the tests would reach read_env_config, and the
  // expected defaults would not hold.
  for (const char* name : CONFIG_VARIABLES) env.unset(name);
}

// The field that `variable` feeds, as text.
std::string field_text(const RuntimeConfig& c, std::string_view variable) {
  // Maps a variable name to the field it feeds, so every table can state its expectation as one
  // string whatever the field's type.
  if (variable == "DEVICE_PORT") return c.device_port;
  if (variable == "DEVICE_VID") return c.device_vid;
  if (variable == "DEVICE_PID") return c.device_pid;
  if (variable == "DEVICE_BAUD") return std::to_string(c.device_baud);
  if (variable == "DRIVER_PORT") return std::to_string(c.driver_port);
  if (variable == "DRIVER_HOST") return c.driver_host;
  if (variable == "DRIVER_API_KEY") return c.api_key;
  if (variable == "QPA_MOCK") return c.mock ? "true" : "false";
  if (variable == "DRIVER_CORS_ORIGINS") {
    // The origins are joined with "|" inside brackets, so order and count show in one string:
    // "a,b" gives "[a|b]" and no origin gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < c.cors_origins.size(); ++i)
      out += (i ? "|" : "") + c.cors_origins[i];
    return out + "]";
  }
  // ADD_FAILURE records the failure but lets the test continue; the empty result then fails the
  // comparison as well.
  ADD_FAILURE() << "unknown variable " << variable;
  return {};
}

// `text` with its first "<NUL>" replaced by a NUL character.
std::string with_nul(std::string text) {
  // Building the std::string from a C literal would stop at an embedded NUL, so the marker is
  // swapped in afterwards; 5 is the length of "<NUL>".
  auto at = text.find("<NUL>");
  if (at != std::string::npos) text.replace(at, 5, std::string(1, '\0'));
  return text;
}

std::optional<std::string> getenv_text(const char* name) {
  // Returns nullopt only when the variable is unset, which keeps it apart from a variable set to
  // "" (the QPA_MOCK row of the precedence test needs this).
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// ---- The rules of every variable -------------------------------------------

struct VariableCase {
  // Used only as the test's name suffix and in failure output.
  const char* name;
  const char* variable;
  // nullopt leaves the variable unset, while "" sets it to an empty value; several rows expect
  // different results for the two.
  std::optional<std::string> value;  // none: not set
  std::string expected;
  friend void PrintTo(const VariableCase& c, std::ostream* os) { *os << c.name; }
};

class VariableRuleTest : public ::testing::TestWithParam<VariableCase> {};

// Every configuration variable is cleared first, so only the one under test differs from its
// default.
TEST_P(VariableRuleTest, FieldFromEnvironment) {
  const auto& c = GetParam();
  ScopedEnv env;
  unset_config_variables(env);
  if (c.value) env.set(c.variable, *c.value);
  EXPECT_EQ(field_text(config_detail::read_env_config(), c.variable), c.expected);
}

// A named nullopt, so the tables read "unset" instead of std::nullopt.
const std::optional<std::string> UNSET;

// The baud accepts only ASCII decimal digits with at most one leading "+", up to 4294967295, and
// any other text falls back to 115200 with nothing trimmed. The port is limited to 65535: 65536
// falls back to 38917 and does not wrap around. An explicit 0 is kept.
INSTANTIATE_TEST_SUITE_P(
    Numbers, VariableRuleTest,
    ::testing::Values(VariableCase{"BaudPlain", "DEVICE_BAUD", "9600", "9600"},
                      VariableCase{"BaudPlusSign", "DEVICE_BAUD", "+9600", "9600"},
                      VariableCase{"BaudLeadingBlank", "DEVICE_BAUD", " 9600", "115200"},
                      VariableCase{"BaudTrailingBlank", "DEVICE_BAUD", "9600 ", "115200"},
                      VariableCase{"BaudNegative", "DEVICE_BAUD", "-9600", "115200"},
                      VariableCase{"BaudHexadecimal", "DEVICE_BAUD", "0x2580", "115200"},
                      VariableCase{"BaudEmpty", "DEVICE_BAUD", "", "115200"},
                      VariableCase{"BaudPlusOnly", "DEVICE_BAUD", "+", "115200"},
                      VariableCase{"BaudTwoSigns", "DEVICE_BAUD", "++9600", "115200"},
                      VariableCase{"BaudNonAsciiDigits", "DEVICE_BAUD", "٩٦٠٠", "115200"},
                      VariableCase{"BaudLargest", "DEVICE_BAUD", "4294967295", "4294967295"},
                      VariableCase{"BaudTooLarge", "DEVICE_BAUD", "4294967296", "115200"},
                      VariableCase{"BaudNotText", "DEVICE_BAUD", "96\xFF", "115200"},
                      VariableCase{"BaudUnset", "DEVICE_BAUD", UNSET, "115200"},
                      VariableCase{"PortZero", "DRIVER_PORT", "0", "0"},
                      VariableCase{"PortLeadingZeros", "DRIVER_PORT", "+008080", "8080"},
                      VariableCase{"PortLargest", "DRIVER_PORT", "65535", "65535"},
                      VariableCase{"PortTooLarge", "DRIVER_PORT", "70000", "38917"},
                      VariableCase{"PortJustTooLarge", "DRIVER_PORT", "65536", "38917"},
                      VariableCase{"PortHugeNumber", "DRIVER_PORT", "99999999999999999999999",
                                   "38917"},
                      VariableCase{"PortEmpty", "DRIVER_PORT", "", "38917"},
                      VariableCase{"PortUnset", "DRIVER_PORT", UNSET, "38917"}),
    [](const auto& info) { return std::string(info.param.name); });

// VID and PID are upper-cased, non-ASCII letters included ("ß" becomes "SS"), and never trimmed.
// An empty value stays empty while an unset one takes the default. A value that is not valid UTF-8
// counts as unset. The origins are split on commas, trimmed of blanks (Unicode spaces too) and
// emptied of blank entries, and their order is kept.
INSTANTIATE_TEST_SUITE_P(
    Texts, VariableRuleTest,
    ::testing::Values(VariableCase{"VidLowerCase", "DEVICE_VID", "03eb", "03EB"},
                      VariableCase{"VidUnset", "DEVICE_VID", UNSET, "03EB"},
                      VariableCase{"VidEmpty", "DEVICE_VID", "", ""},
                      VariableCase{"VidNotTrimmed", "DEVICE_VID", " 03eb ", " 03EB "},
                      VariableCase{"VidNonAscii", "DEVICE_VID", "ßé", "SSÉ"},
                      VariableCase{"VidNotText", "DEVICE_VID", "03\xFF", "03EB"},
                      VariableCase{"PidUnset", "DEVICE_PID", UNSET, "6119"},
                      VariableCase{"PidEmpty", "DEVICE_PID", "", ""},
                      VariableCase{"PidLowerCase", "DEVICE_PID", "6119ab", "6119AB"},
                      VariableCase{"DevicePortUnset", "DEVICE_PORT", UNSET, ""},
                      VariableCase{"DevicePortNotTrimmed", "DEVICE_PORT", " /dev/ttyACM0 ",
                                   " /dev/ttyACM0 "},
                      VariableCase{"HostUnset", "DRIVER_HOST", UNSET, "127.0.0.1"},
                      VariableCase{"HostEmpty", "DRIVER_HOST", "", ""},
                      VariableCase{"HostNotTrimmed", "DRIVER_HOST", " 0.0.0.0", " 0.0.0.0"},
                      VariableCase{"ApiKeyUnset", "DRIVER_API_KEY", UNSET, ""},
                      VariableCase{"ApiKeyVerbatim", "DRIVER_API_KEY", " k=\"1\" ", " k=\"1\" "},
                      VariableCase{"ApiKeyNotText", "DRIVER_API_KEY", "\xC3", ""},
                      VariableCase{"CorsTwoOriginsCleaned", "DRIVER_CORS_ORIGINS",
                                   "  https://a.example , ,https://b.example\t,",
                                   "[https://a.example|https://b.example]"},
                      VariableCase{"CorsOrderKept", "DRIVER_CORS_ORIGINS", "http://z,http://a",
                                   "[http://z|http://a]"},
                      VariableCase{"CorsUnicodeBlanks", "DRIVER_CORS_ORIGINS",
                                   "\xC2\xA0http://a\xE3\x80\x80", "[http://a]"},
                      VariableCase{"CorsOnlySeparators", "DRIVER_CORS_ORIGINS", " , ,", "[]"},
                      VariableCase{"CorsEmpty", "DRIVER_CORS_ORIGINS", "", "[]"},
                      VariableCase{"CorsUnset", "DRIVER_CORS_ORIGINS", UNSET, "[]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the exact texts "1" and "true" turn the mock on: no other case, no blanks around them and
// no other word.
INSTANTIATE_TEST_SUITE_P(
    Mock, VariableRuleTest,
    ::testing::Values(VariableCase{"One", "QPA_MOCK", "1", "true"},
                      VariableCase{"True", "QPA_MOCK", "true", "true"},
                      VariableCase{"UpperCaseTrue", "QPA_MOCK", "TRUE", "false"},
                      VariableCase{"Yes", "QPA_MOCK", "yes", "false"},
                      VariableCase{"BlankBeforeOne", "QPA_MOCK", " 1", "false"},
                      VariableCase{"BlankAfterTrue", "QPA_MOCK", "true ", "false"},
                      VariableCase{"Zero", "QPA_MOCK", "0", "false"},
                      VariableCase{"Empty", "QPA_MOCK", "", "false"},
                      VariableCase{"Unset", "QPA_MOCK", UNSET, "false"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Precedence of the sources ---------------------------------------------

TEST(LoadRuntimeConfig, ProcessThenWorkingDirThenUserFileThenDefaults) {
  // Each row gives a variable's value in up to three sources and the value that must win.
  struct Row {
    const char* variable;
    std::optional<std::string> process, working_dir, user;
    std::string expected;
  };
  // Together the rows cover every pairing: the process over both files, the working-directory file
  // over the per-user file, the per-user file over the defaults, and the defaults when nothing is
  // set.
  const std::vector<Row> rows = {
      {"DEVICE_PORT", "/dev/process", "/dev/workdir", "/dev/user", "/dev/process"},
      {"DEVICE_VID", UNSET, "abcd", "ef01", "ABCD"},
      {"DEVICE_PID", UNSET, UNSET, "beef", "BEEF"},
      {"DEVICE_BAUD", UNSET, UNSET, "+9600", "9600"},
      {"DRIVER_PORT", "1234", UNSET, "4321", "1234"},
      {"DRIVER_HOST", UNSET, UNSET, UNSET, "127.0.0.1"},
      {"DRIVER_API_KEY", UNSET, "from-workdir", UNSET, "from-workdir"},
      {"QPA_MOCK", "", "1", "1", "false"},  // set but empty still counts as set
  };
  TempDir dir;
  ScopedEnv env;
  unset_config_variables(env);
  // Points the per-user file into the temporary folder so that the real user's file is never read.
  env.set("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
  std::string working_dir_file, user_file;
  for (const auto& row : rows) {
    if (row.process) env.set(row.variable, *row.process);
    if (row.working_dir)
      working_dir_file += std::string(row.variable) + "=" + *row.working_dir + "\n";
    // Each non-empty source becomes one "NAME=value" line of its file.
    if (row.user) user_file += std::string(row.variable) + "=" + *row.user + "\n";
  }
  // The working-directory file sits one level up: the search climbs to it.
  dir.write("work/.env", working_dir_file);
  // The start folder holds no ".env" of its own, so the value can only come from the search
  // climbing one level.
  std::filesystem::create_directories(dir.path() / "work/sub");
  // Matches the path user_env_path builds from XDG_CONFIG_HOME (see the UserEnvPathTest cases).
  dir.write("xdg/pombix/qpa-driver/.env", user_file);
  ScopedCwd cwd(dir.path() / "work/sub");

  // Reads both files and the process environment, in the precedence the rows describe.
  auto config = load_runtime_config();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variable);
    EXPECT_EQ(field_text(config, row.variable), row.expected);
  }
  // What the files set stays in the environment.
  EXPECT_EQ(getenv_text("DEVICE_PID"), "beef");
  // Values the files supplied are left in the process environment, not only in the returned
  // record.
  EXPECT_EQ(getenv_text("DRIVER_API_KEY"), "from-workdir");
  // The empty process value was not replaced by the files' "1".
  EXPECT_EQ(getenv_text("QPA_MOCK"), "");
}

// An empty XDG_CONFIG_HOME yields a relative base resolved against the working directory, not a
// fallback to HOME's .config.
TEST(LoadRuntimeConfig, EmptyXdgConfigHomeLooksUnderWorkingDir) {
  TempDir dir;
  ScopedEnv env;
  unset_config_variables(env);
  // set and unset return the ScopedEnv, so the calls chain.
  env.set("XDG_CONFIG_HOME", "").set("HOME", (dir.path() / "home").string());
  dir.write("pombix/qpa-driver/.env", "DRIVER_HOST=relative\n");
  dir.write("home/.config/pombix/qpa-driver/.env", "DRIVER_HOST=home\n");
  ScopedCwd cwd(dir.path());
  EXPECT_EQ(load_runtime_config().driver_host, "relative");
}

// XDG_CONFIG_HOME names a folder that does not exist and the working directory has no ".env", so
// every field must equal a default-constructed RuntimeConfig.
TEST(LoadRuntimeConfig, NoFilesGiveDefaults) {
  TempDir dir;
  ScopedEnv env;
  unset_config_variables(env);
  env.set("XDG_CONFIG_HOME", (dir.path() / "none").string());
  ScopedCwd cwd(dir.path());
  auto c = load_runtime_config();
  RuntimeConfig defaults;
  for (const char* variable : CONFIG_VARIABLES)
    EXPECT_EQ(field_text(c, variable), field_text(defaults, variable)) << variable;
}

// config() caches one record for the whole process, and this test changes the environment and
// working directory with setenv and chdir, so it runs in a child process that the rest of the
// suite never sees.
TEST(Config, BuiltOnceWhicheverThreadComesFirst) {
  auto child = e_tarvo_test::run_in_child([] {
    TempDir dir;
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    ::setenv("DEVICE_PORT", "/dev/first", 1);
    std::filesystem::current_path(dir.path());
    // Eight threads race on the first call; each stores the address it got.
    std::vector<const RuntimeConfig*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&seen, i] { seen[i] = &config(); });
    for (auto& t : threads) t.join();
    // All threads must see one object built from the value set before the race; exit code 1 marks
    // a failure here and 2 the check below.
    for (auto* c : seen)
      if (c != seen[0] || c->device_port != "/dev/first") return 1;
    ::setenv("DEVICE_PORT", "/dev/second", 1);
    // A later change to the environment must not rebuild the cached record.
    return config().device_port == "/dev/first" ? 0 : 2;
  });
  EXPECT_EQ(child.status, 0);
}

// ---- Per-user file ---------------------------------------------------------

struct PathCase {
  const char* name;
  // nullopt leaves the variable unset and "" sets it empty, as in VariableCase.
  std::optional<std::string> xdg, home;
  std::string expected;
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

class UserEnvPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(UserEnvPathTest, BaseFolder) {
  const auto& c = GetParam();
  ScopedEnv env;
  // Both variables are cleared so that only what the case sets is seen.
  env.unset("XDG_CONFIG_HOME").unset("HOME");
  if (c.xdg) env.set("XDG_CONFIG_HOME", *c.xdg);
  if (c.home) env.set("HOME", *c.home);
  EXPECT_EQ(config_detail::user_env_path().string(), c.expected);
}

// A non-empty XDG_CONFIG_HOME is used as it is, even when relative. An empty one gives a relative
// path with no base. One that is not valid UTF-8 falls back to HOME's ".config". An empty HOME
// gives a relative ".config". With neither variable set, the path is the fixed one under "/etc".
INSTANTIATE_TEST_SUITE_P(
    Cases, UserEnvPathTest,
    ::testing::Values(PathCase{"Xdg", "/x", "/h", "/x/pombix/qpa-driver/.env"},
                      PathCase{"XdgEmpty", "", "/h", "pombix/qpa-driver/.env"},
                      PathCase{"XdgRelative", "rel", UNSET, "rel/pombix/qpa-driver/.env"},
                      PathCase{"Home", UNSET, "/h", "/h/.config/pombix/qpa-driver/.env"},
                      PathCase{"XdgNotText", "/x\xFF", "/h", "/h/.config/pombix/qpa-driver/.env"},
                      PathCase{"HomeEmpty", UNSET, "", ".config/pombix/qpa-driver/.env"},
                      PathCase{"Neither", UNSET, UNSET, "/etc/pombix/qpa-driver/.env"}),
    [](const auto& info) { return std::string(info.param.name); });

struct UserLinesCase {
  const char* name;
  std::string content;
  Pairs expected;
  friend void PrintTo(const UserLinesCase& c, std::ostream* os) { *os << c.name; }
};

class UserLinesTest : public ::testing::TestWithParam<UserLinesCase> {};

// parse_user_env returns the assignments in file order, duplicates included.
TEST_P(UserLinesTest, Assignments) {
  EXPECT_EQ(config_detail::parse_user_env(GetParam().content), GetParam().expected);
}

// In the per-user file the line rules are these. One pair of matching quotes is removed without
// trimming inside them. Nothing is escaped or expanded, and a "#" inside a value is kept. Blanks
// around the name and value go. Lines starting with "#", lines without "=" and empty names are
// skipped. "export" stays part of the name. The value is cut at the first "=" only. A CR before LF
// is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserLinesTest,
    ::testing::Values(
        UserLinesCase{
            "DoubleQuotedPath", "DEVICE_PORT=\"/dev/ttyACM0\"", {{"DEVICE_PORT", "/dev/ttyACM0"}}},
        UserLinesCase{"TwoSingleQuotes", "A=''", {{"A", ""}}},
        UserLinesCase{"MismatchedQuotesKept", "A=\"x'", {{"A", "\"x'"}}},
        UserLinesCase{"LoneQuoteKept", "A=\"", {{"A", "\""}}},
        UserLinesCase{"InsideQuotesNotTrimmed", "A=\" v \"", {{"A", " v "}}},
        UserLinesCase{"CommentAndNoEquals", "# A=1\nNOEQUALS\n\n   \nB=2", {{"B", "2"}}},
        UserLinesCase{"BlanksDropped", "  A  =  v w  \t", {{"A", "v w"}}},
        UserLinesCase{"EmptyNameSkipped", " =v\nB=", {{"B", ""}}},
        UserLinesCase{"CutAtFirstEquals", "A=b=c", {{"A", "b=c"}}},
        UserLinesCase{"NothingInterpreted", "A=$HOME\\n # c", {{"A", "$HOME\\n # c"}}},
        UserLinesCase{"ExportIsPartOfName", "export A=1", {{"export A", "1"}}},
        UserLinesCase{"CarriageReturns", "A=1\r\nB='x'\r\n", {{"A", "1"}, {"B", "x"}}},
        UserLinesCase{"DuplicatesInOrder", "A=1\nA=2", {{"A", "1"}, {"A", "2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The file applies its first assignment of a name only, and never overrides a value the process
// already has. A process value that is not valid UTF-8 does get replaced. A value with an embedded
// NUL is not set, yet the line after it is still applied.
TEST(LoadUserEnv, FirstLineWinsAndEnvironmentWins) {
  TempDir dir;
  ScopedEnv env;
  env.unset("E_TARVO_T_A").set("E_TARVO_T_B", "process").set("E_TARVO_T_C", "\xFF");
  env.unset("E_TARVO_T_NUL").unset("E_TARVO_T_AFTER");
  auto file = dir.write(".env", with_nul("E_TARVO_T_A=1\nE_TARVO_T_A=2\nE_TARVO_T_B=file\n"
                                         "E_TARVO_T_C=text\nE_TARVO_T_NUL=a<NUL>b\n"
                                         "E_TARVO_T_AFTER=yes\n"));
  config_detail::load_user_env(file);
  EXPECT_EQ(getenv_text("E_TARVO_T_A"), "1");
  EXPECT_EQ(getenv_text("E_TARVO_T_B"), "process");
  EXPECT_EQ(getenv_text("E_TARVO_T_C"), "text");  // a value that is not text counts as not set
  EXPECT_EQ(getenv_text("E_TARVO_T_NUL"), UNSET);
  EXPECT_EQ(getenv_text("E_TARVO_T_AFTER"), "yes");
}

// One byte that is not UTF-8 anywhere in the file rejects all of it, the valid line before it
// included.
TEST(LoadUserEnv, FileNotUtf8IgnoredAsAWhole) {
  TempDir dir;
  ScopedEnv env;
  env.unset("E_TARVO_T_A").unset("E_TARVO_T_B");
  config_detail::load_user_env(dir.write(".env", "E_TARVO_T_A=1\nE_TARVO_T_B=caf\xE9\n"));
  EXPECT_EQ(getenv_text("E_TARVO_T_A"), UNSET);
  EXPECT_EQ(getenv_text("E_TARVO_T_B"), UNSET);
}

TEST(LoadUserEnv, MissingOrUnreadableFileDoesNothing) {
  TempDir dir;
  // A missing path, a folder and a FIFO all leave the environment as it was.
  config_detail::load_user_env(dir.path() / "missing");
  std::filesystem::create_directory(dir.path() / "folder");
  config_detail::load_user_env(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer appears, so the loader has to pass over it
  // instead of reading it.
  config_detail::load_user_env(dir.path() / "fifo");  // must not hang
}

// ---- Working-directory file: the search ------------------------------------

struct SearchCase {
  // Kinds of entries a case can create under the temporary folder.
  enum Kind { File, Folder, Link, Fifo };
  struct Entry {
    Kind kind;
    std::string path;
    // For a Link, the target is relative to the link's own folder, as create_symlink stores it.
    std::string content;  // file content or link target
  };
  const char* name;
  std::vector<Entry> entries;
  std::string start;
  std::optional<std::string> expected;
  friend void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }
};

class WorkingDirSearchTest : public ::testing::TestWithParam<SearchCase> {};

// Builds the tree described by the case, then searches from its start folder upward.
TEST_P(WorkingDirSearchTest, FileFound) {
  const auto& c = GetParam();
  TempDir dir;
  ScopedEnv env;
  env.unset("E_TARVO_T_WD");
  for (const auto& e : c.entries) {
    auto path = dir.path() / e.path;
    // Parent folders are created first, so an entry can sit at any depth.
    std::filesystem::create_directories(path.parent_path());
    switch (e.kind) {
      case SearchCase::File:
        dir.write(e.path, e.content);
        break;
      case SearchCase::Folder:
        std::filesystem::create_directories(path);
        break;
      case SearchCase::Link:
        std::filesystem::create_symlink(e.content, path);
        break;
      case SearchCase::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    }
  }
  // The start folder may hold no entry, so it is created explicitly.
  std::filesystem::create_directories(dir.path() / c.start);
  config_detail::load_working_dir_env(dir.path() / c.start);
  EXPECT_EQ(getenv_text("E_TARVO_T_WD"), c.expected);
}

using E = SearchCase::Entry;
// The nearest ".env" wins and the search climbs as far as it needs. A folder, a FIFO or a dangling
// link named ".env" is passed over and the search goes on upward. A link to a regular file is
// followed. A link that points to itself ends the search with nothing applied, even though
// "a/.env" exists above it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkingDirSearchTest,
    ::testing::Values(
        SearchCase{"InStartFolder", {{SearchCase::File, "a/b/.env", "E_TARVO_T_WD=b"}}, "a/b", "b"},
        SearchCase{"NearestWins",
                   {{SearchCase::File, "a/.env", "E_TARVO_T_WD=a"},
                    {SearchCase::File, "a/b/.env", "E_TARVO_T_WD=b"}},
                   "a/b",
                   "b"},
        SearchCase{
            "FoundTwoLevelsUp", {{SearchCase::File, "a/.env", "E_TARVO_T_WD=a"}}, "a/b/c", "a"},
        SearchCase{
            "FolderPassedOver",
            {{SearchCase::File, "a/.env", "E_TARVO_T_WD=a"}, {SearchCase::Folder, "a/b/.env", ""}},
            "a/b",
            "a"},
        SearchCase{
            "FifoPassedOver",
            {{SearchCase::File, "a/.env", "E_TARVO_T_WD=a"}, {SearchCase::Fifo, "a/b/.env", ""}},
            "a/b",
            "a"},
        SearchCase{"DanglingLinkIsNotFound",
                   {{SearchCase::File, "a/.env", "E_TARVO_T_WD=a"},
                    {SearchCase::Link, "a/b/.env", "missing"}},
                   "a/b",
                   "a"},
        SearchCase{"LinkToFileFollowed",
                   {{SearchCase::File, "a/real", "E_TARVO_T_WD=link"},
                    {SearchCase::Link, "a/b/.env", "../real"}},
                   "a/b",
                   "link"},
        SearchCase{"LinkLoopEndsSearch",
                   {{SearchCase::File, "a/.env", "E_TARVO_T_WD=a"},
                    {SearchCase::Link, "a/b/.env", ".env"}},
                   "a/b",
                   UNSET}),
    [](const auto& info) { return std::string(info.param.name); });

// The process value of A is kept and only the first B applies. The value of NOT_TEXT is not valid
// UTF-8, so the file may replace it. The NUL value is dropped without stopping the read. REF
// expands both reference forms against the environment as it stands at that line. The unclosed
// quote on BAD stops everything from that line on, while the lines before it stay applied.
TEST(LoadWorkingDirEnv, AppliedInOrderUntilTheFirstBadLine) {
  TempDir dir;
  ScopedEnv env;
  env.set("E_TARVO_T_A", "process").set("E_TARVO_T_NOT_TEXT", "\xFF");
  for (const char* n :
       {"E_TARVO_T_B", "E_TARVO_T_NUL", "E_TARVO_T_REF", "E_TARVO_T_BAD", "E_TARVO_T_AFTER"})
    env.unset(n);
  dir.write(".env", with_nul("E_TARVO_T_A=file\n"
                             "E_TARVO_T_B=first\n"
                             "E_TARVO_T_B=second\n"
                             "E_TARVO_T_NOT_TEXT=text\n"
                             "E_TARVO_T_NUL=a<NUL>b\n"
                             "E_TARVO_T_REF=\"${E_TARVO_T_B}-$E_TARVO_T_A\"\n"
                             "E_TARVO_T_BAD=\"never closed\n"
                             "E_TARVO_T_AFTER=1\n"));
  config_detail::load_working_dir_env(dir.path());
  EXPECT_EQ(getenv_text("E_TARVO_T_A"), "process");
  EXPECT_EQ(getenv_text("E_TARVO_T_B"), "first");
  EXPECT_EQ(getenv_text("E_TARVO_T_NOT_TEXT"), "text");
  EXPECT_EQ(getenv_text("E_TARVO_T_NUL"), UNSET);
  EXPECT_EQ(getenv_text("E_TARVO_T_REF"), "first-process");
  EXPECT_EQ(getenv_text("E_TARVO_T_BAD"), UNSET);
  EXPECT_EQ(getenv_text("E_TARVO_T_AFTER"), UNSET);
}

// ---- Working-directory file: the common syntax -----------------------------

struct SyntaxCase {
  const char* name;
  std::string content;
  // complete is false when read_common_env stopped at a line it refused.
  Pairs expected;  // what reached the environment, in order
  bool complete = true;
  friend void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.name; }
};

// Reads `content` against an environment holding BASE=/opt/app.
std::pair<Pairs, bool> read_syntax(std::string_view content) {
  // std::less<> lets find take the string_view the lookup callback receives without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> environment = {{"BASE", "/opt/app"}};
  Pairs applied;
  // read_common_env resolves references through the first callback, hands each assignment to the
  // second, and returns whether it read the whole text.
  bool complete = config_detail::read_common_env(
      content,
      [&](std::string_view name) -> std::optional<std::string> {
        auto it = environment.find(name);
        return it == environment.end() ? std::nullopt : std::optional(it->second);
      },
      [&](std::string name, std::string value) {
        applied.emplace_back(name, value);
        // emplace never overwrites, so a reference sees the first value of a name while applied
        // still records every assignment.
        environment.emplace(name, value);  // the first assignment wins
      });
  return {applied, complete};
}

class CommonSyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(CommonSyntaxTest, Assignments) {
  // Both the applied assignments and the completion flag must match.
  auto [applied, complete] = read_syntax(GetParam().content);
  EXPECT_EQ(applied, GetParam().expected);
  EXPECT_EQ(complete, GetParam().complete);
}

// "export " is stripped but "export=1" names a variable. An unquoted value is trimmed, and "#"
// begins a comment only after a blank, so "a#b" and "#first" keep theirs. Single quotes are
// literal. Double quotes handle the escapes \n, \t, \", \\, \$ and \r, keep unknown escapes as
// written, and may span lines, with CRLF reduced to LF. An unknown reference expands to "", and a
// lone "$" is kept. A leading byte order mark is skipped.
INSTANTIATE_TEST_SUITE_P(
    Accepted, CommonSyntaxTest,
    ::testing::Values(
        SyntaxCase{"Plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
        SyntaxCase{"BlankAndCommentLines", "\n# c\n  # indented\n\t\nA=1\n\n", {{"A", "1"}}},
        SyntaxCase{"ExportPrefix", "export A=1\nexport\t B=2", {{"A", "1"}, {"B", "2"}}},
        SyntaxCase{
            "VariableNamedExport", "export=1\nexport =2", {{"export", "1"}, {"export", "2"}}},
        SyntaxCase{"BlanksAroundEquals", "  A \t= 1", {{"A", "1"}}},
        SyntaxCase{"EmptyValues",
                   "A=\nB= # c\nC=''\nD=\"\"",
                   {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
        SyntaxCase{"UnquotedCommentAndTrim",
                   "A=abc # note\nB=a#b\nC=  x\t#tab\nD=#first",
                   {{"A", "abc"}, {"B", "a#b"}, {"C", "x"}, {"D", "#first"}}},
        SyntaxCase{"UnquotedQuotesKept", "A=it's \"ok\"", {{"A", "it's \"ok\""}}},
        SyntaxCase{
            "SingleQuotesLiteral", "A='$BASE \\n \"x\" # y'", {{"A", "$BASE \\n \"x\" # y"}}},
        SyntaxCase{"DoubleQuoteEscapes",
                   R"(A="l1\nl2\t\"q\" \\ \$BASE \r")",
                   {{"A", "l1\nl2\t\"q\" \\ $BASE \r"}}},
        SyntaxCase{"UnknownEscapeKept", R"(A="C:\dir\x")", {{"A", "C:\\dir\\x"}}},
        SyntaxCase{"DoubleQuotedOverLines",
                   "A=\"line1\nline2\n\"\nB=2",
                   {{"A", "line1\nline2\n"}, {"B", "2"}}},
        SyntaxCase{"SingleQuotedOverLines", "A='x\ny'", {{"A", "x\ny"}}},
        SyntaxCase{
            "QuotedThenComment", "A=\"v # not a comment\" # comment", {{"A", "v # not a comment"}}},
        SyntaxCase{
            "References",
            "A=${BASE}/bin\nB=$BASE/lib\nC=$UNKNOWN-x\nD=\"$A:${B}\"\nE=cost $ 5$\nF=\\$BASE",
            {{"A", "/opt/app/bin"},
             {"B", "/opt/app/lib"},
             {"C", "-x"},
             {"D", "/opt/app/bin:/opt/app/lib"},
             {"E", "cost $ 5$"},
             {"F", "$BASE"}}},
        SyntaxCase{
            "ReferenceSeesFirstAssignment", "A=1\nA=2\nB=$A", {{"A", "1"}, {"A", "2"}, {"B", "1"}}},
        SyntaxCase{
            "CarriageReturnLineFeeds", "A=1\r\nB=\"x\r\ny\"\r\n", {{"A", "1"}, {"B", "x\ny"}}},
        SyntaxCase{"ByteOrderMark",
                   "\xEF\xBB\xBF"
                   "A=1",
                   {{"A", "1"}}},
        SyntaxCase{"NonAsciiValue", "A=Facture n° 1 – café", {{"A", "Facture n° 1 – café"}}},
        SyntaxCase{"Empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each refused line ends the read: the lines before it stay applied, no later line is, and
// complete is false.
INSTANTIATE_TEST_SUITE_P(
    Refused, CommonSyntaxTest,
    ::testing::Values(
        SyntaxCase{"LineWithoutEquals", "A=1\nJUSTNAME\nB=2", {{"A", "1"}}, false},
        SyntaxCase{"ExportWithoutAssignment", "A=1\nexport B\nB=2", {{"A", "1"}}, false},
        SyntaxCase{"UnclosedDoubleQuote", "A=1\nB=\"open\nC=3", {{"A", "1"}}, false},
        SyntaxCase{"UnclosedSingleQuote", "A=1\nB='open\nC=3", {{"A", "1"}}, false},
        SyntaxCase{"TextAfterClosingQuote", "A=1\nB=\"x\" y\nC=3", {{"A", "1"}}, false},
        SyntaxCase{"UnclosedBraceReference", "A=1\nB=${BASE\nC=3", {{"A", "1"}}, false},
        SyntaxCase{"EmptyBraceReference", "A=1\nB=\"${}\"", {{"A", "1"}}, false},
        SyntaxCase{"BadNameCharacter", "A=1\nB-C=2", {{"A", "1"}}, false},
        SyntaxCase{"NoName", "A=1\n=2", {{"A", "1"}}, false},
        SyntaxCase{"InvalidBytes", "A=1\nB=\xFF\xFE\nC=3", {{"A", "1"}}, false},
        SyntaxCase{"NulInName", with_nul("A=1\nB<NUL>C=2\nD=4"), {{"A", "1"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Values of 4 MiB are read whole, both unquoted and double-quoted.
TEST(CommonSyntax, HugeLineRead) {
  std::string value(4 * 1024 * 1024, 'v');
  auto [applied, complete] = read_syntax("A=" + value + "\nB=\"" + value + "\"");
  EXPECT_TRUE(complete);
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].second, value);
  EXPECT_EQ(applied[1].second, value);
}

TEST(CommonSyntax, ReferencesStopAtTheirByteLimitOverTheWholeText) {
  // Each line holds the previous value four times, so that a short text grows
  // without end (16 * 4^n bytes after n lines; twelve are enough to see it).
  // The references of the first nine copy about 5.6 MiB; the tenth line would
  // bring them past the limit even though its own value (16 MiB) would just
  // fit it.
  std::string content = "V0=xxxxxxxxxxxxxxxx\n";
  for (int i = 1; i <= 12; ++i) {
    const std::string previous = "V" + std::to_string(i - 1);
    content += "V" + std::to_string(i) + "=${" + previous + "}$" + previous + "${" + previous +
               "}$" + previous + "\n";
  }
  auto [applied, complete] = read_syntax(content);
  EXPECT_FALSE(complete);
  // The ten assignments are V0 to V9; V10 is refused, so the read stops there and complete is
  // false.
  ASSERT_EQ(applied.size(), 10u);
  EXPECT_EQ(applied.back().first, "V9");
  // V9 holds 16 * 4^9 = 16 << 18 bytes, which is 4 MiB of "x".
  EXPECT_EQ(applied.back().second, std::string(std::size_t{16} << 18, 'x'));
}

TEST(CommonSyntax, ArbitraryBytesNeverCrash) {
  // Every byte value at every position of a short statement.
  std::string base = "A=\"${B}\" #\nC='x'\n";
  // The base is 17 bytes long, so there are 18 insertion points; with 256 byte values and two
  // reads each, that makes 9216 reads.
  for (std::size_t i = 0; i <= base.size(); ++i) {
    for (int b = 0; b < 256; ++b) {
      std::string text = base;
      // The cast keeps the iterator arithmetic in the iterator's own signed difference type.
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char>(b));
      // The results are ignored: the test only requires that every read returns.
      read_syntax(text);
      // Dropping the first i bytes makes the inserted byte the first of the text, so reads also
      // start in the middle of a statement.
      text.erase(0, i);
      read_syntax(text);
    }
  }
}

}  // namespace
}  // namespace e_tarvo_driver
