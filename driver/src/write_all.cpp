// Writing a whole buffer to a blocking file descriptor.
#include "write_all.hpp"

#include <unistd.h>

#include <cerrno>

#include "system_error.hpp"

namespace e_tarvo_driver {

// Resumes after each short write from the byte where the last one stopped. Empty content issues no
// write and succeeds.
std::expected<void, std::string> write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A write interrupted by a signal is retried from the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error_text(errno));
    if (n == 0) return std::unexpected(system_error_text(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace e_tarvo_driver
