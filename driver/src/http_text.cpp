// HTTP text rules shared by the local server and the cloud client.
#include "http_text.hpp"

#include <algorithm>

namespace e_tarvo_driver::http_text {

namespace {

// Only the 26 ASCII capitals are folded. Every other byte, including bytes of 0x80 and up, is
// compared as it is.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

}  // namespace

// The sizes are compared first, so std::equal never reads past the end of `b`. For example,
// "Content-Type" equals "content-type", but "é" never equals "É".
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_header_value_byte(unsigned char byte) {
  // Rejects every other control byte, 0x00–0x1F except tab, and also 0x7F.
  return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E) || byte >= 0x80;
}

bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return is_header_value_byte(static_cast<unsigned char>(c)); });
}

}  // namespace e_tarvo_driver::http_text
