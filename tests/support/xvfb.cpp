// Xvfb on a free display, xdotool and ImageMagick's import run as child
// processes, and a reader for the PPM screenshots they produce.
#include "xvfb.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "test_env.hpp"

namespace e_tarvo_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Display numbers are tried from 200 to 299, starting at an offset taken from the process id so
// that parallel test processes tend to try different numbers first. For example, pid 12345 gives
// offset 45, so the order is :245 to :299, then :200 to :244.
constexpr int FIRST_DISPLAY = 200;
constexpr int DISPLAY_TRIES = 100;

// Runs `program` with `args` on `display` and waits for it; its standard
// output when it exits with 0.
std::optional<std::string> run_tool(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::string& display,
                                    std::chrono::milliseconds timeout = 20s) {
  // The child gets DISPLAY set to the given display so the X tool talks to that server. Any
  // outcome other than exit status 0 within `timeout` gives none; otherwise the whole standard
  // output is returned.
  ChildOptions options;
  options.args = args;
  options.set_env = {{"DISPLAY", display}};
  ChildProcess tool(program, options);
  const auto status = tool.wait_exit(timeout);
  if (status != 0) return std::nullopt;
  return tool.stdout_text();
}

}  // namespace

Image::Rgb Image::at(int x, int y) const {
  // Pixels are packed row by row, three bytes each. For width 640, pixel (10, 2) starts at byte
  // (2*640+10)*3 = 3870. There is no bounds check, so callers keep x and y inside the image.
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

int Image::count(const Box& area, Rgb color, int tolerance) const {
  int n = 0;
  // The area is clipped to the image, so a box reaching past an edge counts only the pixels that
  // exist. An empty or inverted box gives 0.
  for (int y = std::max(0, area.y0); y < std::min(height, area.y1); ++y)
    for (int x = std::max(0, area.x0); x < std::min(width, area.x1); ++x) {
      const Rgb p = at(x, y);
      if (std::abs(p.r - color.r) <= tolerance && std::abs(p.g - color.g) <= tolerance &&
          std::abs(p.b - color.b) <= tolerance)
        ++n;
    }
  return n;
}

std::optional<Image::Box> Image::find(const Box& area, Rgb color, int tolerance) const {
  std::optional<Box> box;
  for (int y = std::max(0, area.y0); y < std::min(height, area.y1); ++y)
    for (int x = std::max(0, area.x0); x < std::min(width, area.x1); ++x) {
      const Rgb p = at(x, y);
      if (std::abs(p.r - color.r) > tolerance || std::abs(p.g - color.g) > tolerance ||
          std::abs(p.b - color.b) > tolerance)
        continue;
      // The first match seeds a one-pixel box, and each later match widens it, keeping x1 and y1
      // one past the last matching column and row. Matches at (3,5) and (7,4) give {3,4,8,6}. With
      // no match the result stays none.
      if (!box) box = Box{x, y, x + 1, y + 1};
      box->x0 = std::min(box->x0, x);
      box->y0 = std::min(box->y0, y);
      box->x1 = std::max(box->x1, x + 1);
      box->y1 = std::max(box->y1, y + 1);
    }
  return box;
}

std::optional<Image> read_ppm(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string magic;
  int width = 0, height = 0, max = 0;
  in >> magic >> width >> height >> max;
  // Only 8-bit P6 is accepted, since the pixel read below takes exactly one byte per sample.
  if (magic != "P6" || width <= 0 || height <= 0 || max != 255) return std::nullopt;
  // Reading `max` with >> stops before the whitespace byte that ends the header. Without skipping
  // it, every sample would be read one byte off.
  in.get();  // the single blank after the header
  Image image;
  image.width = width;
  image.height = height;
  image.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  in.read(reinterpret_cast<char*>(image.rgb.data()),
          static_cast<std::streamsize>(image.rgb.size()));
  // A short read means the image is truncated, so it is refused rather than returned with
  // zero-filled pixels.
  if (in.gcount() != static_cast<std::streamsize>(image.rgb.size())) return std::nullopt;
  return image;
}

Xvfb::Xvfb(int width, int height) {
  const auto server = find_program("Xvfb");
  // If any tool is missing, server_ stays null and running() reports false. Clicks and searches
  // need xdotool, and screenshots need import and convert.
  if (!server || !find_program("xdotool") || !find_program("import") || !find_program("convert"))
    return;
  const int offset = static_cast<int>(::getpid() % DISPLAY_TRIES);
  for (int i = 0; i < DISPLAY_TRIES; ++i) {
    const int n = FIRST_DISPLAY + (offset + i) % DISPLAY_TRIES;
    // fmt, not "literal" + std::string: g++ 12 warns (-Wrestrict) on that
    // operator+ in release builds.
    const std::string display = fmt::format(":{}", n);
    const fs::path lock = fmt::format("/tmp/.X{}-lock", n);
    const fs::path socket = fmt::format("/tmp/.X11-unix/X{}", n);
    // A lock file or socket for this number means another server already owns it.
    if (fs::exists(lock) || fs::exists(socket)) continue;
    ChildOptions options;
    options.args = {display,     "-screen", "0",       fmt::format("{}x{}x24", width, height),
                    "-nolisten", "tcp",     "-noreset"};
    auto child = std::make_unique<ChildProcess>(*server, options);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool up = false;
    // The new server is polled every 50 ms for up to 10 s. It counts as ready only once its socket
    // exists and xdotool can query the display.
    while (std::chrono::steady_clock::now() < deadline) {
      if (child->wait_exit(0ms)) break;  // another server took the number
      if (fs::exists(socket) &&
          run_tool(*find_program("xdotool"), {"getdisplaygeometry"}, display)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    // If the server is not ready, the next number is tried. If all 100 numbers fail, the object
    // stays not running and display_ stays empty.
    if (!up) continue;
    server_ = std::move(child);
    display_ = display;
    return;
  }
}

Xvfb::~Xvfb() {
  // The server gets SIGTERM and then up to 5 s to exit.
  if (server_) {
    server_->kill(SIGTERM);
    server_->wait_exit(5s);
  }
}

bool Xvfb::xdotool(const std::vector<std::string>& args) const {
  return run_tool(*find_program("xdotool"), args, display_).has_value();
}

bool Xvfb::click(int x, int y) const {
  // The click runs only if the pointer move succeeded.
  return xdotool({"mousemove", std::to_string(x), std::to_string(y)}) && xdotool({"click", "1"});
}

bool Xvfb::wait_for_window(const std::string& title, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // xdotool's --name takes a pattern, so ^ and $ anchor it to demand the whole title. A title
    // containing pattern characters is matched as a pattern.
    if (auto found = run_tool(*find_program("xdotool"),
                              {"search", "--onlyvisible", "--name", "^" + title + "$"}, display_);
        found && !found->empty())
      return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::optional<std::string> Xvfb::window_id(const std::string& title) const {
  const auto found = run_tool(*find_program("xdotool"),
                              {"search", "--onlyvisible", "--name", "^" + title + "$"}, display_);
  if (!found) return std::nullopt;
  std::istringstream ids(*found);
  std::string first;
  // Only the first whitespace-separated id in xdotool's output is returned; empty output gives
  // none.
  if (!(ids >> first)) return std::nullopt;
  return first;
}

std::optional<std::string> Xvfb::tool_output(const std::string& program,
                                             const std::vector<std::string>& args) const {
  const auto path = find_program(program);
  if (!path) return std::nullopt;
  return run_tool(*path, args, display_);
}

std::optional<Image> Xvfb::screenshot(const fs::path& png) const {
  const auto bytes =
      run_tool(*find_program("import"), {"-window", "root", "-depth", "8", "ppm:-"}, display_);
  if (!bytes) return std::nullopt;
  if (!png.empty()) {
    TempDir dir;
    const fs::path ppm = dir.write("shot.ppm", *bytes);
    // The PNG copy goes through a temporary PPM file and convert. Its result is not checked, so
    // the returned image does not depend on the save succeeding.
    run_tool(*find_program("convert"), {ppm.string(), "-strip", png.string()}, display_);
  }
  return read_ppm(*bytes);
}

std::optional<Image> Xvfb::wait_for_screen(const std::function<bool(const Image&)>& ready,
                                           std::chrono::milliseconds timeout) const {
  constexpr auto SCREENSHOT_PERIOD = 200ms;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The do-while takes at least one screenshot even with a zero timeout. A failed screenshot
  // counts as not ready.
  do {
    if (auto shot = screenshot(); shot && ready(*shot)) return shot;
    std::this_thread::sleep_for(SCREENSHOT_PERIOD);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

}  // namespace e_tarvo_test
