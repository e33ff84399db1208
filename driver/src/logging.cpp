// The log subscriber: level filter, line formatter and the writer that puts
// each event on standard output as one whole line.
#include "logging.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <unistd.h>

#include "text.hpp"

namespace e_tarvo_driver {

namespace {

constexpr std::string_view FILTER_VARIABLE = "E_TARVO_LOG";

// Only ASCII capitals are lowered, so level names match without regard to ASCII case, for example
// "INFO" or "Warn".
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "off" is a valid level directive that enables nothing (outer none).
// A level directive: a level, or "off" (which enables nothing).
struct LevelDirective {
  bool valid = false;
  std::optional<Level> level;  // none: off
};

// An unknown word gives valid false. "off" gives valid true with no level, which enables nothing.
LevelDirective parse_level(std::string_view text) {
  auto l = lower(text);
  if (l == "trace") return {true, Level::Trace};
  if (l == "debug") return {true, Level::Debug};
  if (l == "info") return {true, Level::Info};
  if (l == "warn") return {true, Level::Warn};
  if (l == "error") return {true, Level::Error};
  if (l == "off") return {true, std::nullopt};
  return {};
}

// A module path: segments of letters, digits, "_" or "-" joined by "::".
bool valid_target(std::string_view t) {
  auto segment_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  // Each segment between "::" must be non-empty. "a::b" passes, while "a::", "::a" and "a:::b"
  // fail.
  for (;;) {
    auto sep = t.find("::");
    auto segment = t.substr(0, sep);
    if (segment.empty() || !std::all_of(segment.begin(), segment.end(), segment_char)) return false;
    if (sep == std::string_view::npos) return true;
    t.remove_prefix(sep + 2);
  }
}

// The directive must equal the target or be followed in it by "::". For example, "driver" matches
// "driver" and "driver::serial" but not "driverx".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive)
    return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

struct Subscriber {
  LogFilter filter;
  bool colour;
};

// Set once by init_logging and never freed. Until then it is null and nothing is written.
std::atomic<const Subscriber*> g_subscriber{nullptr};
// Serialises the write loop, so lines from different threads never interleave.
std::mutex g_write_mutex;

#ifdef E_TARVO_TEST_HOOKS
// The test capture: the flag keeps emit() cheap while no capture is alive;
// the events themselves are guarded by the mutex.
std::atomic<bool> g_capturing{false};
std::mutex g_capture_mutex;
std::optional<std::vector<logging::CapturedEvent>> g_captured;
#endif

void write_stdout(std::string_view line) {
  std::lock_guard lock(g_write_mutex);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A write may take only part of the line, so the loop writes the rest. An EINTR interruption
    // is retried.
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard output is gone: nothing can be reported
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      // Info and Warn are padded to five characters so the columns after the level line up.
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

// Control characters would break the one-line-per-event rule or reach the
// terminal as escape sequences: they are written escaped, and "\" of that
// text as "\\" so that an escape reads back as one. A text without them is
// written as it is. Bytes that are not UTF-8 become U+FFFD.
void append_text(std::string& out, std::string_view text) {
  // The 0xC2 test sends any text holding a C1 control, and also harmless characters such as
  // U+00B0, to the slow path. There, characters of U+00A0 and up are written unchanged.
  bool clean = std::none_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F || b == 0xC2;  // 0xC2 leads the C1 controls
  });
  if (clean && text::is_valid_utf8(text)) {
    out += text;
    return;
  }
  // Invalid bytes are replaced before escaping, so the escapes below always work on valid UTF-8.
  std::string valid = text::lossy_utf8(text);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto b = static_cast<unsigned char>(valid[i]);
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      // A tab is kept as it is, since it breaks neither the line nor the terminal.
      out += '\t';
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7F) {
      // For example, an ESC byte 0x1B is written as "\x1b".
      out += fmt::format("\\x{:02x}", b);
    } else if (b == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(valid[i + 1]));
      ++i;
    } else {
      out += valid[i];
    }
  }
}

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";
constexpr std::string_view RESET = "\x1b[0m";

void append_fields(std::string& out, std::span<const LogField> fields, bool colour,
                   bool leading_blank) {
  bool first = true;
  for (const auto& f : fields) {
    // Message fields are preceded by a blank so they stand apart from the message. Inside span
    // braces the first field follows the '{' directly.
    if (!first || leading_blank) out += ' ';
    first = false;
    if (colour) out += ITALIC;
    append_text(out, f.name);
    if (colour) out += RESET;
    out += '=';
    append_text(out, f.value);
  }
}

}  // namespace

// Traced: "warn,driver::serial=debug" gives a global Warn directive and Debug for driver::serial.
// One invalid piece refuses the whole text. Empty pieces are skipped, so "" gives a filter with no
// directives, which enables nothing.
std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  for (auto piece : text::split(directives, ',')) {
    piece = text::trim(piece);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A level for every target, else a target at every level.
      if (auto level = parse_level(piece); level.valid) {
        filter.directives_.push_back({"", level.level});
      } else if (valid_target(piece)) {
        // A bare target is stored with Level::Trace, so that target is enabled at every level.
        filter.directives_.push_back({std::string(piece), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto name = text::trim(piece.substr(0, eq));
    auto level = parse_level(text::trim(piece.substr(eq + 1)));
    if (!valid_target(name) || !level.valid) return std::nullopt;
    filter.directives_.push_back({std::string(name), level.level});
  }
  return filter;
}

// The directive that applies is the longest target matching `target`. A global directive applies
// only when no target matches. The event passes when its level is not below that directive's
// level.
bool LogFilter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      // Among global directives the last one wins, but it never replaces a matching target
      // directive already chosen.
      if (!best || best->target.empty()) best = &d;
    } else if (target_matches(d.target, target)) {
      // A longer match wins, and a later directive of equal length wins. For
      // "info,driver::serial=debug", a Debug event on "driver::serial::port" passes.
      if (!best || d.target.size() >= best->target.size()) best = &d;
    }
  }
  // With no applicable directive, or an "off" one, the event is disabled.
  if (!best || !best->level) return false;
  return level >= *best->level;
}

