// The cloud connection: endpoint and key checks, the TLS WebSocket connection
// with its deadline, the read loop with the application PING, and the task
// that reconnects according to the reconnection policy.
#include "ws_client/mod.hpp"

#include <atomic>
#include <cstddef>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>
#include <utility>
#include <variant>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/associator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "config.hpp"
#include "text.hpp"

namespace e_tarvo_driver::ws_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::chrono::seconds CLOSE_TEARDOWN_LIMIT{5};

// Completion handler of one write of the TLS layer that notes a failure, so
// that a failed automatic pong can be told from a failed read.
template <class Handler>
struct NoteWriteFailure {
  Handler handler;
  bool* failed;

  void operator()(error_code ec, std::size_t bytes) {
    if (ec) *failed = true;
    std::move(handler)(ec, bytes);
  }
};

}  // namespace
}  // namespace e_tarvo_driver::ws_client

// The wrapped handler keeps the executor, allocator and cancellation slot of
// the handler it wraps.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, e_tarvo_driver::ws_client::NoteWriteFailure<Handler>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const e_tarvo_driver::ws_client::NoteWriteFailure<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const e_tarvo_driver::ws_client::NoteWriteFailure<Handler>& h,
                  const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

namespace e_tarvo_driver::ws_client {
namespace {

// The TLS layer under the WebSocket, remembering whether any write failed.
template <class Next>
class WriteWatchedStream {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit WriteWatchedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  bool write_failed() const noexcept { return write_failed_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          next_.async_write_some(b, NoteWriteFailure<std::decay_t<decltype(handler)>>{
                                        std::move(handler), &write_failed_});
        },
        token, buffers);
  }

 private:
  Next next_;
  bool write_failed_ = false;
};

// Closing the WebSocket tears the TLS layer down as usual, except that a
// service that drops TCP without its close_notify has ended the stream just
// as surely: the WebSocket layer then reports why it was closing (a close
// from the service, or its own failure of the connection) instead of the
// truncation.
template <class Next, class TeardownHandler>
void async_teardown(beast::role_type role, WriteWatchedStream<Next>& stream,
                    TeardownHandler&& handler) {
  asio::async_compose<TeardownHandler, void(error_code)>(
      [&stream, role, started = false](auto& self, error_code ec = {}) mutable {
        if (!started) {
          started = true;
          using beast::async_teardown;
          async_teardown(role, stream.next_layer(), std::move(self));
          return;
        }
        if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
        self.complete(ec);
      },
      handler, stream);
}

template <class Next>
void teardown(beast::role_type role, WriteWatchedStream<Next>& stream, error_code& ec) {
  using beast::teardown;
  teardown(role, stream.next_layer(), ec);
  if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
}

using TlsStream = ssl::stream<tcp::socket>;
using WsStream = websocket::stream<WriteWatchedStream<TlsStream>>;

constexpr std::string_view BILL_RESULT_PREFIX = R"({"type":"BILL_RESULT")";
constexpr std::string_view SECRET_MASK = "***";

// The key never shows in a log line or a failure text. Only texts that come
// from the service, or that a library builds from what it was given, can
// hold it: those pass through here; the endpoint, our own reasons and the
// library's fixed error texts are shown as they are.
std::string hide_key(std::string_view text, std::string_view key) {
  std::string shown(text);
  if (key.empty()) return shown;
  for (std::size_t at = shown.find(key); at != std::string::npos;
       at = shown.find(key, at + SECRET_MASK.size()))
    shown.replace(at, key.size(), SECRET_MASK);
  return shown;
}

std::string describe_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

bool is_reg_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  std::uint32_t value = 0;
  bool digits_only = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') digits_only = false;
    value = value * 10 + std::uint32_t(c - '0');
  }
  if (!digits_only || value == 0 || value > 65535)
    return std::unexpected(fmt::format("port « {} » invalide", text));
  return static_cast<std::uint16_t>(value);
}

