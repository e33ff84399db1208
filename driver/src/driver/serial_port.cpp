// An open serial port: termios set-up (raw 8N1, no flow control, 100 ms
// reads), whole writes and bounded reads that tell a hang-up apart.
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "driver/port.hpp"

namespace e_tarvo_driver::driver {

namespace {

std::string system_error_text(int error) {
  return std::strerror(error);
}

// termios speed constant for a rate, or none for a rate the system lacks.
std::optional<speed_t> speed_constant(std::uint32_t baud) {
  switch (baud) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1152000:
      return B1152000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    case 2500000:
      return B2500000;
    case 3000000:
      return B3000000;
    case 3500000:
      return B3500000;
    case 4000000:
      return B4000000;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::expected<SerialPort, std::string> SerialPort::open(const std::string& path,
                                                        std::uint32_t baud) {
  if (path.empty()) return std::unexpected(system_error_text(ENOENT));
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  SerialPort port(fd);
  auto speed = speed_constant(baud);
  if (!speed)
    return std::unexpected(std::string("Vitesse non prise en charge : ") + std::to_string(baud));
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return std::unexpected(system_error_text(errno));
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = static_cast<cc_t>(READ_POLL_TIMEOUT.count() / 100);
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0)
    return std::unexpected(system_error_text(errno));
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return std::unexpected(system_error_text(errno));
  // Blocking from here on: reads are bounded by poll and VTIME.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(system_error_text(errno));
  return port;
}

SerialPort SerialPort::adopt(int fd) {
  return SerialPort(fd);
}

SerialPort::SerialPort(SerialPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SerialPort::~SerialPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> SerialPort::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(READ_POLL_TIMEOUT.count()));
        continue;
      }
      return std::unexpected(system_error_text(errno));
    }
    if (n == 0) return std::unexpected(system_error_text(EIO));  // no progress: never spin
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

SerialPort::ReadResult SerialPort::read_some(std::span<std::uint8_t> buffer) {
  // poll passes over a negative descriptor and would only report time-outs.
  if (fd_ < 0) return Failed{system_error_text(EBADF)};
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(READ_POLL_TIMEOUT.count()));
  if (ready < 0) {
    if (errno == EINTR) return TimedOut{};
    return Failed{system_error_text(errno)};
  }
  if (ready == 0) return TimedOut{};
  if (!(p.revents & POLLIN)) {
    if (p.revents & POLLNVAL) return Failed{system_error_text(EBADF)};
    if (p.revents & (POLLHUP | POLLERR)) return HungUp{};
    return TimedOut{};
  }
  ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  if (n > 0) return static_cast<std::size_t>(n);
  if (n == 0) return HungUp{};  // readable yet empty: the other side is gone
  if (errno == EINTR || errno == EAGAIN) return TimedOut{};
  if (errno == EIO || errno == ENODEV || errno == ENXIO) return HungUp{};
  return Failed{system_error_text(errno)};
}

}  // namespace e_tarvo_driver::driver
