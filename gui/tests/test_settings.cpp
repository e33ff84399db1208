// The window's settings files: folder rule, "config.json" reader and the
// exact bytes and modes of "config.json" and ".env".
#include "settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using e_tarvo::gui::config_dir;
using e_tarvo::gui::config_json_text;
using e_tarvo::gui::DriverConfig;
using e_tarvo::gui::env_file_text;
using e_tarvo::gui::load_config;
using e_tarvo::gui::save_config;
using e_tarvo_test::read_file;
using e_tarvo_test::ScopedEnv;
using e_tarvo_test::TempDir;

// A home of its own for every test: the folder is HOME/.config/qpa-driver.
class SettingsFiles : public ::testing::Test {
 protected:
  // Points HOME at the test's own folder and unsets XDG_CONFIG_HOME, so that config_dir falls back
  // to HOME/.config/qpa-driver; both members are built before this body runs, since they are
  // declared before `folder`.
  SettingsFiles() {
    env.set("HOME", home.path().string()).unset("XDG_CONFIG_HOME");
    folder = home.path() / ".config" / "qpa-driver";
  }
  // The path is relative to `home`, so it lands in `folder` only while XDG_CONFIG_HOME stays unset
  // as the constructor leaves it.
  void write_config(const std::string& text) { home.write(".config/qpa-driver/config.json", text); }

  TempDir home;
  ScopedEnv env;
  fs::path folder;
};

// Every field differs from the default record shown in
// DefaultRecordIsNineLinesWithoutFinalLineFeed (lower-case vid, empty pid, 9600 against 115200,
// and so on), so a field that is dropped or mixed up on save or load changes the result; the key
// holds non-ASCII bytes to check that UTF-8 passes through.
DriverConfig custom_record() {
  DriverConfig c;
  c.device_port = "/dev/ttyACM0";
  c.device_vid = "03eb";
  c.device_pid = "";
  c.device_baud = 9600;
  c.driver_host = "0.0.0.0";
  c.driver_port = 8080;
  c.api_key = "clé-secrète";
  return c;
}

