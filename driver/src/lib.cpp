// Driver mode: loads the configuration, announces the driver, starts the
// cloud client task, then binds and serves the local HTTP API.
#include "lib.hpp"

#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "config.hpp"
#include "logging.hpp"
#include "server/mod.hpp"
#include "ws_client/handlers.hpp"
#include "ws_client/mod.hpp"

namespace e_tarvo_driver {

namespace {

std::string rule() {
  std::string line;
  // The rule is 47 copies of one non-ASCII character, each three UTF-8 bytes long.
  for (int i = 0; i < 47; ++i) line += "\u2550";
  return line;
}

}  // namespace

boost::asio::awaitable<void> run_driver() {
  // Until init_logging has run, no subscriber is set and emit drops every event, so it must come
  // before the banner.
  init_logging();
  const RuntimeConfig& cfg = config();

  const std::string banner_rule = rule();
  log_info(target::DRIVER, "{}", banner_rule);
  log_info(target::DRIVER, "  E-Tarvo Driver  v1.0.0");
  log_info(target::DRIVER, "  Mode : SaaS (WebSocket uniquement)");
  log_info(target::DRIVER, "{}", banner_rule);
  // An empty device_port means the port is detected automatically. Otherwise the banner names the
  // fixed port.
  const std::string port_note = cfg.device_port.empty()
                                    ? std::string(" (détection auto)")
                                    : fmt::format(" (port fixé : {})", cfg.device_port);
  log_info(target::DRIVER, "[init] QPA VID:PID = {}:{}{}", cfg.device_vid, cfg.device_pid,
           port_note);
  if (cfg.mock) log_warn(target::DRIVER, "[init] QPA_MOCK actif — communications série simulées");

  auto executor = co_await boost::asio::this_coro::executor;
  ws_client::MessageHandler handler = &ws_client::handle_message;
  auto cloud = ws_client::run_ws_client(std::move(handler));
  // The cloud client runs detached on this same executor, alongside the server. Its outcome is
  // never returned to this coroutine.
  boost::asio::co_spawn(executor, std::move(cloud), boost::asio::detached);

  const std::string address = fmt::format("{}:{}", cfg.driver_host, cfg.driver_port);
  const std::string base = fmt::format("http://{}:{}", cfg.driver_host, cfg.driver_port);
  auto router = server::build_router();
  // The router is built before binding. The endpoint list below is logged only after the listener
  // is bound.
  auto listener = co_await server::bind_listener(address);
  if (!listener) server::fatal_bind_failure(listener.error());

  log_info(target::SERVER, "[server] Driver QPA SaaS démarré → {}", base);
  log_info(target::SERVER, "[server] Endpoints de diagnostic :");
  log_info(target::SERVER, "  GET  {}/health", base);
  log_info(target::SERVER, "  GET  {}/check          — connectivité QPA", base);
  log_info(target::SERVER, "  GET  {}/info           — infos device + contribuable", base);
  log_info(target::SERVER, "  GET  {}/ports          — liste ports série", base);

  // In normal operation serve keeps running, so run_driver reaches this check only if serving
  // stops with a failure.
  auto failure = co_await server::serve(std::move(*listener), std::move(router));
  if (failure) server::fatal_server_failure(failure.message());
}

}  // namespace e_tarvo_driver
