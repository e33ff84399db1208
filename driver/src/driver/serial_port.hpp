// An open serial port (a tty): raw 8N1 at any speed without flow control,
// writes bounded in time and reads bounded by the port's read time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace e_tarvo_driver::driver {

// The port's read time-out, on which the reply loop relies.
inline constexpr std::chrono::milliseconds READ_POLL_TIMEOUT{100};
// The write error when the port takes no more data before the write's deadline.
inline constexpr std::string_view WRITE_TIMED_OUT = "délai dépassé";

// An open serial port; closing happens when it is destroyed. The descriptor
// is non-blocking: every wait is a poll with a limit.
class SerialPort {
 public:
  using Clock = std::chrono::steady_clock;

  struct TimedOut {};
  struct HungUp {};  // the other side is gone (module unplugged)
  struct Failed {
    std::string text;
  };
  using ReadResult = std::variant<std::size_t, TimedOut, HungUp, Failed>;

  // Opens a tty: `baud`, 8N1, no flow control, raw, reads bounded by
  // READ_POLL_TIMEOUT. The error is the system's text.
  static std::expected<SerialPort, std::string> open(const std::string& path, std::uint32_t baud);
  // Takes an already open descriptor as it is set up (tests, pseudo-terminals).
  static SerialPort adopt(int fd);

  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  ~SerialPort();

  // Writes every byte, waiting for the port to take them until `deadline`.
  // The error is the system's text, or WRITE_TIMED_OUT.
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes,
                                             Clock::time_point deadline);
  // Reads up to buffer.size() bytes, waiting at most READ_POLL_TIMEOUT.
  ReadResult read_some(std::span<std::uint8_t> buffer);

  int fd() const { return fd_; }

 private:
  explicit SerialPort(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace e_tarvo_driver::driver
