// Building the serial port report from a port listing and a detection result.
#include "server/ports_report.hpp"

#include <fmt/format.h>

namespace e_tarvo_driver::server {

namespace {

// Formats vid and pid as four-digit uppercase hex, so a pid of 10 becomes "000A"; a missing
// manufacturer or product becomes an empty string rather than null.
nlohmann::json usb_json(const driver::UsbDetails& usb) {
  nlohmann::json out;
  out["manufacturer"] = usb.manufacturer.value_or("");
  out["pid"] = fmt::format("{:04X}", usb.pid);
  out["product"] = usb.product.value_or("");
  out["vid"] = fmt::format("{:04X}", usb.vid);
  return out;  // the serial number is never sent
}

// An absent value becomes JSON null, unlike usb_json, which turns absent text into "".
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json ports_report(const std::vector<driver::SerialPortEntry>& ports,
                            const std::optional<std::string>& detected,
                            const RuntimeConfig& config) {
  nlohmann::json available = nlohmann::json::array();
  for (const auto& port : ports) {
    nlohmann::json entry;
    entry["path"] = port.path;
    // A port without USB details still appears in the list, with usb set to null.
    entry["usb"] = port.usb ? usb_json(*port.usb) : nlohmann::json(nullptr);
    available.push_back(std::move(entry));
  }
  nlohmann::json report;
  report["available"] = std::move(available);
  // An empty configured port is reported as null, the same as an absent detection result.
  report["configured"] =
      config.device_port.empty() ? nlohmann::json(nullptr) : nlohmann::json(config.device_port);
  report["detected"] = text_or_null(detected);
  report["target_pid"] = config.device_pid;
  report["target_vid"] = config.device_vid;
  return report;
}

}  // namespace e_tarvo_driver::server
