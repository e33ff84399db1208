// Builds the driver's RuntimeConfig once per process from the environment,
// after merging the working-directory and per-user ".env" files into it.
#include "config.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "text.hpp"

namespace e_tarvo_driver {

namespace {

std::optional<RuntimeConfig>& storage() {
  static std::optional<RuntimeConfig> instance;
  return instance;
}

std::once_flag g_once;

// Sets `name` only when it is not set yet (a value that is not text counts as
// not set). Names or values holding NUL, or a name with "=", cannot be placed.
void set_if_unset(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('\0') != std::string::npos || name.find('=') != std::string::npos ||
      value.find('\0') != std::string::npos)
    return;
  if (text::env_text(name)) return;
  ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace

namespace config_detail {

void load_working_dir_env(const std::filesystem::path& start) {
  (void)start;  // TODO: common ".env" syntax
}

std::filesystem::path user_env_path() {
  std::filesystem::path base;
  if (auto xdg = text::env_text("XDG_CONFIG_HOME")) {
    base = *xdg;
  } else if (auto home = text::env_text("HOME")) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    base = "/etc";
  }
  return base / "pombix" / "qpa-driver" / ".env";
}

std::vector<std::pair<std::string, std::string>> parse_user_env(std::string_view content) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto raw : text::split(content, '\n')) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    auto line = text::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = text::trim(line.substr(0, eq));
    if (name.empty()) continue;
    auto value = text::trim(line.substr(eq + 1));
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\''))) {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

void load_user_env(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(content)) return;
  for (auto& [name, value] : parse_user_env(content)) set_if_unset(name, value);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

RuntimeConfig read_env_config() {
  RuntimeConfig c;
  if (auto v = text::env_text("DEVICE_PORT")) c.device_port = *v;
  if (auto v = text::env_text("DEVICE_VID")) c.device_vid = text::to_upper(*v);
  if (auto v = text::env_text("DEVICE_PID")) c.device_pid = text::to_upper(*v);
  if (auto v = text::env_text("DEVICE_BAUD"))
    if (auto n = parse_unsigned(*v, 0xFFFFFFFFu)) c.device_baud = static_cast<std::uint32_t>(*n);
  if (auto v = text::env_text("DRIVER_PORT"))
    if (auto n = parse_unsigned(*v, 0xFFFFu)) c.driver_port = static_cast<std::uint16_t>(*n);
  if (auto v = text::env_text("DRIVER_HOST")) c.driver_host = *v;
  if (auto v = text::env_text("DRIVER_CORS_ORIGINS")) {
    for (auto piece : text::split(*v, ',')) {
      auto origin = text::trim(piece);
      if (!origin.empty()) c.cors_origins.emplace_back(origin);
    }
  }
  if (auto v = text::env_text("QPA_MOCK")) c.mock = (*v == "1" || *v == "true");
  if (auto v = text::env_text("DRIVER_API_KEY")) c.api_key = *v;
  return c;
}

}  // namespace config_detail

RuntimeConfig load_runtime_config() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) config_detail::load_working_dir_env(cwd);
  config_detail::load_user_env(config_detail::user_env_path());
  return config_detail::read_env_config();
}

const RuntimeConfig& config() {
  std::call_once(g_once, [] {
    if (!storage()) storage().emplace(load_runtime_config());
  });
  return *storage();
}

#ifdef E_TARVO_TEST_HOOKS
void replace_config_for_testing(RuntimeConfig replacement) {
  std::call_once(g_once, [] {});
  storage() = std::move(replacement);
}
#endif

}  // namespace e_tarvo_driver
