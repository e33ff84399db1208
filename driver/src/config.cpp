// Builds the driver's RuntimeConfig once per process from the environment,
// after merging the working-directory and per-user ".env" files into it.
#include "config.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text.hpp"

namespace e_tarvo_driver {

namespace {

// A ".env" file larger than this counts as unreadable (a device or a runaway
// file must not exhaust memory).
constexpr std::size_t MAX_ENV_FILE = 16 * 1024 * 1024;

std::optional<RuntimeConfig>& storage() {
  static std::optional<RuntimeConfig> instance;
  return instance;
}

std::once_flag g_once;

// Sets `name` only when it is not set yet (a value that is not text counts as
// not set). Names or values holding NUL, or a name with "=", cannot be placed.
void set_if_unset(const std::string& name, const std::string& value) {
  auto placeable = [](std::string_view s, std::string_view forbidden) {
    return s.find_first_of(forbidden) == std::string_view::npos;
  };
  using namespace std::string_view_literals;
  if (name.empty() || !placeable(name, "\0="sv) || !placeable(value, "\0"sv)) return;
  if (text::env_text(name)) return;
  ::setenv(name.c_str(), value.c_str(), 1);
}

// The whole file, or none when it cannot be opened or read. Non-blocking, so
// that a named pipe without writer reads as empty instead of hanging.
std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > MAX_ENV_FILE) {
      ::close(fd);
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The first regular file ".env" in `start` or above it. A candidate that is
// not a regular file is passed over; any error but "not found" ends the search.
std::optional<std::filesystem::path> find_working_dir_env(const std::filesystem::path& start) {
  std::filesystem::path dir = start;
  for (;;) {
    auto candidate = dir / ".env";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) return candidate;
    } else if (errno != ENOENT) {
      return std::nullopt;
    }
    auto parent = dir.parent_path();
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

// Reader of the common ".env" syntax over the whole file text.
class CommonEnvReader {
 public:
  using Lookup = std::function<std::optional<std::string>(std::string_view)>;

  CommonEnvReader(std::string_view text, const Lookup& lookup) : s_(text), lookup_(lookup) {}

  enum class Step { Assignment, End, Error };

  // Reads up to the next assignment.
  Step next(std::string& name, std::string& value) {
    for (;;) {
      skip_blanks_and_newlines();
      if (at_end()) return Step::End;
      if (peek() != '#') break;
      skip_to_line_end();
    }
    std::size_t start = pos_;
    if (!read_statement(name, value)) return Step::Error;
    // Invalid bytes anywhere in the statement make it unreadable.
    if (!text::is_valid_utf8(s_.substr(start, pos_ - start))) return Step::Error;
    return Step::Assignment;
  }

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\t'; }
  static bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.';
  }
  static bool is_reference_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  }
  static bool is_reference_char(char c) { return is_reference_start(c) || (c >= '0' && c <= '9'); }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  bool has(std::size_t ahead = 0) const { return pos_ + ahead < s_.size(); }

  void skip_blanks() {
    while (has() && is_blank(peek())) ++pos_;
  }
  void skip_blanks_and_newlines() {
    while (has() && (is_blank(peek()) || peek() == '\n')) ++pos_;
  }
  void skip_to_line_end() {
    while (has() && peek() != '\n') ++pos_;
  }

  // [export ]NAME = value [# comment], up to the end of its (last) line.
  bool read_statement(std::string& name, std::string& value) {
    if (s_.substr(pos_).starts_with("export") && has(6) && is_blank(peek(6))) {
      std::size_t after = pos_ + 6;
      while (after < s_.size() && is_blank(s_[after])) ++after;
      // "export = 1" assigns the variable named export.
      if (after < s_.size() && is_name_char(s_[after])) pos_ = after;
    }
    std::size_t name_start = pos_;
    while (has() && is_name_char(peek())) ++pos_;
    if (pos_ == name_start) return false;
    name.assign(s_.substr(name_start, pos_ - name_start));
    skip_blanks();
    if (peek() != '=' || !has()) return false;
    ++pos_;
    if (!read_value(value)) return false;
    // After the value: blanks, an optional comment, then the end of the line.
    skip_blanks();
    if (has() && peek() == '#') skip_to_line_end();
    return !has() || peek() == '\n';
  }

  bool read_value(std::string& value) {
    value.clear();
    std::size_t before = pos_;
    skip_blanks();
    if (!has() || peek() == '\n') return true;
    if (peek() == '#' && pos_ > before) return true;  // "NAME= # comment"
    if (peek() == '\'') return read_single_quoted(value);
    if (peek() == '"') return read_double_quoted(value);
    return read_unquoted(value);
  }

