// The two pages of the central area.
#pragma once

#include "app_state.hpp"

namespace e_tarvo::gui {

// The live status page: driver and module cards, the service state and its
// buttons.
void dashboard_page(GuiApp& app);

// The settings form and its save row.
void settings_page(GuiApp& app);

}  // namespace e_tarvo::gui
