// The built program's window at its smallest size on a virtual X display,
// watching a driver that runs the simulated module, with the service
// installed: a number field retyped from the keyboard and saved, and the
// page's scroll bar shown whole at the window's right edge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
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
using ::testing::HasSubstr;

constexpr int WIDTH = 660;
constexpr int HEIGHT = 500;
constexpr float SCROLLBAR_SIZE = 14.0f;

using Rgb = Image::Rgb;
using Box = Image::Box;
const Rgb FIELD{242, 242, 248};
// The toolkit's scroll bar grab, a mid grey.
const Rgb GRAB{190, 190, 191};

const Box TABS{100, 0, WIDTH - 100, 34};
const Box LEFT_CARD{0, 60, WIDTH / 2, 260};
// Below the header, above the third card of the settings page.
const Box FIELD_ROWS{0, 40, WIDTH / 2, 250};
const Box LOWER_PAGE{0, 200, WIDTH, HEIGHT - 60};
const Box BOTTOM{0, HEIGHT - 80, WIDTH, HEIGHT};

bool same(Rgb a, Rgb b) {
  return a.r == b.r && a.g == b.g && a.b == b.b;
}

// The text fields of the settings page's left card, top to bottom: their
// insides are the only field-coloured areas there. Found down the column
// just inside their common left edge.
std::vector<Box> left_card_fields(const Image& s) {
  int left = WIDTH;
  for (int y = FIELD_ROWS.y0; y < FIELD_ROWS.y1; ++y)
    for (int x = FIELD_ROWS.x0; x < FIELD_ROWS.x1 && x < left; ++x)
      if (same(s.at(x, y), FIELD)) left = x;
  std::vector<Box> fields;
  if (left == WIDTH) return fields;
  const int column = left + 2;
  for (int y = FIELD_ROWS.y0; y < FIELD_ROWS.y1; ++y) {
    if (!same(s.at(column, y), FIELD)) continue;
    const int top = y;
    while (y < FIELD_ROWS.y1 && same(s.at(column, y), FIELD)) ++y;
    fields.push_back({left, top, left + 60, y});
  }
  return fields;
}

class SmallWindowOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb.running()) GTEST_SKIP() << "Xvfb, xdotool or ImageMagick is not available";
    window_env(env, home.path());
    // Installed and stopped: the dashboard shows its buttons and information box.
    home.write(".config/systemd/user/e-tarvo-driver.service", "[Unit]\n");
    auto started = start_window_run(xvfb, home.path());
    ASSERT_TRUE(started) << started.error();
    run = std::move(*started);
  }

  // The screen once `ready` holds; a failure (with a screenshot kept beside
  // the test program) when it does not in time.
  template <typename Ready>
  std::optional<Image> wait_for(const std::string& what, Ready ready) {
    auto shot = xvfb.wait_for_screen(ready, 30s);
    if (!shot) {
      const std::string name =
          std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
          what + ".png";
      xvfb.screenshot(fs::current_path() / name);
      ADD_FAILURE() << "the screen did not show " << what << "; see " << name << "\n"
                    << run.window->stdout_text() << run.window->stderr_text();
    }
    return shot;
  }

  // Presses and releases each key in turn, held long enough that the window
  // draws a frame while it is down (a press and release within one frame go
  // unseen).
  bool keys(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"key", "--delay", "300"};
    all.insert(all.end(), args.begin(), args.end());
    return xvfb.xdotool(all);
  }

  Xvfb xvfb{WIDTH, HEIGHT};
  TempDir home;
  ScopedEnv env;
  FakeSystemctl fake;
  WindowRun run;
};

TEST_F(SmallWindowOnXvfb, RetypedBaudrateIsSavedAndThePageScrollBarShowsWhole) {
  const auto driver_running = [](const Image& s) {
    return s.count(LEFT_CARD, faint(GREEN, 24), 2) > 100;
  };
  const auto dashboard = wait_for("the running driver", driver_running);
  ASSERT_TRUE(dashboard);
  const Rgb tint = faint(ACCENT, 30);
  const auto dashboard_tab = dashboard->find(TABS, tint, 2);
  ASSERT_TRUE(dashboard_tab);

  // Settings page: the fourth field of the left card is "Baudrate".
  ASSERT_TRUE(xvfb.click(dashboard_tab->x1 + 50, dashboard_tab->center_y()));
  const auto settings = wait_for("the settings page", [&](const Image& s) {
    return left_card_fields(s).size() == 4 && s.find(LOWER_PAGE, ACCENT);
  });
  ASSERT_TRUE(settings);
  const Box baud = left_card_fields(*settings)[3];
  ASSERT_TRUE(xvfb.click(baud.x0 + 20, baud.center_y()));
  std::this_thread::sleep_for(300ms);  // the click lands before the keys
  ASSERT_TRUE(keys({"ctrl+a", "BackSpace", "9", "6", "0", "0"}));

  const auto save = settings->find(LOWER_PAGE, ACCENT);
  ASSERT_TRUE(save);
  ASSERT_TRUE(xvfb.click(save->center_x(), save->center_y()));
  ASSERT_TRUE(wait_for("the success bar",
                       [](const Image& s) { return s.count(BOTTOM, SUCCESS_BAR) > 2000; }));
  const std::string saved = read_file(home.path() / ".config" / "qpa-driver" / ".env");
  EXPECT_THAT(saved, HasSubstr("DEVICE_BAUD=9600\n"));
  EXPECT_EQ(e_tarvo::gui::load_config().device_baud, 9600u);

  // Back on the dashboard with the message bar: the page is taller than its
  // area and its scroll bar stands whole at the right edge.
  ASSERT_TRUE(xvfb.click(dashboard_tab->center_x(), dashboard_tab->center_y()));
  const Box strip{WIDTH - 20, 40, WIDTH, HEIGHT - 80};
  const auto scrolled = wait_for("the scroll bar", [&](const Image& s) {
    return s.count(LEFT_CARD, faint(GREEN, 24), 2) > 100 && s.find(strip, GRAB, 16);
  });
  ASSERT_TRUE(scrolled);
  const auto grab = scrolled->find(strip, GRAB, 16);
  ASSERT_TRUE(grab);
  // The grab is inset by 3 from the bar's sides.
  EXPECT_GE(grab->x1 - grab->x0, static_cast<int>(SCROLLBAR_SIZE) - 6);
  EXPECT_GE(grab->x0, WIDTH - static_cast<int>(SCROLLBAR_SIZE));
}

}  // namespace
}  // namespace e_tarvo_test
