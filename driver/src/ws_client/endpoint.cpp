// The cloud endpoint: the URL read into host, port, "Host" header and path,
// and the setting it comes from.
#include "ws_client/endpoint.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "http_text.hpp"
#include "text.hpp"

namespace e_tarvo_driver::ws_client {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

bool is_reg_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Accepts one to five decimal digits naming 1 to 65535. Leading zeros pass, so "0443" is 443,
// while "", "0" and "65536" are refused.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  std::uint32_t value = 0;
  bool digits_only = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') digits_only = false;
    // Non-digit characters still feed the sum, but digits_only is already false, so the result is
    // refused anyway.
    value = value * 10 + std::uint32_t(c - '0');
  }
  if (!digits_only || value == 0 || value > 65535)
    return std::unexpected(fmt::format("port « {} » invalide", text));
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<Endpoint, std::string> parse_endpoint(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return std::unexpected(fmt::format("« {} » n'est pas une URL wss://", url));
  std::string_view scheme = url.substr(0, scheme_end);
  if (!http_text::ascii_iequals(scheme, "wss"))
    return std::unexpected(fmt::format("schéma « {} » non pris en charge (wss attendu)", scheme));

  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view path = rest.substr(authority.size());
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected("identifiants dans l'URL non admis");

  Endpoint endpoint;
  std::string_view port_text;
  bool has_port = false;
  bool ipv6 = false;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(fmt::format("adresse IPv6 « {} » non fermée", authority));
    std::string_view literal = authority.substr(1, close - 1);
    error_code ec;
    asio::ip::make_address_v6(std::string(literal), ec);
    // An address carrying a zone index ("fe80::1%1") is refused even if the address parser accepts
    // it.
    if (ec || literal.find('%') != std::string_view::npos)
      return std::unexpected(fmt::format("adresse IPv6 « {} » invalide", literal));
    // Stored without brackets for resolution and the certificate check; the brackets return only
    // in host_header.
    endpoint.host = std::string(literal);
    ipv6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':'))
        return std::unexpected(fmt::format("hôte « {} » invalide", authority));
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // Without brackets, the first colon splits host from port. An unbracketed "::1" therefore
    // yields an empty host and is refused.
    auto colon = authority.find(':');
    endpoint.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (endpoint.host.empty()) return std::unexpected("hôte manquant");
    // Only letters, digits and "-._~" are allowed, so percent-escapes and non-ASCII names are
    // refused.
    for (char c : endpoint.host)
      if (!is_reg_name_char(c))
        return std::unexpected(fmt::format("hôte « {} » invalide", endpoint.host));
  }
  // "h:" gives an empty port text, which parse_port refuses.
  if (has_port) {
    auto port = parse_port(port_text);
    if (!port) return std::unexpected(port.error());
    endpoint.port = *port;
  }

  // The path must match exactly, so an empty path or a trailing slash is refused, and any query or
  // fragment gets its own reason.
  if (path != ENDPOINT_PATH) {
    if (path.find_first_of("?#") != std::string_view::npos)
      return std::unexpected("requête ou fragment dans l'URL non admis");
    return std::unexpected(fmt::format("chemin « {} » ({} attendu)", path, ENDPOINT_PATH));
  }
  endpoint.target = std::string(ENDPOINT_PATH);
  endpoint.host_header = ipv6 ? fmt::format("[{}]", endpoint.host) : endpoint.host;
  if (endpoint.port != 443) endpoint.host_header += fmt::format(":{}", endpoint.port);
  return endpoint;
}

std::string cloud_ws_url() {
  // An unset, empty or non-UTF-8 DRIVER_WSS_URL falls back to the built-in URL. The value is
  // returned unchecked, and parse_endpoint judges it later.
  if (auto url = text::env_text("DRIVER_WSS_URL"); url && !url->empty()) return *url;
  return E_TARVO_CLOUD_URL;
}

}  // namespace e_tarvo_driver::ws_client
