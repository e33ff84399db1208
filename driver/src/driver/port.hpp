// The machine's serial ports: listing with USB details (libudev), choosing the
// module's port by USB ids, and opening it for one module operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "driver/serial_port.hpp"
#include "error.hpp"

namespace e_tarvo_driver::driver {

struct UsbDetails {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  bool operator==(const UsbDetails&) const = default;
};

struct SerialPortEntry {
  std::string path;
  std::optional<UsbDetails> usb;  // USB ports only
  bool operator==(const SerialPortEntry&) const = default;
};

inline constexpr unsigned OPEN_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds OPEN_RETRY_DELAY{250};

// Lists the machine's serial ports (libudev), or the listing's error text.
std::expected<std::vector<SerialPortEntry>, std::string> list_serial_ports();

// Four upper-case hexadecimal digits, or none.
std::optional<std::string> normalize_usb_id(std::string_view text);

// The module's port among `ports` for the configured ids, or none.
std::optional<std::string> find_port_in(std::span<const SerialPortEntry> ports,
                                        std::string_view device_vid, std::string_view device_pid);

// find_port_in over the machine's ports and the configured ids.
std::optional<std::string> find_port();

// Opens the module's port for one operation (sets SEQ_COUNTER to 0x20).
// `opener` and `pause` are replaced by tests.
using PortOpener = std::function<std::expected<SerialPort, std::string>(const std::string& path,
                                                                        std::uint32_t baud)>;
Result<SerialPort> open_port();
Result<SerialPort> open_port_with(const RuntimeConfig& config,
                                  const std::function<std::optional<std::string>()>& find,
                                  const PortOpener& opener,
                                  const std::function<void(std::chrono::milliseconds)>& pause);

// Bodies of the port-listing and port-detection jobs.
Result<std::vector<SerialPortEntry>> list_ports_task();
std::optional<std::string> detect_port_task();

}  // namespace e_tarvo_driver::driver
