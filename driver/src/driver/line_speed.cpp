// Line speed through the kernel's termios2 record: a standard rate keeps its
// rate code, any other rate goes as BOTHER with the number itself. The kernel
// header clashes with <termios.h>, so this file holds nothing else.
#include "driver/line_speed.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <optional>

namespace e_tarvo_driver::driver {

namespace {

struct StandardRate {
  std::uint32_t baud;
  tcflag_t code;
};

constexpr StandardRate STANDARD_RATES[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

std::optional<tcflag_t> standard_code(std::uint32_t baud) {
  for (const auto& rate : STANDARD_RATES)
    if (rate.baud == baud) return rate.code;
  return std::nullopt;
}

}  // namespace

std::expected<void, int> set_line_speed(int fd, std::uint32_t baud) {
  if (baud == 0) return std::unexpected(EINVAL);
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return std::unexpected(errno);
  // The input rate bits stay clear: the input speed follows the output speed.
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= standard_code(baud).value_or(BOTHER);
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return std::unexpected(errno);
  return {};
}

std::expected<std::uint32_t, int> line_speed(int fd) {
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return std::unexpected(errno);
  return tio.c_ospeed;
}

}  // namespace e_tarvo_driver::driver
