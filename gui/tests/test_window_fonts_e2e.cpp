// The built program's window on a virtual X display: it draws with the fonts
// built into it (the same pixels when the machine's font folders are hidden),
// draws names in other European alphabets as themselves, draws the same page
// on a context that stops at OpenGL 2.1, and carries the application's name
// as its X11 class. No driver answers: the window shows its steady "stopped"
// state.
#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "test_env.hpp"
#include "window_fixture.hpp"
#include "xvfb.hpp"

namespace e_tarvo_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr int WIDTH = 840;
constexpr int HEIGHT = 640;
constexpr const char* FONT_FOLDER = "/usr/share/fonts";
// The footer strip at the bottom of the window, where the configuration
// folder is written.
const Image::Box FOOTER{0, HEIGHT - 24, WIDTH, HEIGHT};

// Pixels of `area` where a channel of `a` and `b` differs by more than
// `tolerance`.
int differing_pixels(const Image& a, const Image& b, const Image::Box& area, int tolerance = 0) {
  if (a.width != b.width || a.height != b.height) return -1;
  int n = 0;
  for (int y = area.y0; y < std::min(area.y1, a.height); ++y)
    for (int x = area.x0; x < std::min(area.x1, a.width); ++x) {
      const Image::Rgb p = a.at(x, y);
      const Image::Rgb q = b.at(x, y);
      n += std::abs(p.r - q.r) > tolerance || std::abs(p.g - q.g) > tolerance ||
           std::abs(p.b - q.b) > tolerance;
    }
  return n;
}

const Image::Box WHOLE_SCREEN{0, 0, WIDTH, HEIGHT};

// A shell command that hides the font folders behind an empty folder, in a
// mount namespace of its own, then runs its arguments.
const std::string HIDE_FONTS =
    std::string("mount --bind \"$1\" ") + FONT_FOLDER + " && shift && exec \"$@\"";

class WindowFonts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb.running()) GTEST_SKIP() << "Xvfb, xdotool or ImageMagick is not available";
    window_env(env).unset("SDL_VIDEO_X11_WMCLASS").unset("SDL_VIDEO_WAYLAND_WMCLASS");
    // Away from every widget, so that nothing is drawn hovered.
    ASSERT_TRUE(xvfb.xdotool({"mousemove", std::to_string(WIDTH - 2), std::to_string(HEIGHT / 2)}));
  }

  // Makes `home` the window's home and configuration base, with a driver
  // address where nothing answers.
  void use_home(const fs::path& home) {
    fs::create_directories(home);
    env.set("HOME", home.string()).set("XDG_CONFIG_HOME", home.string());
    auto saved = save_driver_port(quiet_port);
    ASSERT_TRUE(saved) << saved.error();
  }

  // Starts the window (through `wrapper` when given) and waits until it is
  // mapped.
  void open_window(const std::vector<std::string>& wrapper = {}) {
    auto opened = e_tarvo_test::open_window(xvfb, work.path(), wrapper);
    ASSERT_TRUE(opened) << opened.error();
    window = std::move(*opened);
  }

  void close_window() {
    window->kill(SIGTERM);
    EXPECT_EQ(window->wait_exit(30s), std::optional<int>(0)) << window->stderr_text();
    window.reset();
  }

  // A screenshot once two in a row agree (the window has drawn its frames
  // and waits).
  Image settled_screen(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<Image> last = xvfb.screenshot();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(500ms);
      std::optional<Image> shot = xvfb.screenshot();
      if (shot && last && differing_pixels(*shot, *last, WHOLE_SCREEN) == 0) return *shot;
      last = shot;
    }
    ADD_FAILURE() << "the window did not settle: " << name;
    return last.value_or(Image{});
  }

  // Keeps a screenshot beside the test program for a look after a failure.
  void keep(const std::string& name) {
    xvfb.screenshot(fs::current_path() / (name + ".png"));
    ADD_FAILURE() << "see " << name << ".png";
  }

  // The window's whole screen with its home at `home`, opened through
  // `wrapper`.
  Image screen_with_home(const fs::path& home, const std::string& name,
                         const std::vector<std::string>& wrapper = {}) {
    use_home(home);
    open_window(wrapper);
    return settled_screen(name);
  }

  Xvfb xvfb{WIDTH, HEIGHT};
  TempDir work;
  ScopedEnv env;
  std::uint16_t quiet_port = free_tcp_port();
  std::unique_ptr<ChildProcess> window;
};

// Whether this process may make a mount namespace that hides the font
// folders (root, and a system that allows it); the reason when it may not.
std::optional<std::string> cannot_hide_fonts(const fs::path& empty) {
  const auto unshare = find_program("unshare");
  if (!unshare) return "the unshare program is missing";
  ChildOptions options;
  options.args = {"-m",           "--",
                  "/bin/sh",      "-c",
                  HIDE_FONTS,     "sh",
                  empty.string(), "/bin/sh",
                  "-c",           std::string("test -z \"$(ls -A ") + FONT_FOLDER + ")\""};
  ChildProcess probe(*unshare, options);
  const auto status = probe.wait_exit(20s);
  if (status == 0) return std::nullopt;
  return "a mount namespace hiding " + std::string(FONT_FOLDER) +
         " cannot be made here (needs root and unshare -m): " + probe.stderr_text();
}

