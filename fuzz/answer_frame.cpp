// Module answers: the frame parser on the raw bytes, and one whole exchange
// (SYN skipping, NAK re-sends, end of the answer) with the bytes arriving on
// a local socket in place of the serial line.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/serial.hpp"
#include "driver/serial_port.hpp"
#include "fuzz_check.hpp"

namespace serial = e_tarvo_driver::driver::serial;
using e_tarvo_driver::driver::DeviceReply;
using e_tarvo_driver::driver::SerialPort;

namespace {

// A decoded answer never holds more DATA than the frame had room for, and
// echoes the frame's sequence and command bytes.
void check_reply(const DeviceReply& reply, std::span<const std::uint8_t> frame) {
  FUZZ_CHECK(frame.size() >= 17);
  FUZZ_CHECK(reply.data.size() <= frame.size() - 17);
  FUZZ_CHECK(reply.seq == frame[2]);
  FUZZ_CHECK(reply.cmd == frame[3]);
}

// The module's side writes every byte and then stops sending: the exchange
// ends on a complete answer, on a NAK too many, or when the line goes quiet.
void exchange(std::span<const std::uint8_t> bytes) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::write(fds[1], bytes.data() + sent, bytes.size() - sent);
    FUZZ_CHECK(n > 0);
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  {
    SerialPort port = SerialPort::adopt(fds[0]);
    const auto reply = serial::exchange_frame(port, 0x2D, "", std::chrono::milliseconds(2000));
    if (reply) FUZZ_CHECK(reply->data.size() <= bytes.size());
  }
  ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The socket's buffer holds the whole input only when it is small; answers
  // are far below this.
  if (size > 16 * 1024) return -1;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto reply = serial::parse_answer_frame(bytes)) check_reply(*reply, bytes);
  exchange(bytes);
  return 0;
}
