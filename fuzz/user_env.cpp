// The per-user ".env" reader: NAME=value lines, optional quotes, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.hpp"
#include "fuzz_check.hpp"

namespace {

bool is_line_text(std::string_view s) {
  return s.find('\n') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  const auto pairs = e_tarvo_driver::config_detail::parse_user_env(text);
  // At most one assignment a line; a name is a trimmed, non-empty text before
  // the first "="; neither side reaches over a line end.
  FUZZ_CHECK(pairs.size() <= lines);
  for (const auto& [name, value] : pairs) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find('=') == std::string::npos);
    FUZZ_CHECK(name.front() != ' ' && name.front() != '\t');
    FUZZ_CHECK(name.back() != ' ' && name.back() != '\t');
    FUZZ_CHECK(is_line_text(name) && is_line_text(value));
    FUZZ_CHECK(value.size() < size);
  }
  return 0;
}