LogFilter default_log_filter() {
  // "info" is a valid level directive, so parse returns a value.
  return *LogFilter::parse("info");
}

void init_logging() {
  // Later calls return here without taking the once flag. call_once still keeps two first callers
  // from creating two subscribers.
  if (g_subscriber.load(std::memory_order_acquire)) return;
  static std::once_flag once;
  std::call_once(once, [] {
    auto filter = default_log_filter();
    // An E_TARVO_LOG value that does not parse is ignored, and the "info" default stays.
    if (auto value = text::env_text(FILTER_VARIABLE)) {
      if (auto parsed = LogFilter::parse(*value)) filter = std::move(*parsed);
    }
    auto no_colour = text::env_text("NO_COLOR");
    // Colour is off only when NO_COLOR is set to a non-empty value. An empty NO_COLOR keeps
    // colour.
    bool colour = !(no_colour && !no_colour->empty());
    // Lives until the process ends: threads may log during static destruction.
    g_subscriber.store(new Subscriber{std::move(filter), colour}, std::memory_order_release);
  });
}

namespace logging {

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const LogField> fields, std::span<const LogSpan* const> spans,
                        bool colour) {
  using namespace std::chrono;
  // The calendar from the time itself (no time-zone lock, unlike gmtime_r).
  const auto micros = floor<microseconds>(time);
  // Flooring to whole days gives the UTC date, and the rest of the day becomes hours, minutes,
  // seconds and six digits of microseconds.
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  auto stamp = fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
      clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
  std::string out;
  // 64 bytes cover the stamp, the level and the separators, with room for colour codes. Longer
  // lines only grow the string.
  out.reserve(64 + target.size() + message.size());
  if (colour) {
    out += DIM;
    out += stamp;
    out += RESET;
    out += ' ';
    out += level_colour(level);
    out += level_name(level);
    out += RESET;
  } else {
    out += stamp;
    out += ' ';
    out += level_name(level);
  }
  out += ' ';
  // Each shown span is written as "name{fields}:", or "name:" when it has no fields, and one blank
  // follows the last.
  if (!spans.empty()) {
    for (const LogSpan* span : spans) {
      append_text(out, span->name);
      if (!span->fields.empty()) {
        out += '{';
        append_fields(out, span->fields, colour, false);
        out += '}';
      }
      out += ':';
    }
    out += ' ';
  }
  if (colour) out += DIM;
  append_text(out, target);
  out += ':';
  if (colour) out += RESET;
  out += ' ';
  append_text(out, message);
  append_fields(out, fields, colour, true);
  out += '\n';
  return out;
}

bool enabled(Level level, std::string_view target) {
#ifdef E_TARVO_TEST_HOOKS
  // While a capture is alive, every event is enabled, so tests see events the filter would hide.
  if (g_capturing.load(std::memory_order_acquire)) return true;
#endif
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  return s && s->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const LogField> fields, std::span<const LogSpan* const> spans) {
#ifdef E_TARVO_TEST_HOOKS
  // Events are captured before the filter runs, and they are also still written out when the
  // filter allows them.
  if (g_capturing.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_capture_mutex);
    if (g_captured)
      g_captured->push_back(
          {level, std::string(target), std::string(message), {fields.begin(), fields.end()}});
  }
#endif
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (!s || !s->filter.enabled(level, target)) return;
  // Spans the filter disables are left out of the line.
  std::vector<const LogSpan*> shown;
  // Each span is shown according to its own level and target, not those of the event.
  for (const LogSpan* span : spans)
    if (s->filter.enabled(span->level, span->target)) shown.push_back(span);
  write_stdout(format_line(std::chrono::system_clock::now(), level, target, message, fields, shown,
                           s->colour));
}

#ifdef E_TARVO_TEST_HOOKS
ScopedCapture::ScopedCapture() {
  std::lock_guard lock(g_capture_mutex);
  // Starting a capture drops any events captured earlier. The list exists before the flag is
  // raised, so emit always finds it.
  g_captured.emplace();
  g_capturing.store(true, std::memory_order_release);
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(g_capture_mutex);
  // The flag is cleared under the same mutex that emit takes to append, so no event is appended
  // after the reset.
  g_capturing.store(false, std::memory_order_release);
  g_captured.reset();
}

std::vector<CapturedEvent> ScopedCapture::events() const {
  std::lock_guard lock(g_capture_mutex);
  // A copy is returned, so callers can read it while other threads keep logging.
  return g_captured ? *g_captured : std::vector<CapturedEvent>{};
}

std::vector<std::string> ScopedCapture::messages(std::optional<Level> level) const {
  std::vector<std::string> out;
  for (auto& e : events())
    if (!level || e.level == *level) out.push_back(e.message);
  return out;
}

void ScopedCapture::clear() {
  std::lock_guard lock(g_capture_mutex);
  if (g_captured) g_captured->clear();
}

#endif

}  // namespace logging
}  // namespace e_tarvo_driver
