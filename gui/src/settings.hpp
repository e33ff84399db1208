// The window's settings record and its two files in the configuration folder:
// "config.json", read when the window opens, and ".env", the environment of
// the installed service, both written by every save.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace e_tarvo::gui {

// The driver settings edited by the window. Texts are kept exactly as typed or
// read; the driver applies its own reading rules when it starts.
struct DriverConfig {
  std::string device_port;
  std::string device_vid = "03EB";
  std::string device_pid = "6119";
  std::uint32_t device_baud = 115200;
  std::string driver_host = "127.0.0.1";
  std::uint16_t driver_port = 38917;
  std::string api_key;

  bool operator==(const DriverConfig&) const = default;
};

// The window's configuration folder: "qpa-driver" below an absolute
// XDG_CONFIG_HOME, else below "~/.config" (HOME when not empty, else the
// password database); "." when no home folder is known. The folder is created
// (with its parents) at every call; a failure to create it is ignored.
std::filesystem::path config_dir();

// The record stored in "config.json", or the default record when the file is
// missing, unreadable, not UTF-8, or not exactly a valid record.
DriverConfig load_config();

// The record that a "config.json" text holds, or none when the text is not
// UTF-8 or not exactly a valid record, anything but white space after the
// value (a NUL byte included) making it invalid; load_config then gives the
// default.
std::optional<DriverConfig> parse_config(std::string_view text);

// Writes "config.json", then ".env", both readable by their owner only. Each
// file is replaced whole (a temporary beside it, flushed, then renamed over
// it), so a failed write leaves that file as it was. The error is the system
// error's text; a failed "config.json" leaves ".env" as it was. A text
// holding a line break or a NUL is refused before anything is written (it
// would add lines to ".env").
std::expected<void, std::string> save_config(const DriverConfig& config);

// The exact content of "config.json": nine lines, two-space indent, no final
// line feed.
std::string config_json_text(const DriverConfig& config);

// The exact content of ".env": one "NAME=value" line per setting, each ended
// by a line feed; DEVICE_PORT and DRIVER_API_KEY only when not empty.
std::string env_file_text(const DriverConfig& config);

}  // namespace e_tarvo::gui
