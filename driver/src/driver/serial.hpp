// The link layer to the QPA module: request frames, answer frames, checksum,
// sequence numbers, NAK re-sends and the reply time-out.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace e_tarvo_driver::driver {

class SerialPort;

// One decoded answer of the module.
struct DeviceReply {
  std::string data;                      // DATA, UTF-8, unescaped
  std::array<std::uint8_t, 6> status{};  // STATUS, as received
  std::uint8_t seq = 0;
  std::uint8_t cmd = 0;
  bool operator==(const DeviceReply&) const = default;
};

// The one operation every module command sequence is written against. The
// context is handed unchanged to every call and never looked into by the
// sequence: the open port for serial_exchange, unused by mock_exchange.
using ExchangeFn = Result<DeviceReply> (*)(void* context, std::uint8_t command,
                                           std::string_view data);

}  // namespace e_tarvo_driver::driver

namespace e_tarvo_driver::driver::serial {

inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t BRK = 0x04;
inline constexpr std::uint8_t AMB = 0x05;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t SYN = 0x16;

inline constexpr unsigned NAK_RESENDS = 3;
inline constexpr std::chrono::milliseconds REPLY_TIMEOUT{30'000};
inline constexpr std::size_t READ_CHUNK = 256;
inline constexpr std::uint8_t SEQ_FIRST = 0x20;

#ifdef E_TARVO_TEST_HOOKS
// Test builds only: the environment variable that shortens the reply time-out
// of serial_exchange (milliseconds, above 0 and at most REPLY_TIMEOUT).
inline constexpr const char* REPLY_TIMEOUT_VARIABLE = "E_TARVO_TEST_REPLY_TIMEOUT_MS";
#endif

// The process-wide frame sequence counter (0x20..0xFF).
extern std::atomic<std::uint8_t> SEQ_COUNTER;

// Takes the current value and advances it (0xFF is followed by 0x20).
std::uint8_t take_seq();
// Sets the counter back to 0x20 (each opening of the port).
void reset_seq();

// Sum of the bytes modulo 65536 as four 4-bit groups, each plus 0x30.
std::array<std::uint8_t, 4> compute_bcc(std::span<const std::uint8_t> bytes);

// Whether an answer's checksum value is accepted for the computed sum.
bool bcc_matches(std::uint16_t value, std::uint16_t sum, std::uint8_t seq, std::uint8_t cmd);

// SOH LEN SEQ CMD DATA AMB BCC ETX.
std::vector<std::uint8_t> build_request_frame(std::uint8_t seq, std::uint8_t command,
                                              std::string_view data);

// Parses a complete answer buffer (its last byte is ETX).
Result<DeviceReply> parse_answer_frame(std::span<const std::uint8_t> frame);

// One complete exchange on the open port. `reply_timeout` bounds each write
// of the frame from its start, and the wait for the answer from the end of
// the last write; tests shorten it.
Result<DeviceReply> exchange_frame(SerialPort& port, std::uint8_t command, std::string_view data,
                                   std::chrono::milliseconds reply_timeout = REPLY_TIMEOUT);

// The ExchangeFn of the real module: `context` is the open SerialPort.
Result<DeviceReply> serial_exchange(void* context, std::uint8_t command, std::string_view data);

}  // namespace e_tarvo_driver::driver::serial
