// The serial port report of "/ports" and of the cloud's "PORTS_RESULT" reply.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "driver/port.hpp"

namespace e_tarvo_driver::server {

// {"available","configured","detected","target_pid","target_vid"} from the
// listed ports, the detection result and the configuration.
nlohmann::json ports_report(const std::vector<driver::SerialPortEntry>& ports,
                            const std::optional<std::string>& detected,
                            const RuntimeConfig& config);

}  // namespace e_tarvo_driver::server
