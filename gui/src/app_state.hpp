// The desktop window's state, owned by the main thread: the last driver
// status, the settings form, the message bar, the service state and the page
// on display.
#pragma once

#include <optional>
#include <string>

#include "poller.hpp"
#include "service.hpp"
#include "settings.hpp"

namespace e_tarvo::gui {

// The page shown in the central area.
enum class Tab { Dashboard, Settings };

struct GuiApp {
  // The last snapshot drained from `status_rx`; the default one until the
  // first arrives.
  StatusSnapshot status;
  // Receiving end of the status channel, drained at every frame.
  StatusReceiver status_rx;
  // The settings form, edited in place; saved by the settings page and by the
  // service installation.
  DriverConfig config;
  // Text of the message bar; none hides the bar.
  std::optional<std::string> message;
  // True when `message` reports a failure.
  bool message_is_error = false;
  // The service state as last queried or set by an action.
  ServiceState service_state = ServiceState::NotInstalled;
  Tab tab = Tab::Dashboard;
};

}  // namespace e_tarvo::gui
