// The API key in the upgrade request and out of every text the driver shows.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace e_tarvo_driver::ws_client {

// "Bearer {key}" for the authorization header; empty for an empty key. The
// reason of a refusal, without the key, when the value holds a byte below
// 0x20 other than tab, or 0x7F.
std::expected<std::string, std::string> authorization_value(std::string_view api_key);

// Checks that a header value holds no byte below 0x20 other than tab and no
// 0x7F; the reason of a refusal otherwise, without the value.
std::expected<void, std::string> check_authorization_value(std::string_view value);

// `text` with every occurrence of the key replaced by "***". Only texts that
// come from the service, or that a library builds from what it was given,
// can hold the key: those go through here; the endpoint, the driver's own
// reasons and the libraries' fixed error texts are shown as they are.
std::string hide_key(std::string_view text, std::string_view api_key);

}  // namespace e_tarvo_driver::ws_client
