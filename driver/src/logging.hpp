// The process-wide log subscriber: level filter from E_TARVO_LOG, one line per
// event on standard output, colour unless NO_COLOR is set to a non-empty value.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace e_tarvo_driver {

enum class Level { Trace, Debug, Info, Warn, Error };

// Log targets: the module paths of the call sites.
namespace target {
inline constexpr std::string_view ENTRY = "e_tarvo";
inline constexpr std::string_view DRIVER = "e_tarvo_driver";
inline constexpr std::string_view SERVER = "e_tarvo_driver::server";
inline constexpr std::string_view WS_CLIENT = "e_tarvo_driver::ws_client";
inline constexpr std::string_view SERIAL = "e_tarvo_driver::driver::serial";
inline constexpr std::string_view MOCK = "e_tarvo_driver::driver::mock";
}  // namespace target

// A further name=value field of an event or of a span.
struct LogField {
  std::string name;
  std::string value;
};

// A span of the request tracing: shown as name{fields}: before the target of
// every event logged inside it, when the filter enables the span itself.
struct LogSpan {
  Level level = Level::Debug;
  std::string target;
  std::string name;
  std::vector<LogField> fields;
};

// Level directives: "info", "e_tarvo_driver=debug", "e_tarvo_driver::server".
// A target directive covers that target and every target below it at a "::"
// boundary; the most specific directive wins.
class LogFilter {
 public:
  // None when a directive cannot be parsed. The empty text gives a filter that
  // lets nothing through.
  static std::optional<LogFilter> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;          // empty: every target
    std::optional<Level> level;  // none: off
  };
  std::vector<Directive> directives_;
};

// The filter "info": information, warning and error from every target.
LogFilter default_log_filter();

// Installs the subscriber on the first call; later calls change nothing.
void init_logging();

namespace logging {

// One formatted line, ended by a line feed.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const LogField> fields, std::span<const LogSpan* const> spans,
                        bool colour);

// True when an installed subscriber (or a test capture) would take the event.
bool enabled(Level level, std::string_view target);

// Writes one event as one line (whole, even with many threads). Line feeds and
// other control characters in the texts are written escaped ("\n").
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const LogField> fields = {}, std::span<const LogSpan* const> spans = {});

#ifdef E_TARVO_TEST_HOOKS
// Test builds only: while a capture is alive, every event (whatever the
// filter, with or without an installed subscriber) is also kept by it, in
// emission order.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<LogField> fields;
};
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::vector<CapturedEvent> events() const;
  // Messages only, optionally restricted to one level.
  std::vector<std::string> messages(std::optional<Level> level = std::nullopt) const;
  void clear();
};

#endif

}  // namespace logging

template <class... Args>
void log_event(Level level, std::string_view target, fmt::format_string<Args...> format,
               Args&&... args) {
  if (!logging::enabled(level, target)) return;
  logging::emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log_event(Level::Trace, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log_event(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log_event(Level::Info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log_event(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log_event(Level::Error, target, f, std::forward<Args>(a)...);
}

}  // namespace e_tarvo_driver
