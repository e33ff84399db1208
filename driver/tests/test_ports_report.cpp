// The serial port report: USB details, ids as four upper-case digits, the
// configured port untrimmed or null, the detected port or null.
#include <gtest/gtest.h>

#include "json_writer.hpp"
#include "replies.hpp"

namespace e_tarvo_driver {
namespace {

using driver::SerialPortEntry;
using driver::UsbDetails;

// Builds the report, turns it into JSON and writes it compactly, so each test compares the whole
// text, including key order and spacing. The expected strings list keys alphabetically at both
// levels.
std::string report_of(std::vector<SerialPortEntry> ports, std::optional<std::string> detected,
                      const RuntimeConfig& config) {
  return to_compact_json(ports_report_json(make_ports_report(ports, detected, config)));
}

// With a default RuntimeConfig the lists and ports are empty or null, yet the target ids still
// come out as four upper-case hex digits.
TEST(PortsReport, NoPortsNothingConfiguredNothingDetected) {
  RuntimeConfig config;
  EXPECT_EQ((report_of({}, std::nullopt, config)),
            R"({"available":[],"configured":null,"detected":null,)"
            R"("target_pid":"6119","target_vid":"03EB"})");
}

// The available ports keep the order given here, and an entry without USB details gets "usb":null.
// The ids are padded and upper-cased, so 0x1 becomes "0001" and 0xabcd becomes "ABCD". Absent
// manufacturer and product become "" rather than null. The configured port keeps its surrounding
// blanks, and the target ids come from the config strings.
TEST(PortsReport, PortsInListingOrderWithUsbDetails) {
  std::vector<SerialPortEntry> ports = {
      {"/dev/ttyACM0", UsbDetails{0x03EB, 0x6119, "SN1", "Atmel", "QPA"}},
      {"/dev/ttyS0", std::nullopt},
      {"/dev/ttyUSB0", UsbDetails{0x1, 0xabcd, std::nullopt, std::nullopt, std::nullopt}},
  };
  RuntimeConfig config;
  config.device_port = "  /dev/ttyACM0 ";
  config.device_vid = "1A86";
  config.device_pid = "7523";
  EXPECT_EQ((report_of(ports, "/dev/ttyACM0", config)),
            R"({"available":[)"
            R"({"path":"/dev/ttyACM0","usb":{"manufacturer":"Atmel","pid":"6119","product":"QPA",)"
            R"("vid":"03EB"}},)"
            R"({"path":"/dev/ttyS0","usb":null},)"
            R"({"path":"/dev/ttyUSB0","usb":{"manufacturer":"","pid":"ABCD","product":"",)"
            R"("vid":"0001"}}],)"
            R"("configured":"  /dev/ttyACM0 ","detected":"/dev/ttyACM0",)"
            R"("target_pid":"7523","target_vid":"1A86"})");
}

// The serial number is searched for anywhere in the text, so any key carrying it would fail the
// test.
TEST(PortsReport, SerialNumberNeverSent) {
  std::vector<SerialPortEntry> ports = {{"/dev/ttyACM0", UsbDetails{1, 2, "SECRET-SN", {}, {}}}};
  EXPECT_EQ((report_of(ports, std::nullopt, RuntimeConfig{})).find("SECRET-SN"), std::string::npos);
}

}  // namespace
}  // namespace e_tarvo_driver