// Keeps the set-user, set-group and sticky bits as well as the permissions; a failed stat gives 0,
// which never equals the 0600 or 0755 the tests expect, so a missing file fails the comparison.
unsigned file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The names in a folder, to see that a save leaves no temporary behind.
std::set<std::string> folder_entries(const fs::path& dir) {
  std::set<std::string> names;
  // A sorted set, so ElementsAre(".env", "config.json") in the tests holds in that order because
  // "." sorts before "c".
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Saves `record` in a child process, after `setup` has run there (limits and
// user changes stay in the child), and returns "ok" or the save's error text.
std::string save_in_child(const std::function<void()>& setup, const DriverConfig& record) {
  // Forking keeps setrlimit, signal and setuid changes out of the test process; the pipe carries
  // the child's report back.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(fds[0]);
    // When `setup` ends the child itself (become_user exits with 10), nothing is written, the
    // report comes back empty and the test's "ok" comparison fails.
    setup();
    auto saved = save_config(record);
    // The error text of a failed save, for example "File too large", is what the tests compare
    // against.
    std::string report = saved ? "ok" : saved.error();
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closed its copy of the write end above, so read returns 0 once the child has
  // exited; without that close this loop would never see the end.
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    // A read interrupted by a signal is retried; any other error ends the loop with what was read
    // so far.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Reaps the child, retrying while interrupted, so no zombie outlives the test; the exit status
  // itself is not checked here.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return report;
}

// umask is process-wide: the constructor stores the mask it replaces and the destructor puts it
// back, so later tests see the old one.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// ---- exact texts ----

TEST(ConfigJsonText, DefaultRecordIsNineLinesWithoutFinalLineFeed) {
  // Two-space indent, fixed key order, numbers bare, and no line feed after the closing brace.
  EXPECT_EQ(config_json_text(DriverConfig{}),
            "{\n"
            "  \"device_port\": \"\",\n"
            "  \"device_vid\": \"03EB\",\n"
            "  \"device_pid\": \"6119\",\n"
            "  \"device_baud\": 115200,\n"
            "  \"driver_host\": \"127.0.0.1\",\n"
            "  \"driver_port\": 38917,\n"
            "  \"api_key\": \"\"\n"
            "}");
}

TEST(ConfigJsonText, TextsUseStandardEscapesAndKeepNonAscii) {
  DriverConfig c;
  c.device_port = "a\"b\\c/d";
  c.device_vid = "\b\f\n\r\t";
  c.device_pid = std::string("\x01\x1f\x7f", 3);
  c.device_baud = 4294967295u;
  c.driver_host = "hôte €";
  c.driver_port = 0;
  c.api_key = std::string("k\0y", 3);
  EXPECT_EQ(config_json_text(c),
            "{\n"
            "  \"device_port\": \"a\\\"b\\\\c/d\",\n"
            "  \"device_vid\": \"\\b\\f\\n\\r\\t\",\n"
            "  \"device_pid\": \"\\u0001\\u001f\x7f\",\n"
            "  \"device_baud\": 4294967295,\n"
            "  \"driver_host\": \"hôte €\",\n"
            "  \"driver_port\": 0,\n"
            "  \"api_key\": \"k\\u0000y\"\n"
            "}");
}

// With device_port and api_key empty, their lines are left out, leaving five lines, each ending in
// a line feed.
TEST(EnvFileText, DefaultRecordGivesFiveLines) {
  EXPECT_EQ(env_file_text(DriverConfig{}),
            "DEVICE_VID=03EB\n"
            "DEVICE_PID=6119\n"
            "DEVICE_BAUD=115200\n"
            "DRIVER_HOST=127.0.0.1\n"
            "DRIVER_PORT=38917\n");
}

// Values are copied without quoting, so spaces, "#", "$" and quotes stay as given; empty host and
// pid still get their lines, while the set port and key add the first and last lines.
TEST(EnvFileText, PortAndKeyLinesWhenSetAndValuesVerbatim) {
  DriverConfig c = custom_record();
  c.driver_host = "";
  c.device_port = "/dev/tty USB#1 $X \"q\"";
  EXPECT_EQ(env_file_text(c),
            "DEVICE_PORT=/dev/tty USB#1 $X \"q\"\n"
            "DEVICE_VID=03eb\n"
            "DEVICE_PID=\n"
            "DEVICE_BAUD=9600\n"
            "DRIVER_HOST=\n"
            "DRIVER_PORT=8080\n"
            "DRIVER_API_KEY=clé-secrète\n");
}

// ---- writing ----

TEST_F(SettingsFiles, SaveWritesBothFilesExactlyWithOwnerOnlyModes) {
  // Umask 022 would leave new files at 0644, so 0600 shows the save sets the mode itself; the
  // folder's 0755 is 0777 reduced by 022.
  ScopedUmask umask(022);
  DriverConfig c = custom_record();
  ASSERT_TRUE(save_config(c).has_value());
  EXPECT_EQ(read_file(folder / "config.json"), config_json_text(c));
  EXPECT_EQ(read_file(folder / ".env"), env_file_text(c));
  EXPECT_EQ(file_mode(folder / "config.json"), 0600u);
  EXPECT_EQ(file_mode(folder / ".env"), 0600u);
  EXPECT_EQ(file_mode(folder), 0755u);  // default folder mode reduced by the umask
}

// With umask 0 and old files at 0644, the save must still end at 0600; the longer old content
// checks that the new text replaces it whole rather than overwriting its start.
TEST_F(SettingsFiles, SaveTightensExistingFilesEvenWithOpenUmask) {
  ScopedUmask umask(0);
  for (const char* name : {"config.json", ".env"}) {
    auto p = home.write(std::string(".config/qpa-driver/") + name, "old content that is longer");
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  }
  ASSERT_TRUE(save_config(DriverConfig{}).has_value());
  EXPECT_EQ(file_mode(folder / "config.json"), 0600u);
  EXPECT_EQ(file_mode(folder / ".env"), 0600u);
  EXPECT_EQ(read_file(folder / ".env"), env_file_text(DriverConfig{}));

  // A fresh .env created under umask 000 must also come out 0600.
  fs::remove(folder / ".env");
  ASSERT_TRUE(save_config(DriverConfig{}).has_value());
  EXPECT_EQ(file_mode(folder / ".env"), 0600u);  // created with umask 000
}

// Quote, backslash and tab must survive the JSON escaping and parsing; the comparison uses
// DriverConfig's equality.
TEST_F(SettingsFiles, SavedRecordLoadsBackIdentically) {
  DriverConfig c = custom_record();
  c.device_port = "quote\" back\\slash \t tab";
  ASSERT_TRUE(save_config(c).has_value());
  EXPECT_EQ(load_config(), c);
}

// A folder named config.json makes its write fail with the text of EISDIR; .env keeping its old
// content shows config.json is written first and a failure stops the save before .env.
TEST_F(SettingsFiles, FailedConfigWriteLeavesEnvUntouched) {
  home.write(".config/qpa-driver/.env", "DEVICE_VID=KEEP\n");
  fs::create_directories(folder / "config.json");  // cannot be opened for writing
  auto saved = save_config(custom_record());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Is a directory");
  EXPECT_EQ(read_file(folder / ".env"), "DEVICE_VID=KEEP\n");
}

// The first save gives known contents to compare with after the failed one.
TEST_F(SettingsFiles, SaveCutShortLeavesBothFilesAsTheyWere) {
  ASSERT_TRUE(save_config(DriverConfig{}).has_value());
  const std::string old_json = read_file(folder / "config.json");
  const std::string old_env = read_file(folder / ".env");
  // Writes stop with EFBIG after a few bytes, in the middle of "config.json".
  auto small_file_limit = [] {
    ::signal(SIGXFSZ, SIG_IGN);
    // 64 bytes, both soft and hard limit, is less than the JSON text of custom_record, so the
    // write fails part way; with SIGXFSZ ignored the child gets EFBIG instead of being killed by
    // the signal.
    rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
  EXPECT_EQ(save_in_child(small_file_limit, custom_record()), "File too large");
  EXPECT_EQ(read_file(folder / "config.json"), old_json);
  EXPECT_EQ(read_file(folder / ".env"), old_env);
  // Only the two real files may remain: a partly written file must neither replace the old one nor
  // be left beside it.
  EXPECT_THAT(folder_entries(folder), ::testing::ElementsAre(".env", "config.json"));
}

TEST_F(SettingsFiles, SaveReplacesWritableFilesOwnedBySomeoneElse) {
  // Only root can create files for another user and switch to that user.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to hand the files to another user";
  constexpr uid_t USER = 54321;
  // Both parents must be 0755 so that user 54321 can pass through them to `folder`, which it owns
  // and may therefore create entries in.
  for (const fs::path& dir : {home.path(), home.path() / ".config"}) {
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  }
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), USER, USER), 0);
  for (const char* name : {"config.json", ".env"}) {
    auto p = home.write(std::string(".config/qpa-driver/") + name, "owned by root\n");
    // The files stay owned by root: the user may write to them but chmod on them would fail, so
    // getting 0600 and the user as owner means the save put a new file of its own in their place.
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);  // writable, but its mode cannot be changed
  }
  auto become_user = [] {
    // The group is dropped first because after setuid the process may no longer change it; exit 10
    // leaves an empty report.
    if (::setgid(USER) != 0 || ::setuid(USER) != 0) ::_exit(10);
  };
  EXPECT_EQ(save_in_child(become_user, custom_record()), "ok");
  EXPECT_EQ(read_file(folder / "config.json"), config_json_text(custom_record()));
  EXPECT_EQ(read_file(folder / ".env"), env_file_text(custom_record()));
  for (const char* name : {"config.json", ".env"}) {
    struct stat st {};
    ASSERT_EQ(::stat((folder / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(st.st_uid, USER) << name;
  }
}

// config.json is already replaced when .env fails: the save does not roll the first file back.
TEST_F(SettingsFiles, FailedEnvWriteKeepsNewConfig) {
  fs::create_directories(folder / ".env");
  auto saved = save_config(custom_record());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Is a directory");
  EXPECT_EQ(read_file(folder / "config.json"), config_json_text(custom_record()));
}

// config_dir still names file/qpa-driver although it cannot be created there; the save then fails
// with the text of ENOTDIR.
TEST_F(SettingsFiles, FolderThatCannotBeCreatedGivesTheWriteError) {
  auto file = home.write("plain-file", "x");
  env.set("XDG_CONFIG_HOME", file.string());
  EXPECT_EQ(config_dir(), file / "qpa-driver");
  auto saved = save_config(DriverConfig{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Not a directory");
}

struct LineBreakCase {
  std::string name;
  // Captureless lambdas in the table convert to this function pointer.
  void (*set)(DriverConfig&);
  std::string error;
  // Gives gtest the case's name instead of a byte dump of the whole struct.
  friend void PrintTo(const LineBreakCase& c, std::ostream* os) { *os << c.name; }
};

class SaveRefusesLineBreaks : public SettingsFiles,
                              public ::testing::WithParamInterface<LineBreakCase> {};

// "OLD" in both files shows that every field is checked before either file is touched, and the
// error names the field that failed.
TEST_P(SaveRefusesLineBreaks, NothingIsWrittenAndTheFieldIsNamed) {
  home.write(".config/qpa-driver/config.json", "OLD");
  home.write(".config/qpa-driver/.env", "OLD\n");
  DriverConfig c;
  GetParam().set(c);
  auto saved = save_config(c);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), GetParam().error);
  EXPECT_EQ(read_file(folder / "config.json"), "OLD");
  EXPECT_EQ(read_file(folder / ".env"), "OLD\n");
}

// One case each for line feed, carriage return, NUL (the length 8 keeps it in the string) and a
// byte that is not valid UTF-8; the last argument turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Fields, SaveRefusesLineBreaks,
    ::testing::Values(
        LineBreakCase{"HostWithLineFeed",
                      [](DriverConfig& c) { c.driver_host = "h\nQPA_MOCK=true"; },
                      "Valeur invalide pour driver_host : retour à la ligne interdit"},
        LineBreakCase{"KeyWithCarriageReturn", [](DriverConfig& c) { c.api_key = "k\r"; },
                      "Valeur invalide pour api_key : retour à la ligne interdit"},
        LineBreakCase{"PortWithNul",
                      [](DriverConfig& c) { c.device_port = std::string("/dev/a\0b", 8); },
                      "Valeur invalide pour device_port : caractère nul interdit"},
        LineBreakCase{"VidNotUtf8", [](DriverConfig& c) { c.device_vid = "\xff"; },
                      "Valeur invalide pour device_vid : texte UTF-8 non valide"},
        LineBreakCase{"PidWithLineFeed", [](DriverConfig& c) { c.device_pid = "\n"; },
                      "Valeur invalide pour device_pid : retour à la ligne interdit"}),
    [](const auto& info) { return info.param.name; });

// ---- reading ----

struct LoadCase {
  std::string name;
  std::string text;
  // A refused file must give the whole default record, never a mix of stored and default fields.
  std::optional<DriverConfig> expected;  // none: the default record
  friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
};

class LoadConfig : public SettingsFiles, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadConfig, GivesTheStoredRecordOrTheWholeDefault) {
  write_config(GetParam().text);
  EXPECT_EQ(load_config(), GetParam().expected.value_or(DriverConfig{}));
  // Loading never writes the file back, even when it refuses it.
  EXPECT_EQ(read_file(folder / "config.json"), GetParam().text);  // never rewritten
}

