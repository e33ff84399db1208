// The fake QPA module: a thread on the master side of a pseudo-terminal that
// cuts the driver's bytes into request frames, checks and records them, and
// writes the scripted reaction back.
#include "fake_module.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "driver/mock.hpp"

namespace e_tarvo_test {

namespace {

// SOH opens a frame and ETX closes it; in a request AMB sits between DATA and the four checksum
// bytes, and in an answer BRK sits between DATA and the six status bytes.
constexpr std::uint8_t SOH = 0x01, ETX = 0x03, BRK = 0x04, AMB = 0x05, NAK = 0x15, SYN = 0x16;
// Without a byte for this long, a partial frame is taken as all there is.
constexpr auto IDLE = std::chrono::milliseconds(50);
// Bounds every poll and sleep in the module thread, so a stop, a pause or a flush request is seen
// within about this many milliseconds.
constexpr int POLL_MS = 10;

// Adds the bytes in [begin, end) and keeps the low 16 bits, so a sum past 0xFFFF wraps as the
// frame checksum expects.
std::uint16_t sum_of(const std::uint8_t* begin, const std::uint8_t* end) {
  unsigned sum = 0;
  for (auto* p = begin; p != end; ++p) sum += *p;
  return static_cast<std::uint16_t>(sum);
}

// Writes the value as four bytes, high nibble first, each nibble plus 0x30: 0x1A2B gives 0x31 0x3A
// 0x32 0x3B.
void push_groups(Bytes& out, std::uint16_t value) {
  for (int shift = 12; shift >= 0; shift -= 4)
    out.push_back(static_cast<std::uint8_t>(0x30 + ((value >> shift) & 0xF)));
}

// SEQ runs 0x20..0xFF and wraps from 0xFF back to 0x20, never into the control range.
std::uint8_t next_seq(std::uint8_t seq) {
  return seq == 0xFF ? 0x20 : static_cast<std::uint8_t>(seq + 1);
}

// Reads errno, so it must be called straight after the call that failed, before anything else can
// change it.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes build_answer_frame(const AnswerFrame& a) {
  Bytes f;
  // 17 bytes of framing: SOH, LEN, SEQ, CMD, BRK, six status bytes, AMB, four checksum bytes and
  // ETX.
  f.reserve(a.data.size() + 17);
  f.push_back(SOH);
  // LEN counts DATA plus 0x2B; it is cast to one byte, so long DATA wraps.
  f.push_back(static_cast<std::uint8_t>(a.data.size() + 0x2B));
  f.push_back(a.seq);
  f.push_back(a.cmd);
  f.insert(f.end(), a.data.begin(), a.data.end());
  f.push_back(BRK);
  f.insert(f.end(), a.status.begin(), a.status.end());
  f.push_back(AMB);
  // Taken before any checksum byte is appended, so it covers LEN through AMB and leaves out SOH.
  const std::uint16_t sum = sum_of(f.data() + 1, f.data() + f.size());
  // Verbatim checksum text wins over `bcc`, letting a test send any four bytes it likes.
  if (a.bcc_text) {
    f.insert(f.end(), a.bcc_text->begin(), a.bcc_text->end());
  } else {
    switch (a.bcc) {
      case BccForm::Groups:
        push_groups(f, sum);
        break;
      case BccForm::HexText: {
        const std::string hex = fmt::format("{:04X}", sum);
        f.insert(f.end(), hex.begin(), hex.end());
        break;
      }
      case BccForm::PlusSeq:
        push_groups(f, static_cast<std::uint16_t>(sum + a.seq));
        break;
      case BccForm::PlusSeqCmd:
        push_groups(f, static_cast<std::uint16_t>(sum + a.seq + a.cmd));
        break;
      case BccForm::PlusCmd:
        push_groups(f, static_cast<std::uint16_t>(sum + a.cmd));
        break;
      case BccForm::PlusE1:
        push_groups(f, static_cast<std::uint16_t>(sum + 0xE1));
        break;
      case BccForm::Bad:  // no accepted form adds more than 0x1FE
        push_groups(f, static_cast<std::uint16_t>(sum + 0x8000));
        break;
      case BccForm::Unreadable:
        f.insert(f.end(), {'Z', 'Z', 'Z', 'Z'});
        break;
    }
  }
  f.push_back(ETX);
  return f;
}

std::uint16_t answer_sum(const Bytes& frame) {
  // A frame shorter than seven bytes sums to 0; otherwise the last five bytes (checksum and ETX)
  // and the leading SOH are left out.
  return frame.size() < 7 ? 0 : sum_of(frame.data() + 1, frame.data() + frame.size() - 5);
}

FakeModule::FakeModule(Responder responder, Line line) : responder_(std::move(responder)) {
  if (line == Line::Raw) {
    termios tio{};
    ::cfmakeraw(&tio);
    // CLOCAL ignores modem lines; with VMIN 0 and VTIME 1, a read on the driver's side returns
    // after a tenth of a second even when no byte comes.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 1;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    // The settings are applied to the driver's side as the pair is created, so the driver finds
    // raw 115200 baud already set.
    if (::openpty(&master_, &slave_, nullptr, &tio, nullptr) != 0) fail("openpty");
  } else {
    // The system's initial settings of a tty, flow control added.
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) fail("openpty");
    termios tio{};
    // Reads what the system gave the new tty and only adds flags to it, so echo, line editing and
    // the flow control flags are all on.
    if (::tcgetattr(slave_, &tio) != 0) fail("tcgetattr");
    tio.c_iflag |= IXON | IXOFF | IXANY | ICRNL;
    tio.c_oflag |= OPOST | ONLCR;
    tio.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    tio.c_cflag |= CRTSCTS | CSTOPB;
    // Clearing CLOCAL makes the line heed modem control, one more setting the driver has to undo.
    tio.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(slave_, TCSANOW, &tio) != 0) fail("tcsetattr");
  }
  // Close-on-exec keeps both ends out of programs the test starts.
  for (int fd : {master_, slave_}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Writes to the master must never block the thread when the driver stops reading.
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  char name[256];
  if (::ttyname_r(slave_, name, sizeof name) != 0) fail("ttyname_r");
  // Tests and the driver open the line by this path; fill_line opens it a second time the same
  // way.
  path_ = name;
  // Started last, once both descriptors and the path exist, since run() reads them at once.
  thread_ = std::thread([this] { run(); });
}

