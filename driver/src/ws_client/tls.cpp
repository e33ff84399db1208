// TLS under the cloud WebSocket: the client context, its trusted roots (the
// built-in set, parsed once per process) and the checked handshake.
#include "ws_client/tls.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "text.hpp"

namespace e_tarvo_driver::ws_client {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

using Context = std::shared_ptr<ssl::context>;

std::expected<void, std::string> add_roots(ssl::context& context, std::string_view pem,
                                           std::string_view what) {
  error_code ec;
  context.add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  if (ec) return std::unexpected(fmt::format("{} illisibles : {}", what, ec.message()));
  return {};
}

std::expected<Context, std::string> new_context() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1,
                       ec);
  if (ec) return std::unexpected(ec.message());
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(ec.message());
  // A connection keeps the certificate checked in its first handshake: a
  // service that asks for a renegotiation fails the connection.
  SSL_CTX_set_options(context->native_handle(), SSL_OP_NO_RENEGOTIATION);
  return context;
}

// The built-in roots and, in test builds, the one authority named by
// E_TARVO_TEST_EXTRA_CA (a path; empty: none).
std::expected<Context, std::string> builtin_context(const std::string& extra_ca_path) {
  auto context = new_context();
  if (!context) return context;
  if (auto added = add_roots(**context, BUILTIN_ROOT_CERTIFICATES, "certificats racine intégrés");
      !added)
    return std::unexpected(added.error());
  if (extra_ca_path.empty()) return context;
  std::ifstream in(extra_ca_path, std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  if (!in)
    return std::unexpected(fmt::format("E_TARVO_TEST_EXTRA_CA « {} » illisible", extra_ca_path));
  if (auto added = add_roots(**context, pem.str(), "E_TARVO_TEST_EXTRA_CA"); !added)
    return std::unexpected(added.error());
  return context;
}

std::string extra_ca_path() {
#ifdef E_TARVO_TEST_HOOKS
  // Test builds: one more authority, for end-to-end runs against a local server.
  if (auto path = text::env_text("E_TARVO_TEST_EXTRA_CA")) return *path;
#endif
  return {};
}

}  // namespace

std::expected<Context, std::string> client_tls_context(
    const std::optional<std::string>& trusted_roots_pem) {
  if (trusted_roots_pem) {
    auto context = new_context();
    if (!context) return context;
    if (auto added = add_roots(**context, *trusted_roots_pem, "certificats de confiance"); !added)
      return std::unexpected(added.error());
    return context;
  }
  // Parsing the built-in roots takes a megabyte of small allocations: once
  // per process (per extra authority in test builds), not per connection.
  static std::mutex mutex;
  static std::map<std::string, Context> built;
  const std::string extra = extra_ca_path();
  std::lock_guard lock(mutex);
  if (auto found = built.find(extra); found != built.end()) return found->second;
  auto context = builtin_context(extra);
  if (context) built.emplace(extra, *context);
  return context;
}

asio::awaitable<std::expected<void, std::string>> tls_handshake(TlsStream& tls,
                                                                const std::string& host) {
  error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  if (not_an_address && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
    co_return std::unexpected("nom d'hôte TLS (SNI) refusé");

  // The check stays on the stream after this handshake: what it writes lives
  // as long as the check does.
  auto host_mismatch = std::make_shared<bool>(false);
  tls.set_verify_callback([check = ssl::host_name_verification(host), host_mismatch](
                              bool preverified, ssl::verify_context& context) {
    bool ok = check(preverified, context);
    if (preverified && !ok) *host_mismatch = true;
    return ok;
  });
  error_code ec;
  co_await tls.async_handshake(ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return std::expected<void, std::string>{};
  std::string reason = ec.message();
  if (*host_mismatch) {
    reason += fmt::format(" — le certificat ne correspond pas à {}", host);
  } else if (long verify = SSL_get_verify_result(tls.native_handle()); verify != X509_V_OK) {
    reason += fmt::format(" — {}", X509_verify_cert_error_string(verify));
  }
  co_return std::unexpected(reason);
}

}  // namespace e_tarvo_driver::ws_client