TEST_F(WindowFonts, HiddenFontFoldersDrawTheSamePixels) {
  const fs::path empty = work.path() / "empty";
  fs::create_directories(empty);
  if (auto reason = cannot_hide_fonts(empty)) GTEST_SKIP() << *reason;

  // Foreign letters in the footer too: they come from the built-in fonts.
  const fs::path home = work.path() / "łukasz Жанна Ωμέγα";
  const Image with_fonts = screen_with_home(home, "with-font-folders");
  close_window();

  const Image without_fonts = screen_with_home(
      home, "without-font-folders",
      {*find_program("unshare"), "-m", "--", "/bin/sh", "-c", HIDE_FONTS, "sh", empty.string()});
  const int differing = differing_pixels(with_fonts, without_fonts, WHOLE_SCREEN);
  EXPECT_EQ(differing, 0);
  if (differing != 0) keep("without-font-folders");
  close_window();
}

TEST_F(WindowFonts, FooterDrawsPolishCyrillicAndGreekLetters) {
  // Three homes whose names differ only in three characters: the letters
  // themselves, the replacement character and question marks. A window that
  // lacks the letters draws one of the other two footers.
  const Image letters = screen_with_home(work.path() / "ł Ж Ω", "letters");
  close_window();
  const Image replaced = screen_with_home(work.path() / "\uFFFD \uFFFD \uFFFD", "replaced");
  close_window();
  const Image questions = screen_with_home(work.path() / "? ? ?", "questions");
  close_window();

  EXPECT_GT(differing_pixels(letters, replaced, FOOTER), 0);
  EXPECT_GT(differing_pixels(letters, questions, FOOTER), 0);
  // The rest of the window is the same in all three.
  EXPECT_EQ(differing_pixels(letters, replaced, {0, 0, WIDTH, FOOTER.y0}), 0);
}

// Mesa's variable that caps the OpenGL version its contexts offer.
constexpr const char* GL_VERSION_OVERRIDE = "MESA_GL_VERSION_OVERRIDE";

// Why `display` cannot give a context that stops at OpenGL 2.1 through
// Mesa's version cap, if it cannot: a context of the default version, asked
// for in a child process with the cap set, reports its version.
std::optional<std::string> no_opengl21_context(const std::string& display) {
  const ChildResult probe = run_in_child([&] {
    setenv("DISPLAY", display.c_str(), 1);
    setenv(GL_VERSION_OVERRIDE, "2.1", 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return 2;
    SDL_Window* window =
        SDL_CreateWindow("probe", 0, 0, 16, 16, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    SDL_GLContext context = window ? SDL_GL_CreateContext(window) : nullptr;
    if (!context) return 3;
    using GetString = const unsigned char* (*)(unsigned);
    const auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    const unsigned char* version = get_string ? get_string(0x1F02) : nullptr;  // GL_VERSION
    std::fputs(version ? reinterpret_cast<const char*>(version) : "", stdout);
    return 0;
  });
  if (probe.status == 0 && probe.output.starts_with("2.")) return std::nullopt;
  return "no OpenGL 2.x context with " + std::string(GL_VERSION_OVERRIDE) + "=2.1 here (status " +
         std::to_string(probe.status) + "): " + probe.output;
}

// A context that stops at OpenGL 2.1, as on low-end point-of-sale machines,
// draws the same page as an OpenGL 3 one, glyphs and symbols included. The
// two renderers draw the same triangles from the same glyph atlas, so their
// pixels may differ only by the rounding of the colour blend, a few levels;
// a missing glyph, texture or widget changes pixels by far more.
TEST_F(WindowFonts, OpenGl21ContextDrawsTheSamePage) {
  if (auto reason = no_opengl21_context(xvfb.display())) GTEST_SKIP() << *reason;
  constexpr int BLEND_ROUNDING = 4;
  const fs::path home = work.path() / "home";
  env.unset(GL_VERSION_OVERRIDE);
  Image opengl3;
  ASSERT_NO_FATAL_FAILURE(opengl3 = screen_with_home(home, "opengl3"));
  close_window();

  env.set(GL_VERSION_OVERRIDE, "2.1");
  Image opengl21;
  ASSERT_NO_FATAL_FAILURE(opengl21 = screen_with_home(home, "opengl21"));
  const int differing = differing_pixels(opengl3, opengl21, WHOLE_SCREEN, BLEND_ROUNDING);
  EXPECT_EQ(differing, 0);
  if (differing != 0) keep("opengl21");
  close_window();
}

TEST_F(WindowFonts, WindowCarriesTheApplicationNameAsItsClass) {
  if (!find_program("xprop")) GTEST_SKIP() << "xprop (x11-utils) is not available";
  use_home(work.path() / "home");
  open_window();
  const auto id = xvfb.window_id(WINDOW_TITLE);
  ASSERT_TRUE(id);
  const auto wm_class = xvfb.tool_output("xprop", {"-id", *id, "WM_CLASS"});
  ASSERT_TRUE(wm_class);
  EXPECT_THAT(*wm_class, HasSubstr("WM_CLASS(STRING) = \"E-Tarvo Driver\", \"E-Tarvo Driver\""));
  close_window();
}

}  // namespace
}  // namespace e_tarvo_test
