// The one way the driver writes JSON text: compact, standard escapes, and
// never failing (bytes that are not valid UTF-8 come out as U+FFFD).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace e_tarvo_driver {

// Generic maps: members in ascending byte order of their keys.
std::string to_compact_json(const nlohmann::json& value);
// Objects whose members keep the order in which they were added.
std::string to_compact_json(const nlohmann::ordered_json& value);

// Appends `text` as a JSON string with the standard escapes (\" \\ \b \f \n
// \r \t, other control characters as \u00xx); other bytes unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace e_tarvo_driver
