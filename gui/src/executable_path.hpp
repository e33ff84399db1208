// The running program's own executable path, for the service unit and the
// detached relaunch of the window.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace e_tarvo::gui {

// The running program's path, from /proc/self/exe; the error is "Impossible
// de déterminer le chemin de l'exécutable : {}" with the system error's text.
std::expected<std::filesystem::path, std::string> current_executable_path();

}  // namespace e_tarvo::gui
