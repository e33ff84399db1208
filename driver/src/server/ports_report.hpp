// The serial port report of "/ports" and of the cloud's "PORTS_RESULT": the
// machine's ports with their USB ids, the configured and the detected port.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "driver/port.hpp"

namespace e_tarvo_driver::server {

// {"available":[{"path","usb"}...],"configured","detected","target_pid","target_vid"}
nlohmann::json ports_report(const std::vector<driver::SerialPortEntry>& ports,
                            const std::optional<std::string>& detected,
                            const RuntimeConfig& config);

}  // namespace e_tarvo_driver::server
