// TLS under the cloud WebSocket: the client context with its trusted roots,
// and the handshake that checks the service's certificate and host name.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

namespace e_tarvo_driver::ws_client {

// The built-in trusted roots, generated at configure time.
extern const std::string_view BUILTIN_ROOT_CERTIFICATES;

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The client context. Without `trusted_roots_pem`: the built-in roots (never
// the system's store), built once per process and shared by every
// connection. With it: a context of its own trusting only those authorities.
// Either refuses a renegotiation.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> client_tls_context(
    const std::optional<std::string>& trusted_roots_pem);

// The TLS handshake as a client of `host`: SNI for a name, the certificate
// chained to the context's roots and matching the host; the reason of a
// failure otherwise.
boost::asio::awaitable<std::expected<void, std::string>> tls_handshake(TlsStream& tls,
                                                                       const std::string& host);

}  // namespace e_tarvo_driver::ws_client
