// The window's settings files: the configuration folder rule, the strict
// reader of "config.json" and the writer of "config.json" and ".env".
#include "settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_writer.hpp"
#include "system_error.hpp"
#include "text.hpp"
#include "write_all.hpp"

namespace e_tarvo::gui {

namespace {

namespace fs = std::filesystem;
using e_tarvo_driver::append_json_string;
using e_tarvo_driver::system_error_text;
using nlohmann::json;

constexpr std::string_view CONFIG_FOLDER_NAME = "qpa-driver";
constexpr std::string_view CONFIG_FILE_NAME = "config.json";
constexpr std::string_view ENV_FILE_NAME = ".env";
// Suffix of the temporary file a save writes beside the file it replaces.
constexpr std::string_view TEMPORARY_SUFFIX = ".tmp-XXXXXX";
constexpr mode_t PRIVATE_FILE_MODE = 0600;

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (found && found->pw_dir && *found->pw_dir) return std::string(found->pw_dir);
  return std::nullopt;
}

// ---- reading "config.json" ----

enum class Field : int {
  DevicePort,
  DeviceVid,
  DevicePid,
  DeviceBaud,
  DriverHost,
  DriverPort,
  ApiKey
};
constexpr std::size_t FIELD_COUNT = 7;
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES = {
    "device_port", "device_vid",  "device_pid", "device_baud",
    "driver_host", "driver_port", "api_key"};

// Streaming reader of the record: refuses duplicate keys (the DOM parser
// would silently keep the last one), wrong types and out-of-range numbers,
// and skips members that are not fields whatever they hold.
class ConfigSaxReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool complete() const { return complete_; }
  const DriverConfig& record() const { return record_; }

  bool null() { return scalar(Value{}); }
  bool boolean(bool) { return scalar(Value{}); }
  bool number_integer(number_integer_t) { return scalar(Value{}); }  // negative
  bool number_unsigned(number_unsigned_t n) { return scalar(Value{.unsigned_number = n}); }
  bool number_float(number_float_t, const string_t&) { return scalar(Value{}); }
  bool string(string_t& s) { return scalar(Value{.unsigned_number = std::nullopt, .text = &s}); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return start_container(Top::Object); }
  bool start_array(std::size_t) { return start_container(Top::Array); }
  bool end_object() { return end_container(); }
  bool end_array() { return end_container(); }

  bool key(string_t& k) {
    if (skip_depth_ > 0) return true;
    if (!keys_.insert(k).second) return false;  // a key given twice
    current_ = std::nullopt;
    for (std::size_t i = 0; i < FIELD_COUNT; ++i)
      if (FIELD_NAMES[i] == k) current_ = static_cast<Field>(i);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Top { None, Object, Array };
  struct Value {
    std::optional<number_unsigned_t> unsigned_number;
    const string_t* text = nullptr;
  };

  // The field that the next value at the record's level fills, or none when
  // it belongs to a member that is not a field. Fails past the seventh
  // element of the array form.
  std::optional<std::optional<Field>> target() {
    if (top_ == Top::Object) return current_;
    if (index_ >= FIELD_COUNT) return std::nullopt;
    return std::optional<Field>(static_cast<Field>(index_++));
  }

  bool scalar(const Value& v) {
    if (skip_depth_ > 0) return true;
    if (top_ == Top::None || complete_) return false;  // not a record
    auto field = target();
    if (!field) return false;
    if (!*field) return true;  // a member that is not a field
    seen_[static_cast<std::size_t>(**field)] = true;
    switch (**field) {
      case Field::DevicePort:
        return take_text(v, record_.device_port);
      case Field::DeviceVid:
        return take_text(v, record_.device_vid);
      case Field::DevicePid:
        return take_text(v, record_.device_pid);
      case Field::DriverHost:
        return take_text(v, record_.driver_host);
      case Field::ApiKey:
        return take_text(v, record_.api_key);
      case Field::DeviceBaud:
        return take_number(v, record_.device_baud);
      case Field::DriverPort:
        return take_number(v, record_.driver_port);
    }
    return false;
  }

  static bool take_text(const Value& v, std::string& out) {
    if (!v.text) return false;
    out = *v.text;
    return true;
  }

  template <typename T>
  static bool take_number(const Value& v, T& out) {
    if (!v.unsigned_number || *v.unsigned_number > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(*v.unsigned_number);
    return true;
  }

  bool start_container(Top kind) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (complete_) return false;
    if (top_ == Top::None) {
      top_ = kind;
      return true;
    }
    // A container as a member's value: only acceptable for a member that is
    // not a field, and then skipped whole.
    if (top_ == Top::Object && !current_) {
      skip_depth_ = 1;
      return true;
    }
    return false;
  }

  bool end_container() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (top_ == Top::Array && index_ != FIELD_COUNT) return false;
    for (bool s : seen_)
      if (!s) return false;
    complete_ = true;
    return true;
  }

