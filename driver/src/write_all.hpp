// Writing a whole buffer to a blocking file descriptor, retrying short writes
// and interrupted calls.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace e_tarvo_driver {

// Writes every byte of `content` to `fd`. The error is the system error's
// text of the write that failed; a write that makes no progress counts as an
// input/output error rather than being retried for ever.
std::expected<void, std::string> write_all(int fd, std::string_view content);

}  // namespace e_tarvo_driver
