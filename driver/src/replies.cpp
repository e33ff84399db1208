// JSON forms of the module information and the serial port report: generic
// maps, so members come out in ascending order of their keys.
#include "replies.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace e_tarvo_driver {

namespace {

// Each ID is written as four upper-case hex digits with leading zeros (0x2A gives "002A"). A
// missing manufacturer or product is written as the empty string, not null.
nlohmann::json usb_json(const driver::UsbDetails& usb) {
  nlohmann::json out;
  out["manufacturer"] = usb.manufacturer.value_or("");
  out["pid"] = fmt::format("{:04X}", usb.pid);
  out["product"] = usb.product.value_or("");
  out["vid"] = fmt::format("{:04X}", usb.vid);
  return out;  // the serial number is never sent
}

// None becomes JSON null, so the key is always present.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

PortsReport make_ports_report(std::vector<driver::SerialPortEntry> ports,
                              std::optional<std::string> detected, const RuntimeConfig& config) {
  PortsReport report;
  report.available = std::move(ports);
  // An empty configured port is reported as none, which the JSON form writes as null.
  if (!config.device_port.empty()) report.configured = config.device_port;
  report.detected = std::move(detected);
  report.target_pid = config.device_pid;
  report.target_vid = config.device_vid;
  return report;
}

nlohmann::json ports_report_json(const PortsReport& report) {
  nlohmann::json available = nlohmann::json::array();
  for (const auto& port : report.available) {
    nlohmann::json entry;
    entry["path"] = port.path;
    // A port without USB details still gets the key, with null.
    entry["usb"] = port.usb ? usb_json(*port.usb) : nlohmann::json(nullptr);
    available.push_back(std::move(entry));
  }
  nlohmann::json out;
  out["available"] = std::move(available);
  out["configured"] = text_or_null(report.configured);
  out["detected"] = text_or_null(report.detected);
  out["target_pid"] = report.target_pid;
  out["target_vid"] = report.target_vid;
  return out;
}

nlohmann::json device_info_json(const driver::DeviceInfo& info) {
  // Starts as an explicit object, so a record with no fields still gives {} rather than null; if a
  // name were visited twice, its last value would be the one kept.
  nlohmann::json out = nlohmann::json::object();
  driver::for_each_field(info, [&](std::string_view name, const std::string& value) {
    out[std::string(name)] = value;
  });
  return out;
}

}  // namespace e_tarvo_driver
