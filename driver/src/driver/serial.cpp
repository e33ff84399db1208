// The link layer to the QPA module: builds request frames, runs one exchange
// on the open port (SYN skipping, NAK re-sends, reply time-out) and checks the
// answer frame.
#include "driver/serial.hpp"

#include <optional>
#include <variant>

#include <fmt/format.h>

#include "config.hpp"
#include "driver/encoding.hpp"
#include "driver/serial_port.hpp"
#include "logging.hpp"
#include "text.hpp"

namespace e_tarvo_driver::driver::serial {

std::atomic<std::uint8_t> SEQ_COUNTER{SEQ_FIRST};

namespace {

// Bytes of an answer frame around DATA: SOH LEN SEQ CMD before it, BRK, six
// status bytes, AMB, four BCC bytes and ETX after it.
constexpr std::size_t ANSWER_OVERHEAD = 17;
constexpr std::size_t MIN_ANSWER = 14;

std::uint16_t sum16(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  return static_cast<std::uint16_t>(sum);
}

int hex_digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The answer's checksum field as a 16-bit value: four groups written as
// 0x30 plus the group, or a hexadecimal number written as text with an
// optional leading "+". None when it is neither.
std::optional<std::uint16_t> read_bcc_field(std::span<const std::uint8_t> field) {
  bool groups = true;
  for (std::uint8_t b : field) groups = groups && b >= 0x30 && b <= 0x3F;
  unsigned value = 0;
  if (groups) {
    for (std::uint8_t b : field) value = (value << 4) | (b - 0x30u);
    return static_cast<std::uint16_t>(value);
  }
  std::size_t start = field[0] == '+' ? 1 : 0;
  for (std::size_t i = start; i < field.size(); ++i) {
    int d = hex_digit(field[i]);
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<unsigned>(d);
  }
  return static_cast<std::uint16_t>(value);
}

// Where the bytes stop being UTF-8, worded after the standard decoder's
// messages; none for valid text.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t tail = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      tail = 1;
    } else if (lead == 0xE0) {
      tail = 2, low = 0xA0;
    } else if (lead == 0xED) {
      tail = 2, high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      tail = 2;
    } else if (lead == 0xF0) {
      tail = 3, low = 0x90;
    } else if (lead == 0xF4) {
      tail = 3, high = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      tail = 3;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t j = 1; j <= tail; ++j) {
      if (i + j >= bytes.size())
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t c = bytes[i + j];
      if (c < (j == 1 ? low : 0x80) || c > (j == 1 ? high : 0xBF))
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", j, i);
    }
    i += tail + 1;
  }
  return std::nullopt;
}

// What one read brought to the answer being collected.
enum class Collected { More, Nak, Complete };

// Adds the bytes of one read to the answer: SYN ahead of the answer is
// dropped, a NAK ahead of it rejects the frame (the rest of the read goes
// with it), everything after the first stored byte is kept.
Collected collect(std::vector<std::uint8_t>& answer, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    if (answer.empty()) {
      if (b == SYN) continue;
      if (b == NAK) return Collected::Nak;
    }
    answer.push_back(b);
  }
  return !answer.empty() && answer.back() == ETX ? Collected::Complete : Collected::More;
}

#ifdef E_TARVO_TEST_HOOKS
// Test builds: E_TARVO_TEST_REPLY_TIMEOUT_MS, read once, shortens the reply
// time-out of the real module's exchanges, so that end-to-end runs of the
// driver see a silent or stalled module give up within seconds.
std::chrono::milliseconds reply_timeout() {
  static const std::chrono::milliseconds value = [] {
    const auto text = text::env_text(REPLY_TIMEOUT_VARIABLE);
    if (!text) return REPLY_TIMEOUT;
    const auto ms = config_detail::parse_unsigned(*text, REPLY_TIMEOUT.count());
    return ms && *ms > 0 ? std::chrono::milliseconds(*ms) : REPLY_TIMEOUT;
  }();
  return value;
}
#else
constexpr std::chrono::milliseconds reply_timeout() {
  return REPLY_TIMEOUT;
}
#endif

}  // namespace

