// Creation of the window's state: theme, settings, status poller thread and
// the first service-state query.
#include "app_state.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "theme.hpp"

namespace e_tarvo::gui {

GuiApp GuiApp::create(ImGuiStyle& style) {
  install_theme(style);

  GuiApp app;
  app.config = load_config();

  auto [tx, rx] = make_status_channel();
  app.status_rx = std::move(rx);
  try {
    std::thread(status_poll_loop, std::move(tx), app.config.driver_host, app.config.driver_port)
        .detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::abort();
  }

  app.service_state = query_service_state();
  app.status = StatusSnapshot{};
  app.message.reset();
  app.message_is_error = false;
  app.tab = Tab::Dashboard;
  return app;
}

}  // namespace e_tarvo::gui
