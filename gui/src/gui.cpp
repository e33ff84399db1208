// Desktop mode entry: the window is not available in this build yet.
#include "gui.hpp"

namespace e_tarvo::gui {

std::expected<void, std::string> run_gui() {
  return std::unexpected(std::string("the desktop window is not built yet"));
}

}  // namespace e_tarvo::gui
