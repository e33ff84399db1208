// The API key: the authorization header value built from it, and the key
// hidden in texts that might echo it.
#include "ws_client/api_key.hpp"

#include <fmt/format.h>

#include "http_text.hpp"

namespace e_tarvo_driver::ws_client {

namespace {

constexpr std::string_view HIDDEN_KEY = "***";

}  // namespace

std::expected<void, std::string> check_authorization_value(std::string_view value) {
  for (unsigned char c : value)
    if (!http_text::is_header_value_byte(c))
      return std::unexpected(fmt::format(
          "caractère de contrôle 0x{:02X} dans la valeur de l'en-tête authorization", c));
  return {};
}

std::expected<std::string, std::string> authorization_value(std::string_view api_key) {
  if (api_key.empty()) return std::string();
  std::string value = fmt::format("Bearer {}", api_key);
  if (auto valid = check_authorization_value(value); !valid) return std::unexpected(valid.error());
  return value;
}

std::string hide_key(std::string_view text, std::string_view api_key) {
  std::string shown(text);
  if (api_key.empty()) return shown;
  for (std::size_t at = shown.find(api_key); at != std::string::npos;
       at = shown.find(api_key, at + HIDDEN_KEY.size()))
    shown.replace(at, api_key.size(), HIDDEN_KEY);
  return shown;
}

}  // namespace e_tarvo_driver::ws_client