FakeModule::~FakeModule() {
  // The thread checks stop_ on every pass and inside send(), so join returns within about one poll
  // period.
  stop_ = true;
  thread_.join();
  // master_ is already -1 once a HangUp step or hang_up_after closed it.
  if (master_ >= 0) ::close(master_);
  ::close(slave_);
}

e_tarvo_driver::driver::SerialPort FakeModule::port() const {
  // A fresh duplicate goes to the SerialPort, so the driver closing it leaves slave_ open and the
  // line in place.
  return e_tarvo_driver::driver::SerialPort::adopt(::fcntl(slave_, F_DUPFD_CLOEXEC, 0));
}

void FakeModule::set_responder(Responder responder) {
  // handle() copies the responder under the same lock, so a swap never meets a call in progress.
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

FakeModule& FakeModule::then(Step step) {
  std::lock_guard lock(mutex_);
  // Steps are used in FIFO order, one per request frame.
  script_.push_back(std::move(step));
  return *this;
}

FakeModule& FakeModule::then(std::size_t times, const Step& step) {
  for (std::size_t i = 0; i < times; ++i) then(step);
  return *this;
}

void FakeModule::restart_sequence() {
  // Atomic rather than under mutex_: take_frame reads and clears it on the next frame.
  restart_ = true;
}

void FakeModule::set_default_step(Step step) {
  std::lock_guard lock(mutex_);
  default_step_ = std::move(step);
}

std::vector<Request> FakeModule::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeModule::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Each recorded request notifies changed_, so the wait wakes as soon as the count is reached.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::string FakeModule::problems() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& r : requests_)
    if (!r.problem.empty()) out += (out.empty() ? "" : "; ") + r.problem;
  return out;
}

