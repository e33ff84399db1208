// A fake QPA module on a pseudo-terminal: it decodes and checks every request
// frame the driver writes, records it, and answers by a per-test script.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/serial_port.hpp"

namespace e_tarvo_test {

using Bytes = std::vector<std::uint8_t>;
using Status = std::array<std::uint8_t, 6>;

// Six arbitrary status bytes, distinct so that their order can be checked.
inline constexpr Status DEFAULT_STATUS{0x80, 0x81, 0x82, 0x83, 0x84, 0x85};

// How an answer's checksum field is written. The sum covers LEN through AMB.
enum class BccForm {
  Groups,      // sum as four groups, each plus 0x30
  HexText,     // sum as four upper-case hexadecimal digits
  PlusSeq,     // groups of sum + SEQ
  PlusSeqCmd,  // groups of sum + SEQ + CMD
  PlusCmd,     // groups of sum + CMD
  PlusE1,      // groups of sum + 0xE1
  Bad,         // groups of a value no accepted form gives
  Unreadable,  // "ZZZZ"
};

struct AnswerFrame {
  std::string data{};  // DATA bytes as sent (any bytes, UTF-8 or not)
  Status status = DEFAULT_STATUS;
  std::uint8_t seq = 0x20;
  std::uint8_t cmd = 0xC1;
  BccForm bcc = BccForm::Groups;
  std::optional<std::string> bcc_text{};  // the four checksum bytes as they are, over `bcc`
};

// SOH LEN SEQ CMD DATA BRK STATUS AMB BCC ETX, checksum computed here on its own.
Bytes build_answer_frame(const AnswerFrame& frame);
// The sum of an answer frame's bytes from LEN through AMB (modulo 65536).
std::uint16_t answer_sum(const Bytes& frame);
Bytes to_bytes(std::string_view text);

// What the module does with one request frame.
struct Step {
  enum class Action {
    Answer,   // an answer frame: DATA from the responder unless `data` is set
    Nak,      // one NAK byte
    Raw,      // `bytes` as they are
    Silence,  // nothing
    HangUp,   // closes its side of the line at once
  };
  Action action = Action::Answer;
  std::size_t syn = 0;                  // SYN bytes sent first
  std::optional<std::string> data{};    // Answer: DATA instead of the responder's text
  std::optional<std::uint8_t> seq{};    // Answer: SEQ instead of the request's
  std::optional<std::uint8_t> cmd{};    // Answer: CMD instead of the request's
  Status status = DEFAULT_STATUS;       // Answer
  BccForm bcc = BccForm::Groups;        // Answer
  Bytes bytes{};                        // Raw: what is sent; otherwise sent right after
  std::vector<std::size_t> pieces{};    // sizes of successive writes, the last repeated
  std::chrono::milliseconds pause{10};  // between two pieces
  std::chrono::milliseconds delay{0};   // before the first byte
  bool hang_up_after = false;           // close the line once everything is out

  static Step answer() { return {}; }
  static Step answer_with(std::string data) {
    Step s;
    s.data = std::move(data);
    return s;
  }
  static Step nak() { return {.action = Action::Nak}; }
  static Step raw(Bytes bytes) { return {.action = Action::Raw, .bytes = std::move(bytes)}; }
  static Step silence() { return {.action = Action::Silence}; }
  static Step hang_up() { return {.action = Action::HangUp}; }
};

// One request frame as the module received it.
struct Request {
  std::uint8_t seq = 0;
  std::uint8_t cmd = 0;
  std::string data;
  Bytes raw;
  std::string problem;  // empty when LEN, SEQ and BCC were right
};

// How the module's line is set up before the driver opens it.
enum class Line {
  Raw,     // raw 8N1 without flow control, as the driver leaves it
  Cooked,  // as a tty starts (echo, line editing, signals, CR/LF translation)
           // with XON/XOFF and RTS/CTS flow control on: the driver must undo it
};

class FakeModule {
 public:
  // (command, request data) -> answer DATA text.
  using Responder = std::function<std::string(std::uint8_t cmd, std::string_view data)>;

  // Answers every request with an empty DATA unless told otherwise.
  explicit FakeModule(Responder responder = {}, Line line = Line::Raw);
  ~FakeModule();
  FakeModule(const FakeModule&) = delete;
  FakeModule& operator=(const FakeModule&) = delete;

  // The driver's side of the line, to open by path or to take as it is (raw
  // mode already set unless the line is cooked). The module keeps a descriptor of its own on it, so
  // the driver may close and open it again.
  const std::string& path() const { return path_; }
  e_tarvo_driver::driver::SerialPort port() const;

  void set_responder(Responder responder);
  // Queues the reaction to the next request; with the queue empty the module
  // takes the default step (an answer unless changed).
  FakeModule& then(Step step);
  FakeModule& then(std::size_t times, const Step& step);
  void set_default_step(Step step);
  // The next request may carry any SEQ (the test set the counter itself).
  // A SEQ of 0x20 is always accepted: the port was opened again.
  void restart_sequence();

  // A module whose firmware stops taking data: the module stops reading the
  // line (returns once its thread no longer reads) ...
  void stop_reading();
  // ... and the line's queue is filled, through a second, non-blocking opening
  // of the driver's side, until writes to it would block. Gives the bytes queued.
  std::size_t fill_line();
  // The module reads again, dropping whatever was queued while it did not
  // (the filler and any part of a frame the driver got in).
  void resume_reading();

  std::vector<Request> requests() const;
  // Waits until at least `count` requests came in.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Every request's problem, joined; empty when the driver wrote only good frames.
  std::string problems() const;

 private:
  void run();
  bool take_frame(bool idle);
  void handle(Request request);
  void send(const Step& step, const Bytes& body);
  void close_line();

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::vector<std::uint8_t> input_;
  std::optional<Request> previous_;
  bool previous_was_nak_ = false;
  std::atomic<bool> restart_{false};
  bool reading_ = true;      // under mutex_; the module thread acknowledges a stop
  bool stopped_ = false;     // under mutex_: the module thread no longer reads
  bool drop_input_ = false;  // under mutex_: flush the line before reading again

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Responder responder_;
  std::deque<Step> script_;
  Step default_step_;
  std::vector<Request> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers every command as the driver's simulated module does: its texts, and
// its invoice counters kept in the test's own process.
FakeModule::Responder simulated_module();

}  // namespace e_tarvo_test
