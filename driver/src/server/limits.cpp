// The cap on local connections from the descriptor limit, and the period of
// the deadline sweep.
#include "server/limits.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace e_tarvo_driver::server {

std::chrono::milliseconds deadline_sweep_period(const ServerLimits& limits) {
  // With the defaults (30 s, 60 s, 30 s), the shortest is 30 s, a tenth is 3 s, and the clamp
  // gives 1 s. A 50 ms limit would give 5 ms, which is raised to 10 ms.
  const auto shortest = std::min({limits.request_read, limits.keep_alive_idle, limits.write});
  return std::clamp<std::chrono::milliseconds>(shortest / 10, std::chrono::milliseconds(10),
                                               std::chrono::seconds(1));
}

std::size_t connection_cap(std::uint64_t descriptor_limit) {
  // Examples: a limit of 1024 leaves 960 spare, so the cap is 480. A limit of 100 gives 18. A
  // limit of 64 or less gives 0 spare, so the cap is 4. A limit of 4096 gives 2016, which is cut
  // to 1024.
  const std::uint64_t spare =
      descriptor_limit > RESERVED_DESCRIPTORS ? descriptor_limit - RESERVED_DESCRIPTORS : 0;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(spare / 2, MIN_LOCAL_CONNECTIONS, MAX_LOCAL_CONNECTIONS));
}

std::size_t connection_cap() {
  rlimit limit{};
  // When the limit cannot be read, or is unlimited, the cap falls back to the largest allowed
  // number.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return MAX_LOCAL_CONNECTIONS;
  return connection_cap(static_cast<std::uint64_t>(limit.rlim_cur));
}

}  // namespace e_tarvo_driver::server