void FakeModule::stop_reading() {
  std::unique_lock lock(mutex_);
  // run() sees this on its next pass, sets stopped_ and notifies; until then it may still take
  // bytes.
  reading_ = false;
  if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return stopped_; }))
    throw std::runtime_error("the fake module did not stop reading");
}

std::size_t FakeModule::fill_line() {
  // A second writer on the driver's side, non-blocking, so a full queue shows as EAGAIN rather
  // than a hang.
  int fd = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("open the line a second time");
  // The kernel moves queued bytes on in the background and may free a little
  // room after a refused write, and a write too large for the room left is
  // refused while a smaller one would still go in: the queue is full once
  // writes of a single byte stay refused.
  const Bytes filler(4096, 0x00);
  std::size_t queued = 0;
  // Steps down in size; each size is given up only after five refusals in a row, and any write
  // that gets in resets the count.
  for (std::size_t size : {4096, 256, 16, 1}) {
    for (int refused = 0; refused < 5;) {
      const ssize_t n = ::write(fd, filler.data(), size);
      if (n > 0) {
        queued += static_cast<std::size_t>(n);
        refused = 0;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        ++refused;
        // Gives the kernel time to move bytes and free room before the next try.
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
      } else {
        ::close(fd);
        fail("fill the line");
      }
    }
  }
  ::close(fd);
  // Bytes that went in, whatever the refusals, across all four sizes.
  return queued;
}

void FakeModule::resume_reading() {
  std::unique_lock lock(mutex_);
  reading_ = true;
  // The flush happens in run(), not here, so it cannot race the thread's own reads of the master.
  drop_input_ = true;
  // Returns once the queue is flushed: what the driver writes next is kept.
  if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !drop_input_; }))
    throw std::runtime_error("the fake module did not read again");
}

void FakeModule::run() {
  auto last_input = std::chrono::steady_clock::now();
  std::array<std::uint8_t, 512> chunk{};
  // Ends on destruction or once the line is closed, by a HangUp step or hang_up_after.
  while (!stop_ && master_ >= 0) {
    {
      std::unique_lock lock(mutex_);
      if (!reading_) {
        // While not reading the thread never polls the master, so what the driver writes piles up
        // in the line's queue.
        stopped_ = true;
        changed_.notify_all();
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
        continue;
      }
      stopped_ = false;
      // Done once per resume: TCIFLUSH drops what is queued on the master, input_ drops any
      // partial frame, and the idle clock restarts so no stale gap counts as quiet.
      if (std::exchange(drop_input_, false)) {
        ::tcflush(master_, TCIFLUSH);
        input_.clear();
        last_input = std::chrono::steady_clock::now();
        changed_.notify_all();
      }
    }
    pollfd p{master_, POLLIN, 0};
    // Waits at most POLL_MS, so reading_, drop_input_ and stop_ are checked again soon even on a
    // silent line.
    if (::poll(&p, 1, POLL_MS) > 0) {
      // Without POLLIN (a hang-up or error), no read is tried and n stays -1, which takes the
      // sleep below.
      ssize_t n = (p.revents & POLLIN) ? ::read(master_, chunk.data(), chunk.size()) : -1;
      if (n > 0) {
        input_.insert(input_.end(), chunk.begin(), chunk.begin() + n);
        last_input = std::chrono::steady_clock::now();
      } else {
        // Only while nobody holds the driver's side; we always hold it, but stay calm.
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
      }
    }
    // True once no byte has come for 50 ms; only then may take_frame give up on LEN and cut at the
    // first AMB ... ETX.
    const bool idle = std::chrono::steady_clock::now() - last_input >= IDLE;
    // Takes every complete frame now in input_; stops when one is incomplete, input is empty, or
    // handle closed the line.
    while (master_ >= 0 && take_frame(idle)) {
    }
  }
}

