// The speed of an open serial line: any rate in bits per second, with the
// system's standard rate codes where they exist and an arbitrary rate otherwise.
#pragma once

#include <cstdint>
#include <expected>

namespace e_tarvo_driver::driver {

// Sets the line's input and output speed to `baud` (above 0: a rate of 0
// hangs the line up), leaving every other setting as it is. The error is the
// system's error number.
std::expected<void, int> set_line_speed(int fd, std::uint32_t baud);

// The line's output speed in bits per second, as the system holds it.
std::expected<std::uint32_t, int> line_speed(int fd);

}  // namespace e_tarvo_driver::driver
