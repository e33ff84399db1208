// The desktop mode: opens the window and runs it until it is closed.
#pragma once

#include <expected>
#include <string>

namespace e_tarvo::gui {

// Blocks the calling (main) thread until the window is closed; the error is
// the toolkit's text.
std::expected<void, std::string> run_gui();

}  // namespace e_tarvo::gui