// Cuts one request frame off the front of the input and handles it. LEN
// gives the length (data of 220 bytes or more make it wrap); when no length
// fits and the line has gone quiet, the first AMB ... ETX end is taken.
bool FakeModule::take_frame(bool idle) {
  if (input_.empty()) return false;
  // Bytes before the first SOH (all of them when none is there) are dropped and recorded as one
  // request with only a problem.
  if (input_[0] != SOH) {
    auto soh = std::find(input_.begin(), input_.end(), SOH);
    Request stray;
    stray.raw.assign(input_.begin(), soh);
    stray.problem = fmt::format("{} bytes outside a frame", stray.raw.size());
    input_.erase(input_.begin(), soh);
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(stray));
    changed_.notify_all();
    // True so the caller tries again at once on the SOH now at the front.
    return true;
  }
  std::optional<std::size_t> n;
  std::string problem;
  if (input_.size() >= 4) {
    // A request is SOH LEN SEQ CMD DATA AMB BCC ETX, so DATA length is LEN minus 0x24, modulo 256:
    // LEN 0x27 gives 3 bytes with AMB at index 7 and ETX at 12; if these do not match, k + 256, k
    // + 512 and so on are tried for long DATA.
    for (std::size_t k = (input_[1] - 0x24u) & 0xFFu; k + 10 <= input_.size(); k += 256)
      if (input_[4 + k] == AMB && input_[9 + k] == ETX) {
        n = k;
        break;
      }
  }
  if (!n) {
    // Not quiet yet: more bytes may still complete the frame.
    if (!idle) return false;
    // e starts at 9, the ETX of a frame with no DATA; the first ETX with AMB five bytes before it
    // ends the frame.
    for (std::size_t e = 9; e < input_.size() && !n; ++e)
      if (input_[e] == ETX && input_[e - 5] == AMB) n = e - 9;
    if (!n) {
      // No end found at all: the whole buffer is recorded as one broken request and dropped; false
      // stops the caller's loop.
      Request partial;
      partial.raw = std::move(input_);
      input_.clear();
      partial.problem = fmt::format("incomplete frame of {} bytes", partial.raw.size());
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(partial));
      changed_.notify_all();
      return false;
    }
    // A frame cut by its AMB ... ETX end is still handled, but notes that LEN was off.
    problem = fmt::format("LEN 0x{:02X} does not match {} data bytes", input_[1], *n);
  }

  Request request;
  // The frame is n + 10 bytes: n DATA bytes plus SOH, LEN, SEQ, CMD, AMB, four checksum bytes and
  // ETX.
  request.raw.assign(input_.begin(), input_.begin() + static_cast<long>(*n + 10));
  input_.erase(input_.begin(), input_.begin() + static_cast<long>(*n + 10));
  request.seq = request.raw[2];
  request.cmd = request.raw[3];
  request.data.assign(request.raw.begin() + 4, request.raw.begin() + static_cast<long>(4 + *n));

  Bytes bcc;
  // Sums LEN through AMB (indexes 1 to 4 + n) and accepts only the plain four-group form at 5 + n.
  push_groups(bcc, sum_of(request.raw.data() + 1, request.raw.data() + 5 + *n));
  if (!std::equal(bcc.begin(), bcc.end(), request.raw.begin() + static_cast<long>(5 + *n)))
    problem += (problem.empty() ? "" : ", ") + std::string("BCC");
  // Consumed by this frame: with no previous request, its SEQ is not checked.
  if (restart_.exchange(false)) previous_.reset();
  if (previous_) {
    if (previous_was_nak_) {
      // After a NAK the driver must send the very same bytes again, SEQ included.
      if (request.raw != previous_->raw)
        problem += (problem.empty() ? "" : ", ") + std::string("re-sent frame differs");
    } else if (request.seq != next_seq(previous_->seq) && request.seq != 0x20) {
      problem += (problem.empty() ? "" : ", ") +
                 fmt::format("SEQ 0x{:02X} after 0x{:02X}", request.seq, previous_->seq);
    }
  }
  request.problem = std::move(problem);
  handle(std::move(request));
  return true;
}

