// An open serial port: termios set-up (raw 8N1, no flow control, 100 ms
// reads), whole writes bounded in time and bounded reads that tell a hang-up
// apart.
#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "driver/line_speed.hpp"
#include "driver/serial_port.hpp"
#include "system_error.hpp"

namespace e_tarvo_driver::driver {

using e_tarvo_driver::system_error_text;

namespace {

// After a wait that found the port writable, a write that still takes
// nothing waits this long before polling again, so that the loop never spins.
constexpr std::chrono::milliseconds WRITE_RETRY_PAUSE{10};

// Milliseconds for poll until `deadline`, rounded up, at least 0.
int poll_timeout_until(SerialPort::Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - SerialPort::Clock::now());
  return static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, std::numeric_limits<int>::max()));
}

// The port took no data until the deadline: what it holds of the frame is
// dropped, so that closing it does not wait for the module to take it (a
// USB serial device waits up to its closing time) and the module never gets
// the frame's tail ahead of the next frame.
std::unexpected<std::string> write_timed_out(int fd) {
  ::tcflush(fd, TCOFLUSH);
  return std::unexpected(std::string(WRITE_TIMED_OUT));
}

}  // namespace

std::expected<SerialPort, std::string> SerialPort::open(const std::string& path,
                                                        std::uint32_t baud) {
  if (path.empty()) return std::unexpected(system_error_text(ENOENT));
  // Refused before the opening: opening a tty raises DTR and RTS, which
  // resets some boards.
  if (baud == 0) return std::unexpected(fmt::format("Vitesse non prise en charge : {}", baud));
  // Non-blocking for good: reads and writes wait in poll, each with a limit.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  SerialPort port(fd);
  // A line starts cooked: echo, line editing, signals and XON/XOFF would eat
  // or add the module's control bytes (ETX, BRK, NAK, SYN among them).
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return std::unexpected(system_error_text(errno));
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = static_cast<cc_t>(READ_POLL_TIMEOUT.count() / 100);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return std::unexpected(system_error_text(errno));
  if (auto speed = set_line_speed(fd, baud); !speed)
    return std::unexpected(system_error_text(speed.error()));
  return port;
}

SerialPort SerialPort::adopt(int fd) {
  // Writes wait in poll with a limit, never in the system call.
  if (fd >= 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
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

std::expected<void, std::string> SerialPort::write_all(std::span<const std::uint8_t> bytes,
                                                       Clock::time_point deadline) {
  bool waited = false;  // the last wait found the port writable
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      waited = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(system_error_text(errno));
    // The port takes nothing for now: wait until it does, up to the deadline.
    if (waited)
      std::this_thread::sleep_for(std::min<Clock::duration>(
          WRITE_RETRY_PAUSE, std::max<Clock::duration>(deadline - Clock::now(), {})));
    if (Clock::now() >= deadline) return write_timed_out(fd_);
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, poll_timeout_until(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (ready == 0) return write_timed_out(fd_);
    if (p.revents & POLLNVAL) return std::unexpected(system_error_text(EBADF));
    // Hung up or in error and not writable: no write would ever succeed.
    if (!(p.revents & POLLOUT)) return std::unexpected(system_error_text(EIO));
    waited = true;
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
