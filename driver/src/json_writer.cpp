// Compact JSON output with invalid UTF-8 replaced instead of refused.
#include "json_writer.hpp"

#include <fmt/format.h>

namespace e_tarvo_driver {

std::string to_compact_json(const nlohmann::json& value) {
  // An indent of -1 writes no white space. ensure_ascii false leaves non-ASCII bytes as UTF-8. The
  // replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace e_tarvo_driver
