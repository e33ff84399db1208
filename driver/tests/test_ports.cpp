// Port discovery and opening: USB id normalisation, the choice of the module's
// port, the path choice and retry rule of the opening, the line set-up at any
// speed, and the real listing.
#include <fcntl.h>
#include <pty.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "driver/line_speed.hpp"
#include "driver/port.hpp"
#include "driver/serial.hpp"
#include "fake_module.hpp"

namespace e_tarvo_driver::driver {
namespace {

using namespace std::chrono_literals;

// --- normalize_usb_id ------------------------------------------------------

struct IdCase {
  const char* name;
  std::string input;
  // An empty optional means the text is refused as an id.
  std::optional<std::string> output;
  friend void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }
};

class NormalizeUsbId : public ::testing::TestWithParam<IdCase> {};
TEST_P(NormalizeUsbId, Normalises) {
  // The input comes from GetParam and the expected result is compared directly with the returned
  // optional.
  EXPECT_EQ(normalize_usb_id(GetParam().input), GetParam().output);
}
// A leading '+' and surrounding blanks are dropped, and blanks may follow the prefix. "0x"
// prefixes may repeat and "0x0X3eb" passes, but "0X0x3eb" is refused. The result is upper-case
// hex, exactly four digits in every accepted case ("0" gives "0000", long zero runs shrink).
// Values above FFFF, inner blanks, a minus sign, two pluses, no digits and non-hex text are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Examples, NormalizeUsbId,
    ::testing::Values(
        IdCase{"LowerCase", "03eb", "03EB"}, IdCase{"Prefix", "0x3eb", "03EB"},
        IdCase{"UpperPrefix", "0X03EB", "03EB"}, IdCase{"PlusAndBlanks", " \t+3EB  ", "03EB"},
        IdCase{"LowerThenUpperPrefix", "0x0X3eb", "03EB"},
        IdCase{"RepeatedPrefix", "0x0x0x3eb", "03EB"},
        IdCase{"BlanksAfterPrefix", "0x 3eb ", "03EB"}, IdCase{"Plain", "6119", "6119"},
        IdCase{"LeadingZeros", "0003EB", "03EB"},
        IdCase{"ManyLeadingZeros", "00000000000000000000ffff", "FFFF"}, IdCase{"Zero", "0", "0000"},
        IdCase{"Empty", "", std::nullopt}, IdCase{"BlanksOnly", "   ", std::nullopt},
        IdCase{"PrefixOnly", "0x", std::nullopt}, IdCase{"PlusOnly", "+", std::nullopt},
        IdCase{"DoublePlus", "++3EB", std::nullopt}, IdCase{"Minus", "-3EB", std::nullopt},
        IdCase{"TooLarge", "10000", std::nullopt},
        IdCase{"UpperThenLowerPrefix", "0X0x3eb", std::nullopt},
        IdCase{"InnerBlank", "3 EB", std::nullopt}, IdCase{"NotHex", "XYZ", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- find_port_in ----------------------------------------------------------

SerialPortEntry usb_port(std::string path, std::uint16_t vid, std::uint16_t pid) {
  // Builds a USB entry with only vendor and product ids; the other three USB details are left
  // empty.
  return SerialPortEntry{std::move(path), UsbDetails{vid, pid, {}, {}, {}}};
}
SerialPortEntry plain_port(std::string path) {
  // An entry without USB details, standing for a non-USB serial line.
  return SerialPortEntry{std::move(path), std::nullopt};
}

struct FindCase {
  const char* name;
  std::vector<SerialPortEntry> ports;
  // These defaults are the ids each case below also passes explicitly.
  std::string vid = "03EB";
  std::string pid = "6119";
  std::optional<std::string> chosen;
  friend void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }
};

class FindPortIn : public ::testing::TestWithParam<FindCase> {};
TEST_P(FindPortIn, Chooses) {
  const auto& c = GetParam();
  EXPECT_EQ(find_port_in(c.ports, c.vid, c.pid), c.chosen);
}
// The first port in list order whose ids both match wins. If none match, a lone USB port is chosen
// whatever its ids, but two such ports give nothing. Non-USB ports are never chosen. Ids that fail
// to normalise find nothing, even where a port would match. Ids are normalised before comparing,
// so "3" matches 0x0003.
INSTANTIATE_TEST_SUITE_P(
    Walk, FindPortIn,
    ::testing::Values(
        FindCase{
            "LaterPortMatches",
            {usb_port("/dev/ttyUSB0", 0x1111, 0x6119), usb_port("/dev/ttyUSB1", 0x03EB, 0x0001),
             usb_port("/dev/ttyACM0", 0x03EB, 0x6119)},
            "03EB",
            "6119",
            "/dev/ttyACM0"},
        FindCase{"TwoMatchesFirstWins",
                 {plain_port("/dev/ttyS0"), usb_port("/dev/ttyACM1", 0x03EB, 0x6119),
                  usb_port("/dev/ttyACM0", 0x03EB, 0x6119)},
                 "03EB",
                 "6119",
                 "/dev/ttyACM1"},
        FindCase{"OnlyUsbPortWithOtherIds",
                 {plain_port("/dev/ttyS0"), usb_port("/dev/ttyUSB0", 0x1234, 0x5678),
                  plain_port("/dev/ttyS1")},
                 "03EB",
                 "6119",
                 "/dev/ttyUSB0"},
        FindCase{
            "TwoUsbPortsWithOtherIds",
            {usb_port("/dev/ttyUSB0", 0x1234, 0x5678), usb_port("/dev/ttyUSB1", 0x0403, 0x6001)},
            "03EB",
            "6119",
            std::nullopt},
        FindCase{"NonUsbNeverChosen", {plain_port("/dev/ttyS0")}, "03EB", "6119", std::nullopt},
        FindCase{"NoPorts", {}, "03EB", "6119", std::nullopt},
        FindCase{"BadVidFindsNothing",
                 {usb_port("/dev/ttyACM0", 0x03EB, 0x6119)},
                 "XYZ",
                 "6119",
                 std::nullopt},
        FindCase{"BadPidFindsNothing",
                 {usb_port("/dev/ttyACM0", 0x03EB, 0x6119)},
                 "03EB",
                 "",
                 std::nullopt},
        FindCase{
            "UpperCasedPrefixedIds",
            {usb_port("/dev/ttyUSB0", 0x0403, 0x6001), usb_port("/dev/ttyACM0", 0x03EB, 0x6119),
             usb_port("/dev/ttyACM1", 0x03EB, 0x6119)},
            "0X03EB",
            " 0X6119 ",
            "/dev/ttyACM0"},
        FindCase{
            "IdsPrintedWithLeadingZeros",
            {usb_port("/dev/ttyUSB0", 0x0403, 0x6001), usb_port("/dev/ttyACM0", 0x0003, 0x0019)},
            "3",
            "19",
            "/dev/ttyACM0"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- open_port_with --------------------------------------------------------

// An opener that fails with the scripted texts in turn ("" means success) and
// records every call, with a pause that only records its durations.
struct ScriptedOpening {
  // With the default empty script, any call to the opener throws from at() instead of reading past
  // the end.
  explicit ScriptedOpening(std::vector<std::string> steps = {}) : script(std::move(steps)) {}

  std::vector<std::string> script;
  // The path and speed of each opening attempt, in call order.
  std::vector<std::pair<std::string, std::uint32_t>> calls;
  // Pauses are recorded instead of slept, so the retry cases run without real waiting.
  std::vector<std::chrono::milliseconds> pauses;
  int find_calls = 0;
  // The finder returns this value; while it is unset the finder reports no port.
  std::optional<std::string> found;

  Result<SerialPort> open(const RuntimeConfig& cfg) {
    // Passes three functions to open_port_with: a finder, an opener and a pause. This lets each
    // case see which of them the opening calls, and how often.
    return open_port_with(
        cfg,
        [this] {
          ++find_calls;
          return found;
        },
        [this](const std::string& path,
               std::uint32_t baud) -> std::expected<SerialPort, std::string> {
          calls.emplace_back(path, baud);
          // Attempt n uses entry n of the script; at() throws if more attempts are made than
          // scripted.
          const std::string& step = script.at(calls.size() - 1);
          // Success adopts a real descriptor on /dev/null, so the returned port owns an open file.
          if (step.empty()) return SerialPort::adopt(::open("/dev/null", O_RDWR | O_CLOEXEC));
          return std::unexpected(step);
        },
        [this](std::chrono::milliseconds d) { pauses.push_back(d); });
  }
};

RuntimeConfig config_with_port(std::string device_port) {
  // Only the path is set; the other fields keep RuntimeConfig's defaults, which the bad-vid test
  // relies on for its expected "PID=6119".
  RuntimeConfig cfg;
  cfg.device_port = std::move(device_port);
  return cfg;
}

struct RetryCase {
  const char* name;
  std::vector<std::string> script;
  std::size_t attempts;
  std::optional<std::string> error;  // none: the port opens
  friend void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }
};

class OpenPortRetry : public ::testing::TestWithParam<RetryCase> {};
TEST_P(OpenPortRetry, RetriesOnlyRefusedAccess) {
  const auto& c = GetParam();
  ScriptedOpening opening(c.script);
  // Seeded with 0x77 so the outcome shows: a successful opening resets the counter to 0x20 and a
  // failed one leaves it.
  serial::SEQ_COUNTER.store(0x77);
  auto port = opening.open(config_with_port("/dev/ttyACM0"));

  ASSERT_EQ(opening.calls.size(), c.attempts);
  // One 250 ms pause falls between each pair of attempts and none after the last, so three
  // refusals give two pauses.
  EXPECT_EQ(opening.pauses, std::vector<std::chrono::milliseconds>(c.attempts - 1, 250ms));
  if (c.error) {
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error().kind(), DriverError::Kind::DeviceNotConnected);
    EXPECT_EQ(port.error().payload(), "Impossible d'ouvrir /dev/ttyACM0 : " + *c.error);
    EXPECT_EQ(serial::SEQ_COUNTER.load(), 0x77) << "a failed opening leaves the sequence alone";
  } else {
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(serial::SEQ_COUNTER.load(), 0x20);
  }
  // A configured path is set, so the finder is never asked.
  EXPECT_EQ(opening.find_calls, 0);
}
// Opening stops after three refusals and reports the last failure text. "permission denied" counts
// as a refusal in any letter case, but "Access is denied" and "Accès refusé" count only as
// written; their lower-case forms stop at once. Any other failure stops without retrying.
INSTANTIATE_TEST_SUITE_P(
    Attempts, OpenPortRetry,
    ::testing::Values(
        RetryCase{"ThreeRefusals",
                  {"Permission denied", "Accès refusé. (2)", "Access is denied. (3)"},
                  3,
                  "Access is denied. (3)"},
        RetryCase{"RefusalInAnyCase",
                  {"PERMISSION DENIED", "Permission Denied", "permission denied"},
                  3,
                  "permission denied"},
        RetryCase{"RefusalThenOtherFailure",
                  {"Permission denied", "No such device"},
                  2,
                  "No such device"},
        RetryCase{"RefusalThenSuccess", {"Permission denied", ""}, 2, std::nullopt},
        RetryCase{"FirstAttemptSucceeds", {""}, 1, std::nullopt},
        RetryCase{"OtherFailure", {"No such file or directory"}, 1, "No such file or directory"},
        RetryCase{"LowerCaseAccessIsDeniedNotRefusal", {"access is denied"}, 1, "access is denied"},
        RetryCase{"LowerCaseAccesRefuseNotRefusal", {"accès refusé"}, 1, "accès refusé"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenPortPath, DevicePortIsTrimmedAndFindIsNotAsked) {
  ScriptedOpening opening({""});
  opening.found = "/dev/ttyUSB9";
  // Blanks and tabs around the configured path are trimmed, and the configured speed reaches the
  // opener unchanged.
  auto cfg = config_with_port("  /dev/ttyACM0 \t");
  cfg.device_baud = 9600;
  ASSERT_TRUE(opening.open(cfg).has_value());
  ASSERT_EQ(opening.calls.size(), 1u);
  EXPECT_EQ(opening.calls[0].first, "/dev/ttyACM0");
  EXPECT_EQ(opening.calls[0].second, 9600u);
  EXPECT_EQ(opening.find_calls, 0);
}

TEST(OpenPortPath, BlanksOnlyDevicePortGivesAnEmptyPath) {
  ScriptedOpening opening({"No such file or directory"});
  opening.found = "/dev/ttyUSB9";
  // A path of only blanks trims to empty yet still counts as configured: the finder is not asked,
  // the opener gets "", and the message shows two spaces where the path would be.
  auto port = opening.open(config_with_port("   "));
  ASSERT_FALSE(port.has_value());
  ASSERT_EQ(opening.calls.size(), 1u);
  EXPECT_EQ(opening.calls[0].first, "");
  EXPECT_EQ(opening.find_calls, 0);
  EXPECT_EQ(port.error().payload(), "Impossible d'ouvrir  : No such file or directory");
}

TEST(OpenPortPath, FoundPortIsTrimmed) {
  ScriptedOpening opening({"No such device"});
  opening.found = " /dev/ttyUSB3 ";
  // With an empty configured path the finder is asked once, and its answer is trimmed before the
  // opener sees it.
  auto port = opening.open(config_with_port(""));
  EXPECT_EQ(opening.find_calls, 1);
  ASSERT_EQ(opening.calls.size(), 1u);
  EXPECT_EQ(opening.calls[0].first, "/dev/ttyUSB3");
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().payload(), "Impossible d'ouvrir /dev/ttyUSB3 : No such device");
}

TEST(OpenPortPath, NothingFoundNamesTheConfiguredIds) {
  ScriptedOpening opening;
  auto cfg = config_with_port("");
  cfg.device_vid = "0X03EB";
  cfg.device_pid = "XYZ";
  // Nothing is found, so no opening is tried. The message names the ids as configured, such as
  // "0X03EB", not in their normalised form.
  auto port = opening.open(cfg);
  EXPECT_TRUE(opening.calls.empty());
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().kind(), DriverError::Kind::DeviceNotConnected);
  EXPECT_EQ(port.error().text(),
            "Module QPA non connecté : Module QPA introuvable (VID=0X03EB PID=XYZ)");
}

// The real opening: the configured path goes to the system as it is trimmed.
TEST(OpenPort, RealOpeningOfBlanksOnlyPathFails) {
  auto cfg = config_with_port(" \t ");
  // This makes the configuration the one open_port reads.
  replace_config_for_testing(cfg);
  // The system cannot open the empty path, and its error text varies, so only the message prefix
  // is checked.
  auto port = open_port();
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().kind(), DriverError::Kind::DeviceNotConnected);
  EXPECT_TRUE(port.error().payload().starts_with("Impossible d'ouvrir  : "))
      << port.error().payload();
}

TEST(OpenPort, RealOpeningWithBadIdsFindsNothing) {
  auto cfg = config_with_port("");
  cfg.device_vid = "XYZ";
  replace_config_for_testing(cfg);
  // An id that fails to normalise matches no listed port, so this result holds whatever ports the
  // machine has.
  EXPECT_EQ(find_port(), std::nullopt);
  auto port = open_port();
  ASSERT_FALSE(port.has_value());
  // payload holds the detail alone; text() adds the kind's lead-in, as the nothing-found test
  // above shows.
  EXPECT_EQ(port.error().payload(), "Module QPA introuvable (VID=XYZ PID=6119)");
}

TEST(OpenPort, OpensAPseudoTerminalAndResetsTheSequence) {
  int master = -1, slave = -1;
  char name[256];
  // openpty creates a pseudo-terminal pair and writes the slave's path into name, which here
  // stands for the module's port.
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  ::close(slave);
  replace_config_for_testing(config_with_port(name));
  // Seeded with 0x99 so the reset to 0x20 after opening is visible.
  serial::SEQ_COUNTER.store(0x99);
  auto port = open_port();
  ASSERT_TRUE(port.has_value()) << port.error().text();
  EXPECT_GE(port->fd(), 0);
  EXPECT_EQ(serial::SEQ_COUNTER.load(), 0x20);
  ::close(master);
}

// --- the line set-up ----------------------------------------------------------

// Any speed opens a line that started cooked with flow control on, and leaves
// it raw 8N1 without flow control, reads bounded by the read time-out.
struct SpeedCase {
  const char* name;
  std::uint32_t baud;
  friend void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }
};

class OpenLine : public ::testing::TestWithParam<SpeedCase> {};
TEST_P(OpenLine, SetsTheSpeedAndMakesTheLineRaw8N1WithoutFlowControl) {
  // The fake module's line starts cooked with flow control on, so each flag cleared below must
  // have been cleared by the opening.
  e_tarvo_test::FakeModule module({}, e_tarvo_test::Line::Cooked);
  auto port = SerialPort::open(module.path(), GetParam().baud);
  ASSERT_TRUE(port) << port.error();
  // Reading the speed back from the descriptor checks that speeds without a standard constant,
  // such as 14400, 31250 or 1, come out exact.
  EXPECT_EQ(line_speed(port->fd()), GetParam().baud);

  termios tio{};
  ASSERT_EQ(::tcgetattr(port->fd(), &tio), 0);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "line editing, echo, signals";
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY), 0u) << "XON/XOFF flow control";
  EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u) << "input translation";
  EXPECT_EQ(tio.c_oflag & OPOST, 0u) << "output translation";
  EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u) << "RTS/CTS flow control";
  // Masking CSIZE, PARENB and CSTOPB together and comparing with CS8 checks eight data bits, no
  // parity and one stop bit at once.
  EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t{CS8}) << "8N1";
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
  // VMIN 0 lets a read return with no bytes once VTIME runs out, instead of blocking until a byte
  // arrives.
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 1) << "reads wait at most 100 ms";
}
INSTANTIATE_TEST_SUITE_P(Speeds, OpenLine,
                         ::testing::Values(SpeedCase{"Standard9600", 9600},
                                           SpeedCase{"Standard115200", 115200},
                                           SpeedCase{"Standard4000000", 4000000},
                                           SpeedCase{"Other14400", 14400},
                                           SpeedCase{"Other250000", 250000},
                                           SpeedCase{"Other31250", 31250}, SpeedCase{"Other1", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Refused before the line is opened: an opening raises DTR and RTS, which
// resets some boards.
TEST(OpenLine, SpeedZeroIsRefusedWithoutOpeningTheLine) {
  e_tarvo_test::FakeModule module;
  // The watch is non-blocking, so a read with no queued event fails at once instead of hanging.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // IN_OPEN on the module's path records any opening of that device.
  ASSERT_GE(::inotify_add_watch(watch, module.path().c_str(), IN_OPEN), 0);
  auto port = SerialPort::open(module.path(), 0);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error(), "Vitesse non prise en charge : 0");
  alignas(inotify_event) char events[4096];
  // No event is queued, so the read fails, which shows speed 0 was refused before any open.
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the line was opened";
  // The watch sees an opening of this line.
  auto opened = SerialPort::open(module.path(), 9600);
  ASSERT_TRUE(opened) << opened.error();
  // The valid opening produces an event, which shows the watch works and gives meaning to the
  // empty read above.
  EXPECT_GT(::read(watch, events, sizeof events), 0);
  ::close(watch);
}

// --- the machine's listing ---------------------------------------------------

TEST(ListSerialPorts, ListsRealPortsOnly) {
  int master = -1, slave = -1;
  char pty_name[256];
  // A pseudo-terminal is created so the listing has one it must leave out.
  ASSERT_EQ(::openpty(&master, &slave, pty_name, nullptr, nullptr), 0);

  auto ports = list_serial_ports();
  ASSERT_TRUE(ports.has_value()) << ports.error();
  // Matches /dev/tty itself, the numbered consoles, /dev/console and /dev/ptmx.
  const std::regex virtual_console("/dev/(tty[0-9]*|console|ptmx)");
  for (const auto& port : *ports) {
    EXPECT_TRUE(port.path.starts_with("/dev/")) << port.path;
    EXPECT_FALSE(std::regex_match(port.path, virtual_console)) << port.path;
    EXPECT_NE(port.path, pty_name);
  }
  // A second listing must equal the first element by element, so the order cannot depend on
  // directory reading order.
  auto again = list_serial_ports();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *ports) << "the listing order is stable";

  // The task form must return the same list as the direct listing.
  auto task = list_ports_task();
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(*task, *ports);
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace e_tarvo_driver::driver
