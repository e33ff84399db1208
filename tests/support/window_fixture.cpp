// The window tests' shared start: the simulated-module driver, the window's
// configuration and the window itself on a virtual display.
#include "window_fixture.hpp"

#include <chrono>
#include <utility>

#include "settings.hpp"

namespace e_tarvo_test {

namespace {

using namespace std::chrono_literals;

// Generous for a loaded machine: the sanitizer build starts slowly.
constexpr auto DRIVER_START = 30s;
// Time allowed for the window to be mapped on the virtual display.
constexpr auto WINDOW_START = 60s;

}  // namespace

Image::Rgb faint(Image::Rgb c, int alpha) {
  // Blends over white with rounding: alpha 0 gives white, 255 gives `c`; for GREEN's red 34 at
  // alpha 128, (128 * 221 + 127) / 255 = 111, so 255 - 111 = 144.
  const auto mix = [&](int v) { return 255 - (alpha * (255 - v) + 127) / 255; };
  return {mix(c.r), mix(c.g), mix(c.b)};
}

ScopedEnv& window_env(ScopedEnv& env, const std::optional<std::filesystem::path>& home) {
  // Both HOME and XDG_CONFIG_HOME point into `home`, so save_driver_port later writes its file
  // inside the test's folder.
  if (home) env.set("HOME", home->string()).set("XDG_CONFIG_HOME", (*home / ".config").string());
  return env.set("NO_COLOR", "1").unset("WAYLAND_DISPLAY").unset("GUI_DETACHED");
}

std::expected<void, std::string> save_driver_port(std::uint16_t port) {
  e_tarvo::gui::DriverConfig config;
  config.driver_port = port;
  return e_tarvo::gui::save_config(config);
}

std::expected<MockDriver, std::string> start_mock_driver(const std::filesystem::path& home) {
  MockDriver driver;
  driver.port = free_tcp_port();
  ChildOptions options;
  options.args = {"--driver-only"};
  options.cwd = home;
  options.set_env = {{"QPA_MOCK", "1"},
                     {"DRIVER_HOST", "127.0.0.1"},
                     {"DRIVER_PORT", std::to_string(driver.port)},
                     {"DRIVER_WSS_URL", "wss://127.0.0.1:9/api/qpa-ws"}};
  driver.process = std::make_unique<ChildProcess>(e_tarvo_binary(), options);
  // The HTTP answer is the readiness signal; on timeout the driver's standard output goes into the
  // error text.
  if (!wait_for_http(driver.port, DRIVER_START))
    return std::unexpected("the driver did not answer over HTTP:\n" +
                           driver.process->stdout_text());
  // The port is saved only after the driver answers, so a window started next reads a port that is
  // already serving.
  if (auto saved = save_driver_port(driver.port); !saved)
    return std::unexpected("the configuration was not saved: " + saved.error());
  return driver;
}

std::expected<std::unique_ptr<ChildProcess>, std::string> open_window(
    const Xvfb& xvfb, const std::filesystem::path& cwd, const std::vector<std::string>& wrapper) {
  ChildOptions options;
  options.cwd = cwd;
  options.set_env = {{"DISPLAY", xvfb.display()}};
  std::string program = e_tarvo_binary();
  // With the wrapper {"tool", "-x"}, program becomes "tool" and args become {"-x", <binary>}, so
  // the wrapper runs the built program.
  if (!wrapper.empty()) {
    options.args.assign(wrapper.begin() + 1, wrapper.end());
    options.args.push_back(program);
    program = wrapper.front();
  }
  auto window = std::make_unique<ChildProcess>(program, options);
  // The error text carries both the window's standard output and its standard error.
  if (!xvfb.wait_for_window(WINDOW_TITLE, WINDOW_START))
    return std::unexpected("the window was not mapped:\n" + window->stdout_text() +
                           window->stderr_text());
  return window;
}

std::expected<WindowRun, std::string> start_window_run(const Xvfb& xvfb,
                                                       const std::filesystem::path& home) {
  WindowRun run;
  auto driver = start_mock_driver(home);
  // An error returns at once; when the window then fails, run already holds the started driver and
  // is destroyed on return.
  if (!driver) return std::unexpected(driver.error());
  run.driver = std::move(*driver);
  auto window = open_window(xvfb, home);
  if (!window) return std::unexpected(window.error());
  run.window = std::move(*window);
  return run;
}

}  // namespace e_tarvo_test
