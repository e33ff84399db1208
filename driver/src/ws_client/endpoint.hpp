// The cloud endpoint: where it is configured and the parts of its URL that a
// connection uses.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace e_tarvo_driver::ws_client {

// The path of the cloud endpoint.
inline constexpr std::string_view ENDPOINT_PATH = "/api/qpa-ws";

// The parts of the endpoint URL a connection uses.
struct Endpoint {
  std::string host;  // for name resolution and the certificate check: no brackets
  std::uint16_t port = 443;
  std::string host_header;  // as sent in "Host": brackets for IPv6, ":port" unless 443
  std::string target;       // the request path
};

// wss://host[:port]/api/qpa-ws; the reason of a refusal otherwise.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view url);

// The endpoint of the cloud service: DRIVER_WSS_URL when set and not empty,
// else the built-in one. Read after config() has loaded the ".env" files.
std::string cloud_ws_url();

}  // namespace e_tarvo_driver::ws_client
