// The status poller: the status channel, one poll cycle over a fresh libcurl
// handle, and the endless loop run by the poller thread.
#include "poller.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace e_tarvo::gui {

// ---- status channel ----

bool StatusSender::send(StatusSnapshot snapshot) {
  // A default-constructed sender has no shared state, so it reports failure. The lock orders this
  // push against the receiver's close: once close has set receiver_alive to false and emptied the
  // queue, no later snapshot is queued.
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return false;
  state_->queue.push_back(std::move(snapshot));
  return true;
}

// Closing here is what makes the sender's later sends return false. A moved-from receiver holds no
// state, and close returns at once for it.
StatusReceiver::~StatusReceiver() {
  close();
}

// The channel this receiver held is closed before the other one is taken, so its sender stops
// queueing. The self-check keeps a receiver from closing its own channel.
StatusReceiver& StatusReceiver::operator=(StatusReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

// Clearing the queue under the lock frees the waiting snapshots now. The shared state itself lives
// on while the sender still holds its pointer.
void StatusReceiver::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->queue.clear();
}

std::optional<StatusSnapshot> StatusReceiver::try_recv() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  StatusSnapshot front = std::move(state_->queue.front());
  state_->queue.pop_front();
  return front;
}

// Each waiting snapshot is taken in order and only the last is kept. For example, with A, B and C
// queued it returns C and leaves the queue empty; with nothing queued it returns nullopt.
std::optional<StatusSnapshot> StatusReceiver::drain() {
  std::optional<StatusSnapshot> last;
  while (auto next = try_recv()) last = std::move(next);
  return last;
}

// Both ends share one state through shared_ptr, so it is freed only when the second end is
// destroyed.
std::pair<StatusSender, StatusReceiver> make_status_channel() {
  auto state = std::make_shared<detail::StatusChannelState>();
  return {StatusSender(state), StatusReceiver(state)};
}

// ---- HTTP ----

namespace {

using nlohmann::json;

// The easy handle is cleaned up on every return path of poll_once, the exception path included.
struct CurlHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

struct Answer {
  long status = 0;
  std::string body;
};

// This is libcurl's write callback. Returning the full byte count tells libcurl that all the data
// was taken; a smaller count would abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A plain HTTP client for the loopback API: whole-request time-out, no
// signals, no proxy, HTTP only, and no header or credential of our own.
CurlHandle new_client(std::chrono::milliseconds timeout) {
  // A null handle from curl_easy_init is returned as it is. The && chain stops at the first option
  // that fails and the handle is then reset, so the caller gets either a fully set client or none.
  CurlHandle handle(curl_easy_init());
  if (!handle) return handle;
  CURL* h = handle.get();
  bool ok =
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body) == CURLE_OK;
  if (!ok) handle.reset();
  return handle;
}

// WRITEDATA points into this call's Answer, so it is set again for each request on the shared
// handle. A failed transfer, such as a time-out or a refused connection, gives nullopt. An HTTP
// error status still gives an Answer, which the caller judges.
std::optional<Answer> get(CURL* client, const std::string& url) {
  Answer answer;
  if (curl_easy_setopt(client, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl_easy_setopt(client, CURLOPT_WRITEDATA, &answer.body) != CURLE_OK)
    return std::nullopt;
  if (curl_easy_perform(client) != CURLE_OK) return std::nullopt;
  if (curl_easy_getinfo(client, CURLINFO_RESPONSE_CODE, &answer.status) != CURLE_OK)
    return std::nullopt;
  return answer;
}

std::optional<json> parse_json(const std::string& body) {
  // The parser takes a NUL byte for the end of its input and would ignore the
  // rest; no JSON text holds one.
  if (body.find('\0') != std::string::npos) return std::nullopt;
  // With exceptions turned off, invalid JSON yields a discarded value instead of throwing.
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

void init_http_client() {
  static std::once_flag once;
  // call_once runs the global set-up only once, although poll_once calls this at every cycle.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string status_base_url(std::string_view host, std::uint16_t port) {
  bool ipv6_literal = host.find(':') != std::string_view::npos && !host.starts_with('[');
  if (ipv6_literal) return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

// Each early return leaves the later fields at their defaults. A 2xx health answer with a body
// that is not JSON therefore gives reachable true, an empty version, and mock and ready false.
StatusSnapshot poll_once(const std::string& host, std::uint16_t port,
                         std::chrono::milliseconds timeout) {
  init_http_client();
  StatusSnapshot snapshot;
  try {
    const std::string base = status_base_url(host, port);
    CurlHandle client = new_client(timeout);
    if (!client) return snapshot;

    auto health = get(client.get(), base + "/health");
    if (!health || health->status < 200 || health->status > 299) return snapshot;
    snapshot.reachable = true;

    auto body = parse_json(health->body);
    if (!body) return snapshot;
    if (body->is_object()) {
      if (auto it = body->find("version"); it != body->end() && it->is_string())
        snapshot.version = it->get<std::string>();
      if (auto it = body->find("mock"); it != body->end() && it->is_boolean())
        snapshot.mock = it->get<bool>();
    }

    // The HTTP status of "/check" is not looked at, only its body. ready is true only for the
    // exact string "Ready".
    if (auto check = get(client.get(), base + "/check")) {
      if (auto answer = parse_json(check->body); answer && answer->is_object()) {
        auto it = answer->find("status");
        snapshot.ready = it != answer->end() && it->is_string() && *it == "Ready";
      }
    }
  } catch (const std::exception&) {
    // Only allocation can throw here; the snapshot keeps what was learnt.
  }
  return snapshot;
}

// keep_going is asked before each cycle, so the sleep after a cycle always runs. For example, true
// then false gives one poll, one send and one sleep. The bool from send is ignored, so a closed
// window does not end the loop.
void run_poll_cycles(StatusSender& tx, const std::string& host, std::uint16_t port,
                     const PollTiming& timing, const std::function<bool()>& keep_going) {
  while (keep_going()) {
    StatusSnapshot snapshot = poll_once(host, port, timing.request_timeout);
    try {
      tx.send(std::move(snapshot));  // a window that is gone is not an error
    } catch (const std::exception&) {
      // Out of memory for the queue: this cycle's snapshot is dropped.
    }
    std::this_thread::sleep_for(timing.poll_interval);
  }
}

void status_poll_loop(StatusSender tx, std::string host, std::uint16_t port) {
  const PollTiming timing;
  // keep_going is always true, so run_poll_cycles never returns. With the default timing, a cycle
  // makes at most two 800 ms requests and then pauses for 3000 ms.
  for (;;) run_poll_cycles(tx, host, port, timing, [] { return true; });
}

}  // namespace e_tarvo::gui
