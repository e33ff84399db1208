// The table of open local connections: phases without locks, the deadline
// sweep and the eviction at the cap.
#include "server/connection_table.hpp"

#include <sys/socket.h>

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace e_tarvo_driver::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Phase = ConnectionTable::Phase;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr unsigned PHASE_BITS = 3;

// The phase in the low bits, its start (steady clock, nanoseconds) above.
std::uint64_t pack(Phase phase, Clock::time_point since) {
  // The count is shifted left by three and its top three bits are lost, so since_of gives back the
  // time only while the count fits in 61 bits. For example, Writing (3) at 1000 ns packs to 1000
  // << 3 | 3 = 8003.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch());
  return (static_cast<std::uint64_t>(ns.count()) << PHASE_BITS) | static_cast<std::uint64_t>(phase);
}

Phase phase_of(std::uint64_t state) {
  // The mask keeps the low three bits: the state 8003 gives 3, Writing.
  return static_cast<Phase>(state & ((1u << PHASE_BITS) - 1));
}

Clock::time_point since_of(std::uint64_t state) {
  // The shift drops the phase bits: the state 8003 gives 8003 >> 3 = 1000 ns.
  return Clock::time_point(std::chrono::nanoseconds(state >> PHASE_BITS));
}

// The phases in which the connection waits on its client: only these can be evicted at the cap.
bool waits_for_request(Phase phase) {
  return phase == Phase::Reading || phase == Phase::Idle;
}

}  // namespace

ConnectionTable::Listing::Listing(Listing&& other) noexcept
    : table_(std::move(other.table_)), entry_(other.entry_) {}

ConnectionTable::Listing::~Listing() {
  // A moved-from listing has a null table_ and removes nothing, so the entry is erased only once,
  // by its last holder.
  if (table_) table_->remove(entry_);
}

bool ConnectionTable::Listing::enter(Phase phase) {
  auto& state = entry_->state;
  // The start is taken once, before the loop, so every retry writes the same phase and time.
  const std::uint64_t next = pack(phase, Clock::now());
  std::uint64_t seen = state.load(std::memory_order_relaxed);
  // A failed weak exchange, whether spurious or after a concurrent write, reloads seen and checks
  // it again. A Closed written by the table is never replaced here, so a closed connection stays
  // closed.
  do {
    if (phase_of(seen) == Phase::Closed) return false;
  } while (!state.compare_exchange_weak(seen, next, std::memory_order_relaxed));
  return true;
}

ConnectionTable::ConnectionTable(asio::any_io_executor strand, ServerLimits limits)
    : limits_(limits), strand_(std::move(strand)), slot_freed_(strand_), sweep_wake_(strand_) {}

std::size_t ConnectionTable::open() const {
  std::lock_guard hold(mutex_);
  return entries_.size();
}

ConnectionTable::Listing ConnectionTable::add(int fd) {
  std::list<Entry>::iterator entry;
  bool first = false;
  {
    std::lock_guard hold(mutex_);
    first = entries_.empty();
    // The entry is added at the end of a std::list, whose iterators survive other insertions and
    // erasures, so the listing's iterator stays valid until its own removal.
    entry = entries_.emplace(entries_.end());
    entry->fd = fd;
    entry->state.store(pack(Phase::Reading, Clock::now()), std::memory_order_relaxed);
  }
  // The cancel is made after the lock is released. It ends a sweep that waits with no expiry
  // because the table was empty.
  if (first) sweep_wake_.cancel();  // the sweep sleeps while the table is empty
  return Listing(shared_from_this(), entry);
}

void ConnectionTable::remove(std::list<Entry>::iterator entry) {
  {
    std::lock_guard hold(mutex_);
    entries_.erase(entry);
  }
  // remove runs on the connection's thread, so the timer's cancel is posted to the strand that
  // uses it. The captured shared pointer keeps the table alive until that cancel runs.
  asio::post(strand_, [self = shared_from_this()] { self->slot_freed_.cancel(); });
}

bool ConnectionTable::close_longest_waiting() {
  std::lock_guard hold(mutex_);
  // Only phases that started at or before this point count, meaning they have lasted at least
  // evictable_after.
  const auto before = Clock::now() - limits_.evictable_after;
  for (;;) {
    Entry* oldest = nullptr;
    std::uint64_t oldest_state = 0;
    for (auto& entry : entries_) {
      const auto state = entry.state.load(std::memory_order_relaxed);
      if (!waits_for_request(phase_of(state)) || since_of(state) > before) continue;
      if (!oldest || since_of(state) < since_of(oldest_state)) {
        oldest = &entry;
        oldest_state = state;
      }
    }
    // No connection has been waiting for a request long enough: nothing is evicted.
    if (!oldest) return false;
    // Lost only when that connection has just started another phase: look again.
    if (oldest->state.compare_exchange_strong(oldest_state, pack(Phase::Closed, Clock::now()),
                                              std::memory_order_relaxed)) {
      ::shutdown(oldest->fd, SHUT_RDWR);
      return true;
    }
  }
}

void ConnectionTable::close_expired(Clock::time_point now) {
  // Answering has no deadline, and Closed is already shut down.
  auto limit_of = [this](Phase phase) -> std::optional<std::chrono::milliseconds> {
    switch (phase) {
      case Phase::Reading:
        return limits_.request_read;
      case Phase::Idle:
        return limits_.keep_alive_idle;
      case Phase::Writing:
        return limits_.write;
      case Phase::Answering:
      case Phase::Closed:
        break;
    }
    return std::nullopt;
  };
  std::lock_guard hold(mutex_);
  for (auto& entry : entries_) {
    auto state = entry.state.load(std::memory_order_relaxed);
    const auto limit = limit_of(phase_of(state));
    // For example, with request_read at 10 s, a Reading phase that started 12 s ago is closed,
    // since 12 ≥ 10.
    if (!limit || now - since_of(state) < *limit) continue;
    // A connection that has just started another phase keeps it.
    if (entry.state.compare_exchange_strong(state, pack(Phase::Closed, now),
                                            std::memory_order_relaxed))
      ::shutdown(entry.fd, SHUT_RDWR);
  }
}

asio::awaitable<void> ConnectionTable::wait_for_free_slot(std::chrono::milliseconds limit) {
  // Expiry and cancellation both just end the wait, since the error is taken as a value and
  // ignored.
  slot_freed_.expires_after(limit);
  co_await slot_freed_.async_wait(use_tuple);
}

asio::awaitable<void> ConnectionTable::sweep() {
  const auto period = deadline_sweep_period(limits_);
  for (;;) {
    // An empty table waits with no expiry, until add cancels the wait when the first connection
    // arrives.
    if (open() == 0)
      sweep_wake_.expires_at(Clock::time_point::max());
    else
      sweep_wake_.expires_after(period);
    co_await sweep_wake_.async_wait(use_tuple);
    // A cancel from add also ends the timer's wait, so only the coroutine's own cancellation state
    // tells a stop from a wake-up. A wake-up sweeps and arms the timer again.
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return;
    close_expired(Clock::now());
  }
}

}  // namespace e_tarvo_driver::server
