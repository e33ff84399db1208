// The built program's window on a virtual X display, watching a driver that
// runs the simulated module: the dashboard's colours and badges, the service
// installation through the fake systemctl, the settings page and its save,
// and the window closing. Screenshots are read back as pixels; with
// E_TARVO_SCREENSHOT_DIR set, the dashboard and settings screenshots are
// also kept there as PNG files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "fake_systemctl.hpp"
#include "settings.hpp"
#include "test_env.hpp"
#include "window_fixture.hpp"
#include "xvfb.hpp"

namespace e_tarvo_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr int WIDTH = 840;
constexpr int HEIGHT = 640;

using Rgb = Image::Rgb;
using Box = Image::Box;
const Rgb WHITE{255, 255, 255};
const Rgb PAGE{248, 248, 252};
const Rgb FOOTER{242, 242, 248};
const Rgb AMBER{204, 148, 0};

// The header's tab area, right of the product name (whose edges hold tints
// of the accent too).
const Box TABS{120, 0, WIDTH - 120, 34};
const Box LEFT_CARD{0, 60, WIDTH / 2, 260};
const Box RIGHT_CARD{WIDTH / 2, 60, WIDTH, 260};
const Box LOWER_PAGE{0, 260, WIDTH, HEIGHT - 60};
const Box BOTTOM{0, HEIGHT - 80, WIDTH, HEIGHT};

std::optional<fs::path> screenshot_dir() {
  const char* dir = std::getenv("E_TARVO_SCREENSHOT_DIR");
  if (!dir || !*dir) return std::nullopt;
  return fs::path(dir);
}

class WindowOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb.running()) GTEST_SKIP() << "Xvfb, xdotool or ImageMagick is not available";
    window_env(env, home.path());
    auto started = start_window_run(xvfb, home.path());
    ASSERT_TRUE(started) << started.error();
    run = std::move(*started);
  }

  // Screenshots until `ready` holds for one (or the time is over).
  template <typename Ready>
  Image wait_for_screen(Ready ready, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<Image> shot;
    do {
      shot = xvfb.screenshot();
      if (shot && ready(*shot)) return *shot;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    // Kept beside the test program for a look at what was on the screen.
    const std::string name =
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
        "-failure.png";
    xvfb.screenshot(fs::current_path() / name);
    ADD_FAILURE() << "the screen did not reach the expected state; see " << name << "\n"
                  << run.window->stdout_text() << run.window->stderr_text();
    return shot.value_or(Image{});
  }

  void keep_screenshot(const std::string& name) {
    if (auto dir = screenshot_dir()) {
      fs::create_directories(*dir);
      // Away from every widget, so that nothing is drawn hovered.
      xvfb.xdotool({"mousemove", std::to_string(WIDTH - 2), std::to_string(HEIGHT / 2)});
      std::this_thread::sleep_for(1s);
      xvfb.screenshot(*dir / name);
    }
  }

  static bool driver_running_shown(const Image& s) {
    return s.count(LEFT_CARD, faint(GREEN, 24), 2) > 100 && s.count(LEFT_CARD, GREEN, 30) > 10;
  }

  Xvfb xvfb{WIDTH, HEIGHT};
  TempDir home;
  ScopedEnv env;
  FakeSystemctl fake;
  WindowRun run;
};

TEST_F(WindowOnXvfb, DashboardShowsTheMockDriverAndInstallsTheService) {
  const Image shot = wait_for_screen(driver_running_shown);
  // Frame colours: white header, page background, footer.
  EXPECT_EQ(shot.count({WIDTH / 2, 2, WIDTH / 2 + 100, 6}, WHITE), 400);
  EXPECT_EQ(shot.count({WIDTH - 40, 420, WIDTH - 20, 560}, PAGE), 20 * 140);
  EXPECT_GT(shot.count({WIDTH - 120, HEIGHT - 15, WIDTH - 20, HEIGHT - 5}, FOOTER), 900);
  // The header's driver state in green at the right end.
  EXPECT_GT(shot.count({WIDTH - 90, 0, WIDTH, 34}, GREEN, 30), 5);
  // The simulated-module badge: accent text on its faint fill.
  EXPECT_GT(shot.count(RIGHT_CARD, faint(ACCENT, 24), 2), 100);
  EXPECT_GT(shot.count(RIGHT_CARD, ACCENT, 30), 10);
  keep_screenshot("window-dashboard.png");

  // The install button is the accent-filled box below the cards.
  const auto install = shot.find(LOWER_PAGE, ACCENT);
  ASSERT_TRUE(install);
  EXPECT_EQ(install->x1 - install->x0, 190 - 2);  // inside its 1-point frame
  ASSERT_TRUE(xvfb.click(install->center_x(), install->center_y()));
  const Image after =
      wait_for_screen([](const Image& s) { return s.count(BOTTOM, SUCCESS_BAR) > 2000; });
  EXPECT_THAT(fake.calls(), Contains("--user enable e-tarvo-driver"));
  const fs::path unit = home.path() / ".config/systemd/user/e-tarvo-driver.service";
  ASSERT_TRUE(fs::exists(unit));
  EXPECT_THAT(read_file(unit), HasSubstr(" --driver-only\n"));
  // Installed and stopped: the start button in green.
  const auto start = after.find(LOWER_PAGE, GREEN);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->x1 - start->x0, 120 - 2);
}

TEST_F(WindowOnXvfb, SettingsTabSavesTheForm) {
  const Image dashboard = wait_for_screen(driver_running_shown);
  // The selected tab carries the selection tint; the settings tab follows it.
  const Rgb tint = faint(ACCENT, 30);
  const auto dashboard_tab = dashboard.find(TABS, tint, 2);
  ASSERT_TRUE(dashboard_tab);
  ASSERT_TRUE(xvfb.click(dashboard_tab->x1 + 50, dashboard_tab->center_y()));

  const Image settings = wait_for_screen([&](const Image& s) {
    const auto tab = s.find(TABS, tint, 2);
    return tab && tab->x0 > dashboard_tab->x1;
  });
  // The save button and, with the driver answering, the amber restart line.
  const auto save = settings.find(LOWER_PAGE, ACCENT);
  ASSERT_TRUE(save);
  EXPECT_EQ(save->x1 - save->x0, 160 - 2);
  EXPECT_GT(settings.count({save->x1, save->y0, WIDTH, save->y1}, AMBER, 60), 20);
  keep_screenshot("window-settings.png");

  ASSERT_TRUE(xvfb.click(save->center_x(), save->center_y()));
  wait_for_screen([](const Image& s) { return s.count(BOTTOM, SUCCESS_BAR) > 2000; });
  const fs::path folder = home.path() / ".config" / "qpa-driver";
  EXPECT_THAT(read_file(folder / ".env"),
              HasSubstr("DRIVER_PORT=" + std::to_string(run.driver.port) + "\n"));
  EXPECT_EQ(e_tarvo::gui::load_config().driver_port, run.driver.port);
}

TEST_F(WindowOnXvfb, ClosingTheWindowEndsTheProgramNormally) {
  wait_for_screen(driver_running_shown);
  // The toolkit turns SIGTERM into a request to close the window.
  run.window->kill(SIGTERM);
  EXPECT_EQ(run.window->wait_exit(30s), std::optional<int>(0));
  EXPECT_THAT(run.window->stdout_text(), HasSubstr("Starting desktop mode (GUI only)"));
  EXPECT_THAT(run.window->stdout_text(), HasSubstr("GUI closed"));
}

}  // namespace
}  // namespace e_tarvo_test
