// A virtual X display for window tests: an Xvfb server on a free display
// number, pointer clicks through xdotool, and screenshots read back as RGB
// pixels.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace e_tarvo_test {

// An RGB screenshot.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  struct Rgb {
    int r = 0, g = 0, b = 0;
  };
  struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 excluded
    int center_x() const { return (x0 + x1) / 2; }
    int center_y() const { return (y0 + y1) / 2; }
  };

  Rgb at(int x, int y) const;
  // Pixels in `area` within `tolerance` of `color` on every channel.
  int count(const Box& area, Rgb color, int tolerance = 0) const;
  // The bounding box of those pixels.
  std::optional<Box> find(const Box& area, Rgb color, int tolerance = 0) const;
};

// Reads a binary PPM (P6, 8-bit samples).
std::optional<Image> read_ppm(const std::string& bytes);

class Xvfb {
 public:
  // Starts a server with one screen of `width` x `height`, 24 bits. Check
  // running() afterwards; tests skip when Xvfb or its tools are missing.
  Xvfb(int width, int height);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return server_ != nullptr; }
  // ":N"
  const std::string& display() const { return display_; }

  // Runs xdotool with `args` on this display; true when it exits with 0.
  bool xdotool(const std::vector<std::string>& args) const;
  // Moves the pointer to (x, y) of the screen and clicks the left button.
  bool click(int x, int y) const;
  // Waits until a window with this exact title is mapped.
  bool wait_for_window(const std::string& title, std::chrono::milliseconds timeout) const;
  // The id of the mapped window with this exact title, as X tools take it.
  std::optional<std::string> window_id(const std::string& title) const;
  // Runs `program` (found through PATH) with `args` on this display; its
  // standard output when it exits with 0.
  std::optional<std::string> tool_output(const std::string& program,
                                         const std::vector<std::string>& args) const;
  // The whole screen; saved to `png` as well when given.
  std::optional<Image> screenshot(const std::filesystem::path& png = {}) const;
  // Takes screenshots until one satisfies `ready` and returns it, or none
  // when `timeout` passes first.
  std::optional<Image> wait_for_screen(const std::function<bool(const Image&)>& ready,
                                       std::chrono::milliseconds timeout) const;

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
};

}  // namespace e_tarvo_test