std::uint8_t take_seq() {
  std::uint8_t current = SEQ_COUNTER.load(std::memory_order_relaxed);
  std::uint8_t next;
  do {
    next = current == 0xFF ? SEQ_FIRST : static_cast<std::uint8_t>(current + 1);
  } while (!SEQ_COUNTER.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return current;
}

void reset_seq() {
  SEQ_COUNTER.store(SEQ_FIRST);
}

std::array<std::uint8_t, 4> compute_bcc(std::span<const std::uint8_t> bytes) {
  const std::uint16_t sum = sum16(bytes);
  return {static_cast<std::uint8_t>(0x30 + ((sum >> 12) & 0xF)),
          static_cast<std::uint8_t>(0x30 + ((sum >> 8) & 0xF)),
          static_cast<std::uint8_t>(0x30 + ((sum >> 4) & 0xF)),
          static_cast<std::uint8_t>(0x30 + (sum & 0xF))};
}

bool bcc_matches(std::uint16_t value, std::uint16_t sum, std::uint8_t seq, std::uint8_t cmd) {
  const auto plus = [sum](unsigned extra) { return static_cast<std::uint16_t>(sum + extra); };
  return value == sum || value == plus(seq) || value == plus(seq + cmd) || value == plus(cmd) ||
         value == plus(0xE1);
}

std::vector<std::uint8_t> build_request_frame(std::uint8_t seq, std::uint8_t command,
                                              std::string_view data) {
  const std::size_t n = data.size();
  std::vector<std::uint8_t> frame;
  frame.reserve(n + 10);
  frame.push_back(SOH);
  frame.push_back(static_cast<std::uint8_t>(n + 0x24));
  frame.push_back(seq);
  frame.push_back(command);
  frame.insert(frame.end(), data.begin(), data.end());
  frame.push_back(AMB);
  const auto bcc = compute_bcc(std::span(frame).subspan(1, n + 4));
  frame.insert(frame.end(), bcc.begin(), bcc.end());
  frame.push_back(ETX);
  return frame;
}

Result<DeviceReply> parse_answer_frame(std::span<const std::uint8_t> frame) {
  const std::size_t m = frame.size();
  if (m < MIN_ANSWER)
    return std::unexpected(
        DriverError::serial(fmt::format("Trame trop courte : {} octets (min 14)", m)));
  if (frame[0] != SOH)
    return std::unexpected(
        DriverError::serial(fmt::format("SOH attendu, reçu : 0x{:02X}", frame[0])));

  const std::uint8_t seq = frame[2];
  const std::uint8_t cmd = frame[3];
  // The last candidate whose checksum field could be read: (sum, value).
  std::optional<std::pair<std::uint16_t, std::uint16_t>> last_readable;
  // Sum of LEN, SEQ, CMD and the k DATA bytes of the current candidate, kept
  // as k grows so that each candidate costs the same whatever its length.
  std::uint32_t head_sum = frame[1] + frame[2] + frame[3];
  for (std::size_t k = 0; k + 5 < m; head_sum += frame[4 + k], ++k) {
    if (frame[4 + k] != BRK || m < k + ANSWER_OVERHEAD || frame[11 + k] != AMB) continue;
    // BRK, STATUS and AMB follow DATA.
    const auto sum = static_cast<std::uint16_t>(head_sum + sum16(frame.subspan(4 + k, 8)));
    const auto value = read_bcc_field(frame.subspan(12 + k, 4));
    if (!value) continue;
    last_readable = {sum, *value};
    if (!bcc_matches(*value, sum, seq, cmd)) continue;

    const auto data = frame.subspan(4, k);
    if (auto error = utf8_error(data))
      return std::unexpected(DriverError::serial("Données DATA non-UTF8 : " + *error));
    DeviceReply reply;
    reply.data =
        unescape_text(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    for (std::size_t i = 0; i < reply.status.size(); ++i) reply.status[i] = frame[5 + k + i];
    reply.seq = seq;
    reply.cmd = cmd;
    return reply;
  }
  if (last_readable)
    return std::unexpected(
        DriverError::serial(fmt::format("BCC invalide : attendu 0x{:04X}, reçu 0x{:04X}",
                                        last_readable->first, last_readable->second)));
  return std::unexpected(DriverError::serial("BRK/AMB/BCC introuvables dans la trame"));
}

Result<DeviceReply> exchange_frame(SerialPort& port, std::uint8_t command, std::string_view data,
                                   std::chrono::milliseconds reply_timeout) {
  using Clock = std::chrono::steady_clock;
  const std::uint8_t seq = take_seq();
  const std::vector<std::uint8_t> frame = build_request_frame(seq, command, data);
  std::vector<std::uint8_t> answer;
  std::array<std::uint8_t, READ_CHUNK> chunk{};
  unsigned resends = 0;

  for (;;) {
    // A module that stops taking data must not hold the port for ever: the
    // write has the reply time-out too, counted from its start.
    if (auto written = port.write_all(frame, Clock::now() + reply_timeout); !written)
      return std::unexpected(DriverError::serial("Erreur d'écriture : " + written.error()));
    const auto window_start = Clock::now();
    answer.clear();

    Collected state = Collected::More;
    while (state == Collected::More) {
      if (Clock::now() - window_start >= reply_timeout)
        return std::unexpected(DriverError::timeout());
      auto read = port.read_some(chunk);
      if (std::holds_alternative<SerialPort::TimedOut>(read)) continue;
      // A module that is gone answers every read at once: end here rather
      // than spin until the time-out.
      if (std::holds_alternative<SerialPort::HungUp>(read))
        return std::unexpected(DriverError::serial("Port série déconnecté"));
      if (auto* failed = std::get_if<SerialPort::Failed>(&read))
        return std::unexpected(DriverError::serial(failed->text));
      const std::size_t n = std::get<std::size_t>(read);
      state = collect(answer, std::span(chunk).first(n));
    }
    if (state == Collected::Complete) return parse_answer_frame(answer);

    if (resends == NAK_RESENDS) return std::unexpected(DriverError::nak());
    ++resends;
    log_warn(target::SERIAL, "[QPA] NAK reçu (tentative {}/{}), relance avec SEQ=0x{:02X}", resends,
             NAK_RESENDS, seq);
  }
}

Result<DeviceReply> serial_exchange(void* context, std::uint8_t command, std::string_view data) {
  return exchange_frame(*static_cast<SerialPort*>(context), command, data, reply_timeout());
}

}  // namespace e_tarvo_driver::driver::serial