  // Taken literally, line feeds included.
  bool read_single_quoted(std::string& value) {
    auto close = s_.find('\'', pos_ + 1);
    if (close == std::string_view::npos) return false;
    value.assign(s_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
    return true;
  }

  // Escapes \n \r \t \" \\ \$ \' and references; may span several lines.
  bool read_double_quoted(std::string& value) {
    ++pos_;
    while (has()) {
      char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\' && has(1)) {
        char e = peek(1);
        pos_ += 2;
        switch (e) {
          case 'n':
            value += '\n';
            break;
          case 'r':
            value += '\r';
            break;
          case 't':
            value += '\t';
            break;
          case '"':
          case '\\':
          case '$':
          case '\'':
            value += e;
            break;
          default:  // not an escape: kept as written
            value += '\\';
            value += e;
            break;
        }
        continue;
      }
      if (c == '$') {
        if (!expand_reference(value)) return false;
        continue;
      }
      value += c;
      ++pos_;
    }
    return false;  // no closing quote
  }

  // Up to the end of the line or a comment introduced by a blank and "#",
  // trimmed; "\$" gives a dollar sign, references are expanded.
  bool read_unquoted(std::string& value) {
    std::size_t end = pos_;
    while (end < s_.size() && s_[end] != '\n') {
      if (is_blank(s_[end]) && end + 1 < s_.size() && s_[end + 1] == '#') break;
      ++end;
    }
    std::string_view raw = text::trim(s_.substr(pos_, end - pos_));
    // The reference expander works on the reader's own text: read `raw` in place.
    std::size_t raw_end = static_cast<std::size_t>(raw.data() + raw.size() - s_.data());
    pos_ = static_cast<std::size_t>(raw.data() - s_.data());
    while (pos_ < raw_end) {
      char c = peek();
      if (c == '\\' && pos_ + 1 < raw_end && peek(1) == '$') {
        value += '$';
        pos_ += 2;
      } else if (c == '$') {
        if (!expand_reference(value, raw_end)) return false;
      } else {
        value += c;
        ++pos_;
      }
    }
    pos_ = end;
    return true;
  }

  // At a "$": ${NAME} or $NAME, replaced by the variable's value ("" when it
  // is not set); a "$" not followed by a name stays as it is.
  bool expand_reference(std::string& value, std::size_t limit = std::string_view::npos) {
    limit = std::min(limit, s_.size());
    std::size_t p = pos_ + 1;
    if (p < limit && s_[p] == '{') {
      std::size_t name_start = p + 1;
      std::size_t q = name_start;
      while (q < limit && is_reference_char(s_[q])) ++q;
      if (q == name_start || q >= limit || s_[q] != '}' || !is_reference_start(s_[name_start]))
        return false;
      if (!append_variable(value, s_.substr(name_start, q - name_start))) return false;
      pos_ = q + 1;
      return true;
    }
    if (p < limit && is_reference_start(s_[p])) {
      std::size_t q = p;
      while (q < limit && is_reference_char(s_[q])) ++q;
      if (!append_variable(value, s_.substr(p, q - p))) return false;
      pos_ = q;
      return true;
    }
    value += '$';
    pos_ = p;
    return true;
  }

  // False when the text's references, added up, would copy more than
  // MAX_ENV_REFERENCE_BYTES: each one can repeat every value assigned before
  // it, so a few lines could otherwise double a value until memory runs out.
  bool append_variable(std::string& value, std::string_view name) {
    auto v = lookup_(name);
    if (!v) return true;
    if (v->size() > config_detail::MAX_ENV_REFERENCE_BYTES - referenced_) return false;
    referenced_ += v->size();
    value += *v;
    return true;
  }

  std::string_view s_;
  const Lookup& lookup_;
  std::size_t pos_ = 0;
  std::size_t referenced_ = 0;  // bytes copied by references so far
};

}  // namespace

namespace config_detail {

bool read_common_env(std::string_view content,
                     const std::function<std::optional<std::string>(std::string_view)>& lookup,
                     const std::function<void(std::string, std::string)>& apply) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  // Line ends: a carriage return before a line feed is dropped everywhere.
  std::string normalised;
  normalised.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    normalised += content[i];
  }
  CommonEnvReader reader(normalised, lookup);
  std::string name, value;
  for (;;) {
    switch (reader.next(name, value)) {
      case CommonEnvReader::Step::End:
        return true;
      case CommonEnvReader::Step::Error:
        return false;
      case CommonEnvReader::Step::Assignment:
        apply(std::move(name), std::move(value));
        break;
    }
  }
}

void load_working_dir_env(const std::filesystem::path& start) {
  auto file = find_working_dir_env(start);
  if (!file) return;
  auto content = read_whole_file(*file);
  if (!content) return;
  read_common_env(
      *content, [](std::string_view name) { return text::env_text(name); },
      [](std::string name, std::string value) { set_if_unset(name, value); });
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
  auto content = read_whole_file(file);
  if (!content || !text::is_valid_utf8(*content)) return;
  for (auto& [name, value] : parse_user_env(*content)) set_if_unset(name, value);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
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