void FakeModule::handle(Request request) {
  Step step;
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    // An empty script falls back to the default step, an Answer unless set_default_step changed
    // it.
    if (script_.empty()) {
      step = default_step_;
    } else {
      step = std::move(script_.front());
      script_.pop_front();
    }
    // Copied so the responder is called after the lock is released.
    responder = responder_;
    // Recorded before any reply is written, so wait_for_requests can return while the answer is
    // still to come.
    requests_.push_back(request);
  }
  changed_.notify_all();
  previous_ = request;
  // Remembered for the next frame, which take_frame then expects to be an identical re-send.
  previous_was_nak_ = step.action == Step::Action::Nak;

  Bytes body;
  switch (step.action) {
    case Step::Action::Answer: {
      AnswerFrame answer;
      answer.data =
          step.data ? *step.data : (responder ? responder(request.cmd, request.data) : "");
      answer.status = step.status;
      // SEQ and CMD echo the request unless the step overrides them.
      answer.seq = step.seq.value_or(request.seq);
      answer.cmd = step.cmd.value_or(request.cmd);
      answer.bcc = step.bcc;
      body = build_answer_frame(answer);
      // Extra bytes right after the answer frame, such as a second frame or noise.
      body.insert(body.end(), step.bytes.begin(), step.bytes.end());
      break;
    }
    case Step::Action::Nak:
      body.push_back(NAK);
      body.insert(body.end(), step.bytes.begin(), step.bytes.end());
      break;
    case Step::Action::Raw:
      body = step.bytes;
      break;
    case Step::Action::Silence:
      break;
    case Step::Action::HangUp:
      // Closes the line before anything is sent; run() ends since master_ is now -1.
      close_line();
      return;
  }
  send(step, body);
  // The whole reply is written, or given up on, before the line closes.
  if (step.hang_up_after) close_line();
}

void FakeModule::send(const Step& step, const Bytes& body) {
  // The delay comes before the SYN bytes too.
  if (step.delay.count() > 0) std::this_thread::sleep_for(step.delay);
  // `syn` SYN bytes open the output, ahead of the body.
  Bytes out(step.syn, SYN);
  out.insert(out.end(), body.begin(), body.end());
  std::size_t done = 0, piece_index = 0;
  while (done < out.size() && !stop_) {
    std::size_t size = out.size() - done;
    if (!step.pieces.empty()) {
      // Piece sizes are used in order and the last is repeated: pieces {1, 3} on 10 bytes give
      // writes of 1, 3, 3 and 3.
      size = std::min(size, step.pieces[std::min(piece_index, step.pieces.size() - 1)]);
      // The pause separates pieces; none comes before the first.
      if (piece_index > 0) std::this_thread::sleep_for(step.pause);
      ++piece_index;
    }
    // A piece size of 0 still moves one byte, so the loop always advances.
    const std::size_t end = done + std::max<std::size_t>(size, 1);
    while (done < end && !stop_) {
      // The master is non-blocking: a full queue gives EAGAIN, and the write is retried after
      // waiting up to POLL_MS for room.
      ssize_t n = ::write(master_, out.data() + done, end - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, POLL_MS);
      } else {
        // Any other failure, such as a closed line, drops the rest of the output.
        return;
      }
    }
  }
}

FakeModule::Responder simulated_module() {
  return [](std::uint8_t cmd, std::string_view data) {
    // Only the result's data is used; no status or other part of it reaches the answer.
    return e_tarvo_driver::driver::mock::mock_exchange(nullptr, cmd, data)->data;
  };
}

void FakeModule::close_line() {
  if (master_ >= 0) ::close(master_);
  // Marked closed so run(), take_frame and the destructor stop using it; slave_ stays open for the
  // driver.
  master_ = -1;
}

}  // namespace e_tarvo_test
