// Compact JSON output with invalid UTF-8 replaced instead of refused.
#include "json_writer.hpp"

namespace e_tarvo_driver {

std::string to_compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace e_tarvo_driver
