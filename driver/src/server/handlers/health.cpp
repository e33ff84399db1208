// "/health": the driver's identity and the current time, answered at once
// (no module job, no lock).
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "server/handlers/handlers.hpp"

namespace e_tarvo_driver::server {

namespace {
constexpr std::string_view VERSION = "1.0.0";
constexpr std::string_view MODE = "saas";
}  // namespace

std::string health_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  // The day and the time of day are split apart. nanos is the part below the whole second, from 0
  // to 999,999,999.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(time - day)};
  const auto nanos = (time - floor<seconds>(time)).count();
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // The fraction is written in the fewest digits that hold it exactly. 250,000,000 ns gives
  // ".250", 1,000 ns gives ".000001", 123 ns gives ".000000123", and 0 gives no fraction.
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else {
    text += fmt::format(".{:09}", nanos);
  }
  text += "+00:00";
  return text;
}

boost::asio::awaitable<Response> health_handler() {
  const RuntimeConfig& cfg = config();
  // The clock's time is cast to the nanosecond resolution that health_timestamp takes.
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  nlohmann::json body = nlohmann::json::object();
  body["device"] = {{"pid", cfg.device_pid}, {"vid", cfg.device_vid}};
  body["mock"] = cfg.mock;
  body["mode"] = MODE;
  body["status"] = "ok";
  body["timestamp"] = health_timestamp(now);
  body["version"] = VERSION;
  co_return json_response(200, body);
}

}  // namespace e_tarvo_driver::server
