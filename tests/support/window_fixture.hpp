// The start of the window tests: the built program's window on a virtual X
// display, the driver with the simulated module that it watches, and the
// window's colours that the tests look for.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_env.hpp"
#include "xvfb.hpp"

namespace e_tarvo_test {

// The title the window is found by.
inline constexpr const char* WINDOW_TITLE = "E-Tarvo Driver";

// The window's accent, its "running" green and the success bar's fill.
inline constexpr Image::Rgb ACCENT{74, 80, 214};
inline constexpr Image::Rgb GREEN{34, 168, 80};
inline constexpr Image::Rgb SUCCESS_BAR{240, 255, 245};

// `c` at `alpha` (0 to 255) over white, as the window draws its tinted fills.
Image::Rgb faint(Image::Rgb c, int alpha);

// Plain log lines, the X11 display only, the window attached to its
// terminal; with `home`, HOME there and the configuration below
// home/.config.
ScopedEnv& window_env(ScopedEnv& env,
                      const std::optional<std::filesystem::path>& home = std::nullopt);

// Saves the window's configuration (below the current XDG_CONFIG_HOME) with
// the driver at `port` of 127.0.0.1.
std::expected<void, std::string> save_driver_port(std::uint16_t port);

// `e-tarvo --driver-only` with the simulated module.
struct MockDriver {
  std::uint16_t port = 0;
  std::unique_ptr<ChildProcess> process;
};

// Starts the simulated-module driver on a free port of 127.0.0.1, working in
// `home`, with the cloud endpoint on a closed port; waits until it answers
// over HTTP, then saves the window's configuration with its port.
std::expected<MockDriver, std::string> start_mock_driver(const std::filesystem::path& home);

// Starts the window on `xvfb`'s display, working in `cwd` (through `wrapper`,
// a program and its arguments that run the command after them, when given),
// and waits until it is mapped.
std::expected<std::unique_ptr<ChildProcess>, std::string> open_window(
    const Xvfb& xvfb, const std::filesystem::path& cwd,
    const std::vector<std::string>& wrapper = {});

// A window watching the simulated-module driver; the window ends first.
struct WindowRun {
  MockDriver driver;
  std::unique_ptr<ChildProcess> window;
};

// Starts the simulated-module driver working in `home` (start_mock_driver),
// then the window on `xvfb`'s display working there too (open_window).
std::expected<WindowRun, std::string> start_window_run(const Xvfb& xvfb,
                                                       const std::filesystem::path& home);

}  // namespace e_tarvo_test
