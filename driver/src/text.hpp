// Small text helpers shared by the driver and the window: UTF-8 checks,
// white-space trimming, splitting and environment reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e_tarvo_driver::text {

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 bytes of one code point.
void append_utf8(std::string& out, char32_t code_point);

// Length of the longest prefix of at most `max_bytes` bytes that ends on a
// character boundary (`bytes` is valid UTF-8).
std::size_t utf8_prefix(std::string_view bytes, std::size_t max_bytes);

// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s);

// Cuts at every `sep`; an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep);

// Full Unicode upper-case mapping ("ß" becomes "SS").
std::string to_upper(std::string_view s);

// The variable's value when it is set and valid UTF-8 text.
std::optional<std::string> env_text(std::string_view name);

}  // namespace e_tarvo_driver::text
