// The open local connections: the phase each one is in and since when, the
// sweep that closes those past their phase's deadline, and the room made for
// a newcomer at the cap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/limits.hpp"

namespace e_tarvo_driver::server {

// Shared by the accept loop, the sweep (both on the accept strand) and the
// connections (on any worker). A connection changes its phase without a lock
// or a timer: the phase and its start are one atomic word of its entry.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  enum class Phase : std::uint8_t {
    Reading,    // a request's header and body; deadline request_read
    Idle,       // keep-alive, before a next request; deadline keep_alive_idle
    Answering,  // never cut
    Writing,    // an answer; deadline write
    Closed,     // shut down by the table (deadline or room at the cap)
  };

 private:
  // One cache line each: connections served by different threads do not
  // contend for the lines they write.
  struct alignas(64) Entry {
    int fd = -1;
    std::atomic<std::uint64_t> state;  // phase and start, see pack()
  };

 public:
  // A connection's place in the table, given up when destroyed: before its
  // socket closes, so the table never shuts a descriptor number reused since.
  class Listing {
   public:
    Listing(Listing&& other) noexcept;
    Listing& operator=(Listing&&) = delete;
    Listing(const Listing&) = delete;
    ~Listing();
    // Starts a phase now; false when the table has closed the connection.
    bool enter(Phase phase);

   private:
    friend class ConnectionTable;
    Listing(std::shared_ptr<ConnectionTable> table, std::list<Entry>::iterator entry)
        : table_(std::move(table)), entry_(entry) {}
    std::shared_ptr<ConnectionTable> table_;
    std::list<Entry>::iterator entry_;
  };

  // `strand`: where the accept loop and the sweep run.
  ConnectionTable(boost::asio::any_io_executor strand, ServerLimits limits);

  std::size_t open() const;

  // On the strand: lists a new connection, in its first request's phase from
  // now (the accept).
  Listing add(int fd);

  // Shuts down the connection that has waited longest for a request (Reading
  // or Idle), if for `evictable_after`; false when there is none. Its task
  // then ends by itself.
  bool close_longest_waiting();

  // On the strand: until a connection ends, or `limit` has passed.
  boost::asio::awaitable<void> wait_for_free_slot(std::chrono::milliseconds limit);

  // On the strand, until cancelled: every sweep period, shuts down the
  // connections past their phase's deadline; sleeps while none is open.
  boost::asio::awaitable<void> sweep();

 private:
  void remove(std::list<Entry>::iterator entry);
  void close_expired(std::chrono::steady_clock::time_point now);

  const ServerLimits limits_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer slot_freed_;  // cancelled when a connection ends
  boost::asio::steady_timer sweep_wake_;  // cancelled when the first one comes
};

}  // namespace e_tarvo_driver::server
