// Control of the driver as a systemd user service: the unit file, the state
// query, the systemctl runner and the steps of installing, removing,
// starting and stopping the service.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace e_tarvo::gui {

// The unit name; its file is "{SERVICE_NAME}.service".
inline constexpr std::string_view SERVICE_NAME = "e-tarvo-driver";

// The service as the window sees it.
enum class ServiceState {
  NotInstalled,  // no unit file
  Stopped,       // unit file present, not reported "active" (or systemctl cannot start)
  Running,       // unit file present and reported "active"
};

// "{base}/systemd/user/e-tarvo-driver.service": the base is XDG_CONFIG_HOME
// as set (empty or relative included), else "$HOME/.config" (HOME as set,
// empty included), else "/etc". Variables that are not valid UTF-8 count as
// unset. Reads the environment at every call.
std::filesystem::path unit_file_path();

// The unit file's thirteen lines, each ended by a line feed. The executable
// path is one double-quoted word (backslash before '"' and '\'); the
// folder and ".env" paths are written as text (invalid UTF-8 replaced); '%' is
// doubled everywhere so the service manager reads it literally.
std::string unit_file_text(std::string_view executable, const std::filesystem::path& config_dir,
                           const std::filesystem::path& env_file);

// Runs "systemctl --user is-active e-tarvo-driver" when the unit file exists;
// never fails.
ServiceState query_service_state();

// Runs systemctl (looked up in PATH, no shell) with `args`, standard input on
// the null device and the window's output streams, and waits for it. Success
// only for an exit status of 0. Errors: "systemctl: {system error}" when it
// cannot start or its end cannot be waited for, "systemctl a échoué (code
// Some(N))" for an exit status N other than 0, "(code None)" for a signal.
std::expected<void, std::string> run_systemctl(const std::vector<std::string>& args);

// The installation after the settings were saved: writes the unit file for
// `executable` (or fails with the error of finding it), reloads the service
// manager and enables (does not start) the service; stops at the first
// error. The unit names the program and the configuration folder by their
// lexically normalised paths (no "." or ".." components), which the service
// manager requires; the folder by its real path when the normalised one is
// another folder than the one the settings were saved in (a symbolic link
// before a ".."). The error is the text shown after "Erreur installation : ".
std::expected<void, std::string> install_unit(
    const std::expected<std::filesystem::path, std::string>& executable);
// Stops and disables the service (results ignored), removes the unit file,
// then reloads (result ignored). The error, "Suppression service : {}",
// skips the reload.
std::expected<void, std::string> uninstall_unit();
// "systemctl --user start e-tarvo-driver", and the same with "stop".
std::expected<void, std::string> start_unit();
std::expected<void, std::string> stop_unit();

}  // namespace e_tarvo::gui
