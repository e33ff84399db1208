// The cloud task: one connection after another, forever, with the waits and
// log lines of the reconnection policy.
#include "ws_client/mod.hpp"

#include <atomic>
#include <exception>
#include <limits>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config.hpp"

namespace e_tarvo_driver::ws_client {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The wait's error code is ignored, so a cancelled timer ends the sleep early without throwing.
asio::awaitable<void> default_sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

ReconnectPolicy::Step ReconnectPolicy::after(const Outcome& outcome) {
  // A clean end resets the counter and the backoff, so the next failure waits 1 s again.
  if (outcome) {
    reconnect_attempt = 0;
    backoff_secs = 1;
    return {RECONNECT_DELAY, Level::Info, "[wss] Connexion fermée. Reconnexion dans 1s…"};
  }
  // Saturating increment, so the counter never wraps back to 0 and never reopens the fast
  // attempts.
  if (reconnect_attempt < std::numeric_limits<std::uint32_t>::max()) ++reconnect_attempt;
  // Failures 1 to 6 wait 1, 2, 4, 8, 16 and 32 s, doubling after each use. From the 7th failure
  // on, the wait is 300 s, and backoff_secs stays at 64 until a clean end.
  if (reconnect_attempt <= RECONNECT_FAST_ATTEMPTS) {
    Step step{std::chrono::seconds(backoff_secs), Level::Warn,
              fmt::format("[wss] Connexion perdue : {}. Reconnexion dans {}s… (tentative {})",
                          outcome.error(), backoff_secs, reconnect_attempt)};
    backoff_secs *= 2;
    return step;
  }
  return {RECONNECT_SLOW_DELAY, Level::Warn,
          fmt::format("[wss] Serveur injoignable ({} tentatives) — nouvelle tentative dans 5 "
                      "min. Cause : {}",
                      reconnect_attempt, outcome.error())};
}

asio::awaitable<void> run_ws_client(std::string url, std::string api_key, MessageHandler handler,
                                    RunOptions options) {
  // Static, so the activation line is logged once per process even if this runs more than once.
  static std::atomic<bool> announced{false};
  if (!announced.exchange(true))
    log_info(target::WS_CLIENT, "[wss] Mode SaaS activé — connexion vers {}", url);
  if (!options.sleep) options.sleep = default_sleep;

  ReconnectPolicy policy;
  for (;;) {
    Outcome outcome;
    try {
      outcome = co_await connect_and_run(url, api_key, handler, options.connect);
    } catch (const std::exception& e) {
      outcome = std::unexpected(
          fmt::format("Erreur connexion WebSocket : {}", hide_key(e.what(), api_key)));
    }
    auto step = policy.after(outcome);
    log_event(step.level, target::WS_CLIENT, "{}", step.log_line);
    // Policy seconds are scaled by policy_second. For example, a 4 s step with policy_second at 10
    // ms sleeps for 40 ms.
    co_await options.sleep(
        std::chrono::milliseconds(step.wait.count() * options.policy_second.count()));
  }
}

asio::awaitable<void> run_ws_client(MessageHandler handler) {
  std::string api_key = config().api_key;
  co_await run_ws_client(cloud_ws_url(), std::move(api_key), std::move(handler));
}

}  // namespace e_tarvo_driver::ws_client
