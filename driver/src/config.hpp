// The driver's runtime configuration: environment variables, after the
// working-directory ".env" and the per-user ".env" have been merged in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e_tarvo_driver {

struct RuntimeConfig {
  // device
  std::string device_port;  // untrimmed; empty: find the port by USB ids
  std::string device_vid = "03EB";
  std::string device_pid = "6119";
  std::uint32_t device_baud = 115200;
  // server
  std::string driver_host = "127.0.0.1";
  std::vector<std::string> cors_origins;  // empty: any origin
  std::uint16_t driver_port = 38917;
  // cloud
  std::string api_key;
  bool mock = false;
};

// The process-wide configuration; the first call (from any thread) builds it.
const RuntimeConfig& config();

// Loads both ".env" files into the environment, then reads the variables.
RuntimeConfig load_runtime_config();

// The steps of load_runtime_config, for tests.
namespace config_detail {

// Step 1: the first regular ".env" in `start` or one of its parents, common
// syntax, applied without overriding set variables.
void load_working_dir_env(const std::filesystem::path& start);

// Largest number of bytes that the references of one ".env" text may copy
// into its values, all references added up.
inline constexpr std::size_t MAX_ENV_REFERENCE_BYTES = 16 * 1024 * 1024;

// The common ".env" syntax: hands each assignment to `apply` as soon as it is
// read, so references in later lines see it through `lookup`. False when a
// statement cannot be parsed, or when its references would take the text past
// MAX_ENV_REFERENCE_BYTES; the assignments before it have been applied.
bool read_common_env(std::string_view content,
                     const std::function<std::optional<std::string>(std::string_view)>& lookup,
                     const std::function<void(std::string, std::string)>& apply);

// Step 2: the per-user file below XDG_CONFIG_HOME / HOME/.config / /etc.
std::filesystem::path user_env_path();
void load_user_env(const std::filesystem::path& file);

// The per-user line rules: NAME=value pairs in file order.
std::vector<std::pair<std::string, std::string>> parse_user_env(std::string_view text);

// Step 3: the record from the current environment.
RuntimeConfig read_env_config();

// The number rule: optional "+", then decimal digits only, within range.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace config_detail

#ifdef E_TARVO_TEST_HOOKS
// Test builds only: replaces the process-wide record (single-threaded use).
void replace_config_for_testing(RuntimeConfig config);
#endif

}  // namespace e_tarvo_driver
