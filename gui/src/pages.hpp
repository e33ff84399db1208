// The two pages of the central area and the service buttons of the dashboard.
#pragma once

#include "app_state.hpp"

namespace e_tarvo::gui {

// The live status page: driver and module cards, the service state and its
// buttons.
void dashboard_page(GuiApp& app);

// The settings form and its save row.
void settings_page(GuiApp& app);

// The row of service buttons: install alone when not `installed`, else
// uninstall and then stop (running) or start; runs the clicked action.
void service_actions(bool installed, GuiApp& app);

}  // namespace e_tarvo::gui
