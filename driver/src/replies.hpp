// JSON forms of the driver's own records that both the local API and the
// cloud replies send: the module information and the serial port report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config.hpp"
#include "driver/port.hpp"
#include "driver/queries.hpp"

namespace e_tarvo_driver {

// The serial port report of "/ports" and of the cloud's "PORTS_RESULT".
struct PortsReport {
  std::vector<driver::SerialPortEntry> available;  // the listing, in its order
  std::optional<std::string> configured;           // device_port as configured, none when empty
  std::optional<std::string> detected;             // the detected port, or none
  std::string target_pid;
  std::string target_vid;
  bool operator==(const PortsReport&) const = default;
};

// The report of a listing and a detection result under `config`.
PortsReport make_ports_report(std::vector<driver::SerialPortEntry> ports,
                              std::optional<std::string> detected, const RuntimeConfig& config);

// {"available":[{"path","usb"}...],"configured","detected","target_pid","target_vid"}; the
// serial number of a USB port is never sent.
nlohmann::json ports_report_json(const PortsReport& report);

// The module and taxpayer information as one object of its 35 texts.
nlohmann::json device_info_json(const driver::DeviceInfo& info);

}  // namespace e_tarvo_driver
