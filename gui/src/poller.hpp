// The status poller: a background thread that asks the driver's local API for
// "/health" and "/check" and hands each result to the window over the status
// channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace e_tarvo::gui {

// One result of the poller. The default value is what an unreachable driver
// gives.
struct StatusSnapshot {
  std::string version;
  bool reachable = false;
  bool mock = false;
  bool ready = false;

  bool operator==(const StatusSnapshot&) const = default;
};

// The longest one HTTP request may take, connection to the end of the body.
inline constexpr std::chrono::milliseconds STATUS_REQUEST_TIMEOUT{800};
// The pause after each cycle.
inline constexpr std::chrono::milliseconds STATUS_POLL_INTERVAL{3000};

struct PollTiming {
  std::chrono::milliseconds request_timeout = STATUS_REQUEST_TIMEOUT;
  std::chrono::milliseconds poll_interval = STATUS_POLL_INTERVAL;
};

namespace detail {
struct StatusChannelState {
  std::mutex mutex;
  std::deque<StatusSnapshot> queue;
  bool receiver_alive = true;
};
}  // namespace detail

class StatusReceiver;

// The sending end of the status channel, owned by the poller thread.
class StatusSender {
 public:
  StatusSender() = default;
  // Queues the snapshot; never blocks. False (and the value dropped) when the
  // receiving end is gone.
  bool send(StatusSnapshot snapshot);

 private:
  friend std::pair<StatusSender, StatusReceiver> make_status_channel();
  explicit StatusSender(std::shared_ptr<detail::StatusChannelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::StatusChannelState> state_;
};

// The receiving end, owned by the window; dropping it makes further sends fail.
class StatusReceiver {
 public:
  StatusReceiver() = default;
  ~StatusReceiver();
  StatusReceiver(StatusReceiver&&) noexcept = default;
  StatusReceiver& operator=(StatusReceiver&& other) noexcept;
  StatusReceiver(const StatusReceiver&) = delete;
  StatusReceiver& operator=(const StatusReceiver&) = delete;

  // The oldest waiting snapshot, without blocking.
  std::optional<StatusSnapshot> try_recv();
  // Empties the channel and returns the newest snapshot, if any was waiting.
  std::optional<StatusSnapshot> drain();

 private:
  friend std::pair<StatusSender, StatusReceiver> make_status_channel();
  explicit StatusReceiver(std::shared_ptr<detail::StatusChannelState> s) : state_(std::move(s)) {}
  void close();
  std::shared_ptr<detail::StatusChannelState> state_;
};

// An unbounded first-in first-out channel with one sending and one receiving end.
std::pair<StatusSender, StatusReceiver> make_status_channel();

// Global set-up of the HTTP client library. The program entry calls it before
// any thread starts; further calls do nothing.
void init_http_client();

// The driver's base address "http://{host}:{port}", the host inserted
// unchanged, except that an IPv6 literal (a host holding ":") is put in
// brackets so that the port stays separate.
std::string status_base_url(std::string_view host, std::uint16_t port);

// One poll cycle with a new HTTP client: "/health", then "/check" when the
// health answer was a success with a JSON body.
StatusSnapshot poll_once(const std::string& host, std::uint16_t port,
                         std::chrono::milliseconds timeout = STATUS_REQUEST_TIMEOUT);

// Runs cycles, sending each snapshot (a failed send is ignored) and sleeping
// the poll interval after it, for as long as `keep_going` returns true before
// a cycle.
void run_poll_cycles(StatusSender& tx, const std::string& host, std::uint16_t port,
                     const PollTiming& timing, const std::function<bool()>& keep_going);

// The poller thread's body: cycles forever with the production timing.
[[noreturn]] void status_poll_loop(StatusSender tx, std::string host, std::uint16_t port);

}  // namespace e_tarvo::gui