// The trusted roots of one connection: the given set or the built-in one,
// never the system's store.
std::expected<void, std::string> add_roots(ssl::context& context, std::string_view pem,
                                           std::string_view what) {
  error_code ec;
  context.add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  if (ec) return std::unexpected(fmt::format("{} illisibles : {}", what, ec.message()));
  return {};
}

std::expected<void, std::string> configure_tls(ssl::context& context,
                                               const ConnectOptions& options) {
  error_code ec;
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1,
                      ec);
  if (ec) return std::unexpected(ec.message());
  context.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(ec.message());
  if (options.trusted_roots_pem)
    return add_roots(context, *options.trusted_roots_pem, "certificats de confiance");
  if (auto added = add_roots(context, BUILTIN_ROOT_CERTIFICATES, "certificats racine intégrés");
      !added)
    return added;
#ifdef E_TARVO_TEST_HOOKS
  // Test builds: one more authority, for end-to-end runs against a local server.
  if (auto path = text::env_text("E_TARVO_TEST_EXTRA_CA"); path && !path->empty()) {
    std::ifstream in(*path, std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    if (!in) return std::unexpected(fmt::format("E_TARVO_TEST_EXTRA_CA « {} » illisible", *path));
    return add_roots(context, pem.str(), "E_TARVO_TEST_EXTRA_CA");
  }
#endif
  return {};
}

// Name resolution bounded by the deadline: an answer that comes too late is
// dropped by the operation itself.
struct PendingResolve {
  explicit PendingResolve(const asio::any_io_executor& executor)
      : resolver(executor), answered(executor) {}
  tcp::resolver resolver;
  asio::steady_timer answered;
  std::optional<std::pair<error_code, tcp::resolver::results_type>> answer;
};

asio::awaitable<std::expected<tcp::resolver::results_type, std::string>> resolve_before(
    const Endpoint& endpoint, std::chrono::steady_clock::time_point deadline,
    std::string_view deadline_text) {
  auto pending = std::make_shared<PendingResolve>(co_await asio::this_coro::executor);
  pending->resolver.async_resolve(endpoint.host, std::to_string(endpoint.port),
                                  [pending](error_code ec, tcp::resolver::results_type results) {
                                    pending->answer.emplace(ec, std::move(results));
                                    pending->answered.cancel();
                                  });
  pending->answered.expires_at(deadline);
  error_code ignored;
  co_await pending->answered.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (!pending->answer) {
    pending->resolver.cancel();
    co_return std::unexpected(std::string(deadline_text));
  }
  auto [ec, results] = std::move(*pending->answer);
  if (ec)
    co_return std::unexpected(fmt::format("résolution de {} : {}", endpoint.host, ec.message()));
  co_return results;
}

// What the control frames and the TLS check told during the connection.
struct ConnectionNotes {
  bool host_mismatch = false;
  bool close_received = false;
  std::optional<websocket::frame_type> last_control;
};

