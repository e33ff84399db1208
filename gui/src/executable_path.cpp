// The running program's own executable path.
#include "executable_path.hpp"

#include <system_error>

namespace e_tarvo::gui {

std::expected<std::filesystem::path, std::string> current_executable_path() {
  std::error_code ec;
  // The kernel link /proc/self/exe resolves to the running binary; a failed read returns the
  // system error's text after the French prefix.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected("Impossible de déterminer le chemin de l'exécutable : " + ec.message());
  return exe;
}

}  // namespace e_tarvo::gui