// The members of custom_record without braces, so cases can add members before or after them or
// swap one out.
const std::string CUSTOM_MEMBERS =
    R"("device_port": "/dev/ttyACM0", "device_vid": "03eb", "device_pid": "", )"
    R"("device_baud": 9600, "driver_host": "0.0.0.0", "driver_port": 8080, )"
    R"("api_key": "clé-secrète")";

// Adds only the braces; `members` is used as given, with no check.
std::string object_with(const std::string& members) {
  return "{" + members + "}";
}

// The custom record's members with one of them replaced.
std::string custom_object_replacing(const std::string& from, const std::string& to) {
  std::string m = CUSTOM_MEMBERS;
  m.replace(m.find(from), from.size(), to);
  return object_with(m);
}

// The array form takes exactly seven values in the record's field order; unknown keys are skipped
// whatever they hold, nested objects included; baud runs up to 4294967295 and the port up to
// 65535, both as plain non-negative integers; duplicate keys, nulls, wrong types, extra or leading
// bytes, a second value and bytes that are not UTF-8 all lead to the default.
INSTANTIATE_TEST_SUITE_P(
    Inputs, LoadConfig,
    ::testing::Values(
        LoadCase{"ObjectForm", object_with(CUSTOM_MEMBERS), custom_record()},
        LoadCase{"ObjectFormAnyOrderAndTrailingBlanks",
                 R"({"api_key": "clé-secrète", "driver_port": 8080, "driver_host": "0.0.0.0",
                     "device_baud": 9600, "device_pid": "", "device_vid": "03eb",
                     "device_port": "/dev/ttyACM0"}  )"
                 "\n\t",
                 custom_record()},
        LoadCase{"ArrayForm",
                 R"(["/dev/ttyACM0", "03eb", "", 9600, "0.0.0.0", 8080, "clé-secrète"])",
                 custom_record()},
        LoadCase{"ExtraKeysSkippedWhateverTheirValue",
                 object_with(R"("cors": {"a": [1, {"b": null}], "device_baud": "x"}, "n": null, )" +
                             CUSTOM_MEMBERS + R"(, "mock": true)"),
                 custom_record()},
        LoadCase{"LargestBaud", custom_object_replacing("9600", "4294967295"),
                 [] {
                   // The lambda runs at once, so the expected record is built in place as
                   // custom_record with only the one field changed.
                   DriverConfig c = custom_record();
                   c.device_baud = 4294967295u;
                   return c;
                 }()},
        LoadCase{"LargestPort", custom_object_replacing("8080", "65535"),
                 [] {
                   DriverConfig c = custom_record();
                   c.driver_port = 65535;
                   return c;
                 }()},
        LoadCase{"DuplicateKey", object_with(CUSTOM_MEMBERS + R"(, "driver_port": 8081)"),
                 std::nullopt},
        LoadCase{"DuplicateExtraKey", object_with(R"("x": 1, "x": 2, )" + CUSTOM_MEMBERS),
                 std::nullopt},
        LoadCase{"MissingKey", custom_object_replacing(R"(, "api_key": "clé-secrète")", ""),
                 std::nullopt},
        LoadCase{"NullText", custom_object_replacing(R"("/dev/ttyACM0")", "null"), std::nullopt},
        LoadCase{"NullNumber", custom_object_replacing("9600", "null"), std::nullopt},
        LoadCase{"FractionBaud", custom_object_replacing("9600", "9600.0"), std::nullopt},
        LoadCase{"ExponentBaud", custom_object_replacing("9600", "96e2"), std::nullopt},
        LoadCase{"StringBaud", custom_object_replacing("9600", "\"115200\""), std::nullopt},
        LoadCase{"BaudOutOfRange", custom_object_replacing("9600", "4294967296"), std::nullopt},
        LoadCase{"PortOutOfRange", custom_object_replacing("8080", "70000"), std::nullopt},
        LoadCase{"NegativePort", custom_object_replacing("8080", "-1"), std::nullopt},
        LoadCase{"NegativeZeroPort", custom_object_replacing("8080", "-0"), std::nullopt},
        LoadCase{"NumberAsText", custom_object_replacing(R"("03eb")", "3"), std::nullopt},
        LoadCase{"BooleanAsText", custom_object_replacing(R"("03eb")", "true"), std::nullopt},
        LoadCase{"ObjectAsText", custom_object_replacing(R"("03eb")", "{}"), std::nullopt},
        LoadCase{"ArrayTooShort", R"(["/dev/ttyACM0", "03eb", "", 9600, "0.0.0.0", 8080])",
                 std::nullopt},
        LoadCase{"ArrayTooLong",
                 R"(["/dev/ttyACM0", "03eb", "", 9600, "0.0.0.0", 8080, "k", "extra"])",
                 std::nullopt},
        LoadCase{"ArrayWrongOrder", R"(["/dev/ttyACM0", "03eb", "", "0.0.0.0", 9600, 8080, "k"])",
                 std::nullopt},
        LoadCase{"InvalidJson", R"({"device_port": "/dev/ttyACM0",)", std::nullopt},
        LoadCase{"TrailingText", object_with(CUSTOM_MEMBERS) + " x", std::nullopt},
        LoadCase{"NulThenGarbage", object_with(CUSTOM_MEMBERS) + std::string("\0garbage", 8),
                 std::nullopt},
        LoadCase{
            "ArrayThenNul",
            R"(["/dev/ttyACM0", "03eb", "", 9600, "0.0.0.0", 8080, "k"] )" + std::string("\0", 1),
            std::nullopt},
        LoadCase{"TwoValues", object_with(CUSTOM_MEMBERS) + object_with(CUSTOM_MEMBERS),
                 std::nullopt},
        LoadCase{"Empty", "", std::nullopt}, LoadCase{"TopLevelText", "\"x\"", std::nullopt},
        LoadCase{"ByteOrderMark", "\xEF\xBB\xBF" + object_with(CUSTOM_MEMBERS), std::nullopt},
        LoadCase{"NotUtf8", custom_object_replacing("0.0.0.0", "0.0.0.\xff"), std::nullopt},
        LoadCase{"NotUtf8OutsideStrings", object_with(CUSTOM_MEMBERS) + " \xc3", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The read creates the folder; a folder named config.json cannot be read and gives the default
// too.
TEST_F(SettingsFiles, MissingOrUnreadableFileGivesDefault) {
  EXPECT_EQ(load_config(), DriverConfig{});
  EXPECT_TRUE(fs::is_directory(folder));  // created by the read
  fs::create_directories(folder / "config.json");
  EXPECT_EQ(load_config(), DriverConfig{});
}

// Loading the array form and saving it back produces the object text.
TEST_F(SettingsFiles, ArrayFormIsSavedBackAsObject) {
  write_config(R"(["/dev/ttyACM0", "03eb", "", 9600, "0.0.0.0", 8080, "clé-secrète"])");
  ASSERT_TRUE(save_config(load_config()).has_value());
  EXPECT_EQ(read_file(folder / "config.json"), config_json_text(custom_record()));
}

// ---- the folder ----

struct FolderCase {
  std::string name;
  // Unset when empty optional; an empty string sets HOME to "" rather than unsetting it.
  std::optional<std::string> home;  // relative to the test folder unless empty
  std::optional<std::string> xdg;
  // The expected folder is always under `root`, so the absolute HOME or XDG given by the case is
  // what is being checked.
  std::string expected;  // relative to the test folder
  friend void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }
};

