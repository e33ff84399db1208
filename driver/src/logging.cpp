// The log subscriber: level filter, line formatter and the writer that puts
// each event on standard output as one whole line.
#include "logging.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <unistd.h>

#include "text.hpp"

namespace e_tarvo_driver {

namespace {

constexpr std::string_view FILTER_VARIABLE = "E_TARVO_LOG";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "off" is a valid level directive that enables nothing (outer none).
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  auto l = lower(text);
  if (l == "trace") return std::optional<Level>(Level::Trace);
  if (l == "debug") return std::optional<Level>(Level::Debug);
  if (l == "info") return std::optional<Level>(Level::Info);
  if (l == "warn") return std::optional<Level>(Level::Warn);
  if (l == "error") return std::optional<Level>(Level::Error);
  if (l == "off") return std::optional<Level>(std::nullopt);
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-';
  });
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive)
    return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

struct Subscriber {
  LogFilter filter;
  bool colour;
};

std::atomic<const Subscriber*> g_subscriber{nullptr};
std::mutex g_write_mutex;

struct CaptureState {
  std::mutex mutex;
  std::vector<logging::CapturedEvent> events;
};
std::atomic<CaptureState*> g_capture{nullptr};

void write_stdout(std::string_view line) {
  std::lock_guard lock(g_write_mutex);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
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

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";
constexpr std::string_view RESET = "\x1b[0m";

void append_fields(std::string& out, std::span<const LogField> fields, bool colour,
                   bool leading_blank) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first || leading_blank) out += ' ';
    first = false;
    if (colour) {
      out += ITALIC;
      out += f.name;
      out += RESET;
    } else {
      out += f.name;
    }
    out += '=';
    out += f.value;
  }
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view spec) {
  LogFilter filter;
  for (auto piece : text::split(spec, ',')) {
    piece = text::trim(piece);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(piece)) {
        filter.directives_.push_back({"", *level});
      } else if (valid_target(piece)) {
        filter.directives_.push_back({std::string(piece), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto name = piece.substr(0, eq);
    auto level = parse_level(piece.substr(eq + 1));
    if (!valid_target(name) || !level) return std::nullopt;
    filter.directives_.push_back({std::string(name), *level});
  }
  return filter;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      if (!best || best->target.empty()) best = &d;
    } else if (target_matches(d.target, target)) {
      if (!best || d.target.size() >= best->target.size()) best = &d;
    }
  }
  if (!best || !best->level) return false;
  return level >= *best->level;
}

LogFilter default_log_filter() {
  return *LogFilter::parse("info");
}

void init_logging() {
  if (g_subscriber.load(std::memory_order_acquire)) return;
  static std::once_flag once;
  std::call_once(once, [] {
    auto filter = default_log_filter();
    if (auto value = text::env_text(FILTER_VARIABLE)) {
      if (auto parsed = LogFilter::parse(*value)) filter = std::move(*parsed);
    }
    auto no_colour = text::env_text("NO_COLOR");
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
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto secs =
      static_cast<std::time_t>(micros >= 0 ? micros / 1'000'000 : (micros - 999'999) / 1'000'000);
  auto frac = static_cast<long>(micros - static_cast<long long>(secs) * 1'000'000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  auto stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  std::string out;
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
  if (!spans.empty()) {
    for (const LogSpan* span : spans) {
      out += span->name;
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
  out += target;
  out += ':';
  if (colour) out += RESET;
  out += ' ';
  out += message;
  append_fields(out, fields, colour, true);
  out += '\n';
  return out;
}

bool enabled(Level level, std::string_view target) {
  if (g_capture.load(std::memory_order_acquire)) return true;
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  return s && s->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const LogField> fields, std::span<const LogSpan* const> spans) {
  if (CaptureState* capture = g_capture.load(std::memory_order_acquire)) {
    std::lock_guard lock(capture->mutex);
    capture->events.push_back(
        {level, std::string(target), std::string(message), {fields.begin(), fields.end()}});
  }
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (!s || !s->filter.enabled(level, target)) return;
  // Spans the filter disables are left out of the line.
  std::vector<const LogSpan*> shown;
  for (const LogSpan* span : spans)
    if (s->filter.enabled(span->level, span->target)) shown.push_back(span);
  write_stdout(format_line(std::chrono::system_clock::now(), level, target, message, fields, shown,
                           s->colour));
}

ScopedCapture::ScopedCapture() {
  g_capture.store(new CaptureState, std::memory_order_release);
}

ScopedCapture::~ScopedCapture() {
  CaptureState* state = g_capture.exchange(nullptr, std::memory_order_acq_rel);
  // Another thread may still be inside emit(), so the test-only state is not
  // freed; it stays reachable here rather than leak.
  static std::mutex retired_mutex;
  static auto* retired = new std::vector<CaptureState*>;
  std::lock_guard lock(retired_mutex);
  retired->push_back(state);
}

std::vector<CapturedEvent> ScopedCapture::events() const {
  CaptureState* state = g_capture.load(std::memory_order_acquire);
  if (!state) return {};
  std::lock_guard lock(state->mutex);
  return state->events;
}

std::vector<std::string> ScopedCapture::messages(std::optional<Level> level) const {
  std::vector<std::string> out;
  for (auto& e : events())
    if (!level || e.level == *level) out.push_back(e.message);
  return out;
}

void ScopedCapture::clear() {
  CaptureState* state = g_capture.load(std::memory_order_acquire);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->events.clear();
}

}  // namespace logging
}  // namespace e_tarvo_driver
