// The built program's window on a virtual X display: it draws with the fonts
// built into it (the same pixels when the machine's font folders are hidden),
// draws names in other European alphabets as themselves, draws the same page
// on a context that stops at OpenGL 2.1 or 1.4 (and refuses a 1.x context
// that cannot hold its glyph atlas), and carries the application's name as
// its X11 class. No driver answers: the window shows its steady "stopped"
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
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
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

// Mesa's variables that cap the OpenGL version its contexts offer and take
// extensions off their list or add names to it.
constexpr const char* GL_VERSION_OVERRIDE = "MESA_GL_VERSION_OVERRIDE";
constexpr const char* GL_EXTENSION_OVERRIDE = "MESA_EXTENSION_OVERRIDE";
constexpr const char* NPOT_TEXTURES = "GL_ARB_texture_non_power_of_two";

// A context capped through Mesa's variables, and what the window does on it.
struct CappedContext {
  const char* name;
  const char* version;     // MESA_GL_VERSION_OVERRIDE
  const char* extensions;  // MESA_EXTENSION_OVERRIDE ("": no change)
  bool npot_textures;      // whether the list names GL_ARB_texture_non_power_of_two
  bool draws_page;         // else the program ends with the renderer's failure
  friend void PrintTo(const CappedContext& c, std::ostream* os) { *os << c.name; }
};

// Why `display` cannot give the context that `c` describes, if it cannot: a
// context of the default version, asked for in a child process with Mesa's
// variables set, reports its version and extensions.
std::optional<std::string> no_capped_context(const std::string& display, const CappedContext& c) {
  const ChildResult probe = run_in_child([&] {
    // Mesa warns there of the names it does not know.
    if (!std::freopen("/dev/null", "w", stderr)) return 5;
    setenv("DISPLAY", display.c_str(), 1);
    setenv(GL_VERSION_OVERRIDE, c.version, 1);
    setenv(GL_EXTENSION_OVERRIDE, c.extensions, 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return 2;
    SDL_Window* window =
        SDL_CreateWindow("probe", 0, 0, 16, 16, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    SDL_GLContext context = window ? SDL_GL_CreateContext(window) : nullptr;
    if (!context) return 3;
    using GetString = const unsigned char* (*)(unsigned);
    const auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    if (!get_string) return 4;
    const unsigned char* version = get_string(0x1F02);     // GL_VERSION
    const unsigned char* extensions = get_string(0x1F03);  // GL_EXTENSIONS
    std::printf("%s\n%s", version ? reinterpret_cast<const char*>(version) : "",
                extensions ? reinterpret_cast<const char*>(extensions) : "");
    return 0;
  });
  const std::string reported = probe.output.substr(0, probe.output.find('\n'));
  std::istringstream list(probe.output.substr(std::min(probe.output.size(), reported.size() + 1)));
  const std::set<std::string> extensions{std::istream_iterator<std::string>(list), {}};
  const std::string wanted = std::string(c.version).substr(0, 2);
  if (probe.status == 0 && reported.starts_with(wanted) &&
      extensions.contains(NPOT_TEXTURES) == c.npot_textures)
    return std::nullopt;
  return "no context of version " + wanted + "x " + (c.npot_textures ? "with " : "without ") +
         NPOT_TEXTURES + " through " + GL_VERSION_OVERRIDE + "=" + c.version + " " +
         GL_EXTENSION_OVERRIDE + "=\"" + c.extensions + "\" here (status " +
         std::to_string(probe.status) + "): " + reported;
}

class WindowOnCappedContext : public WindowFonts,
                              public ::testing::WithParamInterface<CappedContext> {};

// Contexts below OpenGL 3, as on low-end point-of-sale machines, take the
// fixed-pipeline renderer. It draws the same page as an OpenGL 3 context,
// glyphs and symbols included: the two renderers draw the same triangles from
// the same glyph atlas, so their pixels may differ only by the rounding of the
// colour blend, a few levels; a missing glyph, texture or widget changes
// pixels by far more. A 1.x context that cannot hold the atlas, which is no
// power of two high, would draw every glyph as a block: the program refuses
// it instead.
TEST_P(WindowOnCappedContext, DrawsTheSamePageOrFails) {
  const CappedContext& c = GetParam();
  if (auto reason = no_capped_context(xvfb.display(), c)) GTEST_SKIP() << *reason;
  ASSERT_NO_FATAL_FAILURE(use_home(work.path() / "home"));
  if (c.draws_page) {
    constexpr int BLEND_ROUNDING = 4;
    env.unset(GL_VERSION_OVERRIDE).unset(GL_EXTENSION_OVERRIDE);
    ASSERT_NO_FATAL_FAILURE(open_window());
    const Image opengl3 = settled_screen("opengl3");
    close_window();

    env.set(GL_VERSION_OVERRIDE, c.version).set(GL_EXTENSION_OVERRIDE, c.extensions);
    ASSERT_NO_FATAL_FAILURE(open_window());
    const Image capped = settled_screen(c.name);
    const int differing = differing_pixels(opengl3, capped, WHOLE_SCREEN, BLEND_ROUNDING);
    EXPECT_EQ(differing, 0);
    if (differing != 0) keep(c.name);
    close_window();
    return;
  }

  env.set(GL_VERSION_OVERRIDE, c.version).set(GL_EXTENSION_OVERRIDE, c.extensions);
  ChildOptions options;
  options.cwd = work.path();
  options.set_env = {{"DISPLAY", xvfb.display()}};
  ChildProcess program(e_tarvo_binary(), options);
  // The window is shown only once its renderer runs: a window that opens
  // ends the wait at once.
  std::optional<int> status;
  bool shown = false;
  eventually(
      [&] {
        status = program.wait_exit(0ms);
        shown = !status && xvfb.window_id(WINDOW_TITLE).has_value();
        return status || shown;
      },
      60s);
  EXPECT_FALSE(shown) << "the window opened on a context that cannot hold its glyph atlas";
  EXPECT_EQ(status, std::optional<int>(1)) << program.stdout_text() << program.stderr_text();
  EXPECT_THAT(program.stdout_text(),
              HasSubstr("ERROR e_tarvo: GUI failed: cannot set up the OpenGL renderer\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowOnCappedContext,
    ::testing::Values(CappedContext{"OpenGl21", "2.1", "", true, true},
                      CappedContext{"OpenGl14WithNpotTextures", "1.4", "", true, true},
                      CappedContext{"OpenGl14WithoutNpotTextures", "1.4",
                                    "-GL_ARB_texture_non_power_of_two", false, false},
                      // Longer names that hold the extension's name do not count.
                      CappedContext{
                          "OpenGl14WithLongerNamesOnly", "1.4",
                          "-GL_ARB_texture_non_power_of_two +GL_ARB_texture_non_power_of_two_x "
                          "+xGL_ARB_texture_non_power_of_two",
                          false, false}),
    [](const auto& info) { return std::string(info.param.name); });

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
