// Bounds on local connections, so that a client that opens connections and
// never finishes a request cannot take the descriptors the cloud connection
// and the module port need.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace e_tarvo_driver::server {

// The deadlines cost nothing per request: a connection notes the phase it is
// in, and one sweep per server closes the connections past their phase's
// limit, within a tenth of the shortest limit (at most a second). A request
// being answered (a "/check" waiting for its job) is never cut.
struct ServerLimits {
  // The header and body of one request: from the accept for the first one;
  // for a later one from its first byte, or, when its bytes came in while
  // the previous answer was being made (pipelined), from the end of that
  // answer.
  std::chrono::milliseconds request_read = std::chrono::seconds(30);
  // A keep-alive connection waiting for its next request.
  std::chrono::milliseconds keep_alive_idle = std::chrono::seconds(60);
  // Sending one answer.
  std::chrono::milliseconds write = std::chrono::seconds(30);
  // Open local connections; 0 derives it from RLIMIT_NOFILE (connection_cap).
  std::size_t max_connections = 0;
  // At the cap, a connection waiting for a request for this long may be
  // closed to make room for a new one.
  std::chrono::milliseconds evictable_after = std::chrono::milliseconds(250);
  // Pauses after failed accepts: from the first, doubling up to the last.
  std::chrono::milliseconds accept_retry_first = std::chrono::milliseconds(100);
  std::chrono::milliseconds accept_retry_last = std::chrono::seconds(5);
  // During a run of failed accepts, one log line at most per interval.
  std::chrono::milliseconds accept_log_interval = std::chrono::seconds(60);
};

// A request's body is read and dropped (no route reads one); a larger one
// gets 413 and the connection closes.
inline constexpr std::uint64_t MAX_REQUEST_BODY = 1024 * 1024;
// A request's line and header fields; larger ones get 431 and the
// connection closes.
inline constexpr std::uint32_t MAX_REQUEST_HEADER = 8 * 1024;

// How often the sweep looks for connections past their deadline: a tenth of
// the shortest deadline, between 10 ms and 1 s.
std::chrono::milliseconds deadline_sweep_period(const ServerLimits& limits);

// Descriptors always left for everything but local connections.
inline constexpr std::size_t RESERVED_DESCRIPTORS = 64;
// Largest number of open local connections, whatever the descriptor limit.
inline constexpr std::size_t MAX_LOCAL_CONNECTIONS = 1024;
// Fewest open local connections, however low the descriptor limit.
inline constexpr std::size_t MIN_LOCAL_CONNECTIONS = 4;

// The cap on local connections under a descriptor limit: half of what the
// reserve leaves, within MIN_LOCAL_CONNECTIONS..MAX_LOCAL_CONNECTIONS.
std::size_t connection_cap(std::uint64_t descriptor_limit);
// The same for the process's current soft RLIMIT_NOFILE.
std::size_t connection_cap();

}  // namespace e_tarvo_driver::server
