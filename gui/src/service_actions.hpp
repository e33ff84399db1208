// The window's service actions and the row of buttons that runs them under
// the service state card.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app_state.hpp"

namespace e_tarvo::gui {

// Each action may replace `app.service_state` and sets `app.message` with
// `app.message_is_error`.
// Saves the settings, then installs and enables (does not start) the service
// for the running program.
void install_service(GuiApp& app);
// The same with a given executable path (or the error of finding it).
void install_service_for(GuiApp& app,
                         const std::expected<std::filesystem::path, std::string>& executable);
// Stops and disables (results ignored), removes the unit file, reloads.
void uninstall_service(GuiApp& app);
void start_service(GuiApp& app);
void stop_service(GuiApp& app);

// The row of service buttons: install alone when not `installed`, else
// uninstall and then stop (running) or start; runs the clicked action.
void service_actions(bool installed, GuiApp& app);

}  // namespace e_tarvo::gui