class ConfigDirRule : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ConfigDirRule, PicksTheFolderAndCreatesIt) {
  TempDir root;
  ScopedEnv env;
  const auto& c = GetParam();
  // Empty values stay empty, so an empty HOME or XDG_CONFIG_HOME reaches config_dir as such.
  auto absolute = [&](const std::string& v) { return v.empty() ? v : (root.path() / v).string(); };
  if (c.home)
    env.set("HOME", absolute(*c.home));
  else
    env.unset("HOME");
  if (c.xdg)
    env.set("XDG_CONFIG_HOME", c.xdg->starts_with("rel") ? *c.xdg : absolute(*c.xdg));
  else
    env.unset("XDG_CONFIG_HOME");
  e_tarvo_test::ScopedCwd cwd(root.path());
  fs::path dir = config_dir();
  EXPECT_EQ(dir, root.path() / c.expected);
  EXPECT_TRUE(fs::is_directory(dir));
  // Removing the folder and calling again shows config_dir creates it on each call, not only on
  // the first.
  fs::remove_all(dir);
  EXPECT_EQ(config_dir(), dir);
  EXPECT_TRUE(fs::is_directory(dir)) << "created again at every call";
}

INSTANTIATE_TEST_SUITE_P(
    Environment, ConfigDirRule,
    ::testing::Values(FolderCase{"HomeOnly", "h", std::nullopt, "h/.config/qpa-driver"},
                      FolderCase{"AbsoluteXdg", "h", "x/y", "x/y/qpa-driver"},
                      FolderCase{"EmptyXdgIgnored", "h", "", "h/.config/qpa-driver"},
                      FolderCase{"RelativeXdgIgnored", "h", "rel/x", "h/.config/qpa-driver"},
                      // An empty HOME falls back to the password database; an
                      // absolute XDG_CONFIG_HOME then shows that a home was found.
                      FolderCase{"EmptyHomeUsesPasswordDatabase", "", "x", "x/qpa-driver"}),
    [](const auto& info) { return info.param.name; });

// The files go into the working folder directly, with no qpa-driver subfolder.
TEST(ConfigDirNoHome, FilesGoToTheWorkingDirectoryItself) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run as a user without a password entry";
  TempDir work;
  // Mode 0777 lets user 54321 write into the folder after the switch below.
  ASSERT_EQ(::chmod(work.path().c_str(), 0777), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A user id without an entry in the password database, and no HOME.
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(10);
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    // Each failing step ends the child with its own code from 10 to 13, which the parent's check
    // on the exit status shows.
    if (::chdir(work.path().c_str()) != 0) ::_exit(11);
    // "." here means the working folder itself.
    if (config_dir() != ".") ::_exit(12);
    if (!save_config(DriverConfig{})) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  // The parent checks the child exited normally with 0 before looking at the files it left.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(work.path() / "config.json"), config_json_text(DriverConfig{}));
  EXPECT_EQ(read_file(work.path() / ".env"), env_file_text(DriverConfig{}));
  EXPECT_FALSE(fs::exists(work.path() / "qpa-driver"));
}

}  // namespace