// TCP connection, TLS handshake and upgrade; the caller bounds it in time.
asio::awaitable<std::expected<void, std::string>> open_stream(
    WsStream& ws, const tcp::resolver::results_type& addresses, const Endpoint& endpoint,
    const std::string& authorization, std::string_view api_key, ConnectionNotes& notes) {
  try {
    error_code ec;
    auto& socket = beast::get_lowest_layer(ws);
    co_await asio::async_connect(socket, addresses, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    socket.set_option(asio::socket_base::keep_alive(true), ec);

    TlsStream& tls = ws.next_layer().next_layer();
    error_code not_an_address;
    asio::ip::make_address(endpoint.host, not_an_address);
    if (not_an_address && !SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str()))
      co_return std::unexpected("nom d'hôte TLS (SNI) refusé");
    tls.set_verify_callback([check = ssl::host_name_verification(endpoint.host), &notes](
                                bool preverified, ssl::verify_context& context) {
      bool ok = check(preverified, context);
      if (preverified && !ok) notes.host_mismatch = true;
      return ok;
    });
    co_await tls.async_handshake(ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::string reason = ec.message();
      if (notes.host_mismatch) {
        reason += fmt::format(" — le certificat ne correspond pas à {}", endpoint.host);
      } else if (long verify = SSL_get_verify_result(tls.native_handle()); verify != X509_V_OK) {
        reason += fmt::format(" — {}", X509_verify_cert_error_string(verify));
      }
      co_return std::unexpected(reason);
    }

    ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      req.set(beast::http::field::connection, "Upgrade");
      if (!authorization.empty()) req.set("authorization", authorization);
    }));
    websocket::response_type answer;
    co_await ws.async_handshake(answer, endpoint.host_header, endpoint.target,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::upgrade_declined)
      co_return std::unexpected(fmt::format("{} (HTTP {} {})", ec.message(), answer.result_int(),
                                            hide_key(answer.reason(), api_key)));
    if (ec) co_return std::unexpected(ec.message());
    // A close from the service is answered by the stream itself, which then
    // waits for the service to end the connection: bound that wait so a
    // service that keeps the socket open cannot hold the cloud task.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = CLOSE_TEARDOWN_LIMIT;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    co_return std::expected<void, std::string>{};
  } catch (const std::exception& e) {
    co_return std::unexpected(hide_key(e.what(), api_key));
  }
}

// Ends the connection attempt when the deadline passes: the pending step
// fails once its socket is closed.
asio::awaitable<void> close_at(WsStream& ws, std::chrono::steady_clock::time_point deadline,
                               bool& expired) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  expired = true;
  beast::get_lowest_layer(ws).close(ec);
}

// The one read that may be pending; its completion wakes the loop.
struct PendingRead {
  bool pending = false;
  std::optional<error_code> result;
  beast::flat_buffer buffer;
};

void start_read(WsStream& ws, PendingRead& read, asio::steady_timer& wake) {
  read.pending = true;
  ws.async_read(read.buffer, [&read, &wake](error_code ec, std::size_t) {
    read.pending = false;
    read.result = ec;
    wake.cancel();
  });
}

// Both a PING and an item ready: either may go first, neither starves.
bool ping_goes_first() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(generator);
}