  DriverConfig record_;
  Top top_ = Top::None;
  bool complete_ = false;
  int skip_depth_ = 0;
  std::size_t index_ = 0;
  std::optional<Field> current_;
  std::set<std::string, std::less<>> keys_;
  std::array<bool, FIELD_COUNT> seen_{};
};

// The file's bytes, or none when it cannot be opened or read.
std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 8192> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// ---- writing ----

// A value that ".env" cannot hold on one line, or that "config.json" could
// not store as text, is refused with the field's name.
std::expected<void, std::string> check_texts(const DriverConfig& c) {
  const std::array<std::pair<std::string_view, const std::string*>, 5> texts = {{
      {"device_port", &c.device_port},
      {"device_vid", &c.device_vid},
      {"device_pid", &c.device_pid},
      {"driver_host", &c.driver_host},
      {"api_key", &c.api_key},
  }};
  for (const auto& [name, value] : texts) {
    const char* reason = nullptr;
    if (value->find_first_of("\r\n") != std::string::npos)
      reason = "retour à la ligne interdit";
    else if (value->find('\0') != std::string::npos)
      reason = "caractère nul interdit";
    else if (!e_tarvo_driver::text::is_valid_utf8(*value))
      reason = "texte UTF-8 non valide";
    if (reason) return std::unexpected(fmt::format("Valeur invalide pour {} : {}", name, reason));
  }
  return {};
}

// Replaces `path` with a file holding `content`, readable and writable by
// its owner only. The text goes to a temporary file in the same folder, is
// flushed to disk and then renamed over `path`, so that a failure at any step
// leaves the earlier file as it was; the temporary is removed on failure.
std::expected<void, std::string> replace_private_file(const fs::path& path,
                                                      std::string_view content) {
  std::string temporary = path.native() + std::string(TEMPORARY_SUFFIX);
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  auto fail = [&](std::string text) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(text));
  };
  if (::fchmod(fd, PRIVATE_FILE_MODE) != 0) return fail(system_error_text(errno));
  if (auto written = e_tarvo_driver::write_all(fd, content); !written) return fail(written.error());
  if (::fsync(fd) != 0) return fail(system_error_text(errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0 && errno != EINTR) return fail(system_error_text(errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(system_error_text(errno));
  // Make the rename itself durable; the new file is in place either way.
  if (int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

std::optional<DriverConfig> parse_config(std::string_view text) {
  if (!e_tarvo_driver::text::is_valid_utf8(text)) return std::nullopt;
  // The JSON parser takes a NUL byte for the end of its input and would then
  // ignore whatever follows; no JSON text holds one.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // a byte-order mark is not JSON
  ConfigSaxReader reader;
  try {
    if (!json::sax_parse(text, &reader, json::input_format_t::json, true, false))
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!reader.complete()) return std::nullopt;
  return reader.record();
}

fs::path config_dir() {
  fs::path dir;
  if (auto home = home_folder()) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base = (xdg && xdg[0] == '/') ? fs::path(xdg) : fs::path(*home) / ".config";
    dir = base / CONFIG_FOLDER_NAME;
  } else {
    dir = ".";
  }
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir;
}

DriverConfig load_config() {
  fs::path path = config_dir() / CONFIG_FILE_NAME;
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return {};
  auto text = read_whole_file(path);
  if (!text) return {};
  return parse_config(*text).value_or(DriverConfig{});
}

std::string config_json_text(const DriverConfig& c) {
  std::string out = "{\n";
  auto text_member = [&out](std::string_view key, std::string_view value) {
    out += fmt::format("  \"{}\": ", key);
    append_json_string(out, value);
    out += ",\n";
  };
  text_member("device_port", c.device_port);
  text_member("device_vid", c.device_vid);
  text_member("device_pid", c.device_pid);
  out += fmt::format("  \"device_baud\": {},\n", c.device_baud);
  text_member("driver_host", c.driver_host);
  out += fmt::format("  \"driver_port\": {},\n", c.driver_port);
  out += "  \"api_key\": ";
  append_json_string(out, c.api_key);
  out += "\n}";
  return out;
}

std::string env_file_text(const DriverConfig& c) {
  std::string out;
  if (!c.device_port.empty()) out += fmt::format("DEVICE_PORT={}\n", c.device_port);
  out += fmt::format("DEVICE_VID={}\n", c.device_vid);
  out += fmt::format("DEVICE_PID={}\n", c.device_pid);
  out += fmt::format("DEVICE_BAUD={}\n", c.device_baud);
  out += fmt::format("DRIVER_HOST={}\n", c.driver_host);
  out += fmt::format("DRIVER_PORT={}\n", c.driver_port);
  if (!c.api_key.empty()) out += fmt::format("DRIVER_API_KEY={}\n", c.api_key);
  return out;
}

std::expected<void, std::string> save_config(const DriverConfig& config) {
  if (auto checked = check_texts(config); !checked) return checked;
  if (auto written =
          replace_private_file(config_dir() / CONFIG_FILE_NAME, config_json_text(config));
      !written)
    return written;
  return replace_private_file(config_dir() / ENV_FILE_NAME, env_file_text(config));
}

}  // namespace e_tarvo::gui
