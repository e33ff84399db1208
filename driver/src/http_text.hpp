// HTTP text rules shared by the local server and the cloud client: names
// compared without regard to ASCII case, and the bytes a header value holds.
#pragma once

#include <string_view>

namespace e_tarvo_driver::http_text {

// Equal but for the case of ASCII letters (header names, URL schemes).
bool ascii_iequals(std::string_view a, std::string_view b);

// A byte that may stand in a header value: tab, visible ASCII, and 0x80 up.
bool is_header_value_byte(unsigned char byte);

// Every byte of `value` may stand in a header value.
bool valid_header_value(std::string_view value);

}  // namespace e_tarvo_driver::http_text