asio::awaitable<error_code> send_text(WsStream& ws, std::string_view text) {
  error_code ec;
  ws.text(true);
  co_await ws.async_write(asio::buffer(text.data(), text.size()),
                          asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

struct Connection {
  std::string url;
  std::string api_key;
  MessageHandler handler;
  ConnectOptions options;

  Outcome fail(std::string_view prefix, std::string_view reason) const {
    return std::unexpected(fmt::format("{}{}", prefix, reason));
  }

  asio::awaitable<Outcome> run();
  asio::awaitable<Outcome> serve(WsStream& ws, ConnectionNotes& notes);
};

asio::awaitable<Outcome> Connection::run() {
  using namespace asio::experimental::awaitable_operators;

  auto endpoint = parse_endpoint(url);
  if (!endpoint) co_return fail("URL invalide : ", endpoint.error());
  std::string authorization;
  if (!api_key.empty()) {
    authorization = "Bearer " + api_key;
    if (auto valid = check_authorization_value(authorization); !valid)
      co_return fail("API key invalide : ", valid.error());
  }

  log_info(target::WS_CLIENT, "[wss] Connexion à {}…", url);
  constexpr std::string_view CONNECT_FAILURE = "Erreur connexion WebSocket : ";
  const auto deadline = std::chrono::steady_clock::now() + options.connect_deadline;
  const std::string deadline_text =
      fmt::format("délai de connexion de {} dépassé", describe_duration(options.connect_deadline));

  ssl::context context(ssl::context::tls_client);
  if (auto configured = configure_tls(context, options); !configured)
    co_return fail(CONNECT_FAILURE, configured.error());

  auto addresses = co_await resolve_before(*endpoint, deadline, deadline_text);
  if (!addresses) co_return fail(CONNECT_FAILURE, addresses.error());

  auto executor = co_await asio::this_coro::executor;
  WsStream ws(executor, context);
  ConnectionNotes notes;
  bool expired = false;
  auto opened = co_await (open_stream(ws, *addresses, *endpoint, authorization, api_key, notes) ||
                          close_at(ws, deadline, expired));
  if (expired) co_return fail(CONNECT_FAILURE, deadline_text);
  if (auto* result = std::get_if<0>(&opened); result && !*result)
    co_return fail(CONNECT_FAILURE, result->error());

  log_info(target::WS_CLIENT, "[wss] Connecté au SaaS ✓");
  co_return co_await serve(ws, notes);
}

asio::awaitable<Outcome> Connection::serve(WsStream& ws, ConnectionNotes& notes) {
  ws.read_message_max(0);
  ws.control_callback([&notes](websocket::frame_type kind, beast::string_view) {
    notes.last_control = kind;
    if (kind == websocket::frame_type::close) notes.close_received = true;
  });

  const auto period = std::max(options.ping_interval, std::chrono::milliseconds(1));
  auto next_ping = std::chrono::steady_clock::now() + period;
  asio::steady_timer wake(co_await asio::this_coro::executor);
  PendingRead read;

  // Every way out closes the socket and waits for the pending read to end.
  auto finish = [&](Outcome outcome) -> asio::awaitable<Outcome> {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    while (read.pending) {
      wake.expires_at(std::chrono::steady_clock::time_point::max());
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return outcome;
  };

  for (;;) {
    if (!read.pending && !read.result) start_read(ws, read, wake);
    bool ping_due = std::chrono::steady_clock::now() >= next_ping;
    bool item_ready = read.result.has_value();
    if (ping_due && item_ready) (ping_goes_first() ? item_ready : ping_due) = false;

    if (ping_due) {
      next_ping += period;
      if (auto ec = co_await send_text(ws, PING_MESSAGE))
        co_return co_await finish(fail("Erreur envoi PING : ", ec.message()));
      continue;
    }

    if (item_ready) {
      error_code ec = *read.result;
      read.result.reset();
      if (ec) {
        // A close frame, or the end of the stream (with or without the TLS
        // close_notify): a clean end.
        if (notes.close_received || ec == websocket::error::closed || ec == asio::error::eof ||
            ec == ssl::error::stream_truncated)
          co_return co_await finish({});
        if (ws.next_layer().write_failed() && notes.last_control == websocket::frame_type::ping)
          co_return co_await finish(fail("Erreur envoi Pong : ", ec.message()));
        co_return co_await finish(fail("Erreur lecture WebSocket : ", ec.message()));
      }
      bool is_text = ws.got_text();
      std::string message = beast::buffers_to_string(read.buffer.data());
      read.buffer.consume(read.buffer.size());
      if (!is_text) continue;

      std::optional<std::string> reply;
      try {
        reply = co_await handler(std::move(message));
      } catch (const std::exception& e) {
        log_error(target::WS_CLIENT, "[wss] Erreur de traitement du message : {}",
                  hide_key(e.what(), api_key));
      }
      if (!reply) continue;
      if (auto send_ec = co_await send_text(ws, *reply)) {
        if (reply->starts_with(BILL_RESULT_PREFIX))
          log_error(target::WS_CLIENT, "[wss] Réponse non envoyée : {}", hide_key(*reply, api_key));
        co_return co_await finish(fail("Erreur envoi réponse : ", send_ec.message()));
      }
      continue;
    }

    error_code ignored;
    wake.expires_at(next_ping);
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<Outcome> run_connection(std::shared_ptr<Connection> connection) {
  try {
    co_return co_await connection->run();
  } catch (const std::exception& e) {
    co_return connection->fail("Erreur connexion WebSocket : ",
                               hide_key(e.what(), connection->api_key));
  }
}

asio::awaitable<void> default_sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

std::expected<Endpoint, std::string> parse_endpoint(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return std::unexpected(fmt::format("« {} » n'est pas une URL wss://", url));
  std::string_view scheme = url.substr(0, scheme_end);
  if (!iequals(scheme, "wss"))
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
    if (ec || literal.find('%') != std::string_view::npos)
      return std::unexpected(fmt::format("adresse IPv6 « {} » invalide", literal));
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
    auto colon = authority.find(':');
    endpoint.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (endpoint.host.empty()) return std::unexpected("hôte manquant");
    for (char c : endpoint.host)
      if (!is_reg_name_char(c))
        return std::unexpected(fmt::format("hôte « {} » invalide", endpoint.host));
  }
  if (has_port) {
    auto port = parse_port(port_text);
    if (!port) return std::unexpected(port.error());
    endpoint.port = *port;
  }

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

std::expected<void, std::string> check_authorization_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return std::unexpected(fmt::format(
          "caractère de contrôle 0x{:02X} dans la valeur de l'en-tête authorization", c));
  return {};
}

std::string cloud_ws_url() {
  if (auto url = text::env_text("DRIVER_WSS_URL"); url && !url->empty()) return *url;
  return E_TARVO_CLOUD_URL;
}

ReconnectPolicy::Step ReconnectPolicy::after(const Outcome& outcome) {
  if (outcome) {
    reconnect_attempt = 0;
    backoff_secs = 1;
    return {RECONNECT_DELAY, Level::Info, "[wss] Connexion fermée. Reconnexion dans 1s…"};
  }
  if (reconnect_attempt < std::numeric_limits<std::uint32_t>::max()) ++reconnect_attempt;
  if (reconnect_attempt <= RECONNECT_FAST_ATTEMPTS) {
    Step step{std::chrono::seconds(backoff_secs), Level::Warn,
              fmt::format("[wss] Connexion perdue : {}. Reconnexion dans {}s… (tentative {})",
                          outcome.error(), backoff_secs, reconnect_attempt)};
    backoff_secs *= 2;
    return step;
  }
  return {RECONNECT_SLOW_DELAY, Level::Warn,
          fmt::format("[wss] Serveur injoignable ({} tentatives) — nouvelle tentative dans 5 "
                      "min. Cause : {}",
                      reconnect_attempt, outcome.error())};
}

asio::awaitable<Outcome> connect_and_run(std::string url, std::string api_key,
                                         MessageHandler handler, ConnectOptions options) {
  // The connection's timers and stream completions never run at the same time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto connection = std::make_shared<Connection>();
  connection->url = std::move(url);
  connection->api_key = std::move(api_key);
  connection->handler = std::move(handler);
  connection->options = std::move(options);
  co_return co_await asio::co_spawn(strand, run_connection(std::move(connection)),
                                    asio::use_awaitable);
}

asio::awaitable<void> run_ws_client(std::string url, std::string api_key, MessageHandler handler,
                                    RunOptions options) {
  static std::atomic<bool> announced{false};
  if (!announced.exchange(true))
    log_info(target::WS_CLIENT, "[wss] Mode SaaS activé — connexion vers {}", url);
  if (!options.sleep) options.sleep = default_sleep;

  ReconnectPolicy policy;
  for (;;) {
    Outcome outcome;
    try {
      outcome = co_await connect_and_run(url, api_key, handler, options.connect);
    } catch (const std::exception& e) {
      outcome = std::unexpected(
          fmt::format("Erreur connexion WebSocket : {}", hide_key(e.what(), api_key)));
    }
    auto step = policy.after(outcome);
    log_event(step.level, target::WS_CLIENT, "{}", step.log_line);
    co_await options.sleep(
        std::chrono::milliseconds(step.wait.count() * options.policy_second.count()));
  }
}

asio::awaitable<void> run_ws_client(MessageHandler handler) {
  std::string api_key = config().api_key;
  co_await run_ws_client(cloud_ws_url(), std::move(api_key), std::move(handler));
}

}  // namespace e_tarvo_driver::ws_client
