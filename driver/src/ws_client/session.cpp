// One connection to the cloud service: the upgrade request, connecting
// within the deadline, then the loop that sends the application PING and
// hands every text message to the message handler, until the connection ends.
#include <memory>
#include <random>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include "ws_client/mod.hpp"
#include "ws_client/stream.hpp"

namespace e_tarvo_driver::ws_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Failure texts of a connection, each followed by the reason.
constexpr std::string_view INVALID_URL = "URL invalide : ";
constexpr std::string_view INVALID_KEY = "API key invalide : ";
constexpr std::string_view CONNECT_FAILED = "Erreur connexion WebSocket : ";
constexpr std::string_view READ_FAILED = "Erreur lecture WebSocket : ";
constexpr std::string_view PING_FAILED = "Erreur envoi PING : ";
constexpr std::string_view REPLY_FAILED = "Erreur envoi réponse : ";
constexpr std::string_view PONG_FAILED = "Erreur envoi Pong : ";

// A close from the service is answered by the stream itself, which then
// waits for the service to end the connection: that wait is bounded so that
// a service keeping the socket open cannot hold the cloud task.
constexpr std::chrono::seconds CLOSE_TEARDOWN_LIMIT{5};

constexpr std::string_view BILL_RESULT_PREFIX = R"({"type":"BILL_RESULT")";

Outcome failure(std::string_view prefix, std::string_view reason) {
  return std::unexpected(fmt::format("{}{}", prefix, reason));
}

std::string describe_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// ------------------------------------------------------------- connecting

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
    const Endpoint& endpoint, Clock::time_point deadline, std::string_view deadline_text) {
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

// The upgrade request as the service expects it: the "Connection" token as
// "Upgrade", no user agent, the key when there is one.
void decorate_upgrade(WsStream& ws, const std::string& authorization) {
  ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    req.set(beast::http::field::connection, "Upgrade");
    if (!authorization.empty()) req.set("authorization", authorization);
  }));
}

asio::awaitable<std::expected<void, std::string>> upgrade(WsStream& ws, const Endpoint& endpoint,
                                                          std::string_view api_key) {
  error_code ec;
  websocket::response_type answer;
  co_await ws.async_handshake(answer, endpoint.host_header, endpoint.target,
                              asio::redirect_error(asio::use_awaitable, ec));
  // The status line's reason comes from the service: it may echo the key.
  if (ec == websocket::error::upgrade_declined)
    co_return std::unexpected(fmt::format("{} (HTTP {} {})", ec.message(), answer.result_int(),
                                          hide_key(answer.reason(), api_key)));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// TCP connection, TLS handshake and upgrade; the caller bounds them in time.
asio::awaitable<std::expected<void, std::string>> open_stream(
    WsStream& ws, const tcp::resolver::results_type& addresses, const Endpoint& endpoint,
    const std::string& authorization, std::string_view api_key) {
  try {
    error_code ec;
    auto& socket = beast::get_lowest_layer(ws);
    co_await asio::async_connect(socket, addresses, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    socket.set_option(asio::socket_base::keep_alive(true), ec);

    if (auto secured = co_await tls_handshake(ws.next_layer().next_layer(), endpoint.host);
        !secured)
      co_return secured;

    decorate_upgrade(ws, authorization);
    if (auto upgraded = co_await upgrade(ws, endpoint, api_key); !upgraded) co_return upgraded;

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
asio::awaitable<void> close_at(WsStream& ws, Clock::time_point deadline, bool& expired) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  expired = true;
  beast::get_lowest_layer(ws).close(ec);
}

// An upgraded connection: its TLS context (shared) outlives its stream.
struct OpenStream {
  OpenStream(const asio::any_io_executor& executor, std::shared_ptr<asio::ssl::context> context)
      : tls(std::move(context)), ws(executor, *tls) {}
  std::shared_ptr<asio::ssl::context> tls;
  WsStream ws;
};

// --------------------------------------------------------------- connected

enum class Event { PingDue, ItemReady };

// Both a PING and an item ready: either may go first, neither starves.
bool ping_goes_first() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(generator);
}

// The connected loop's state: the stream, the one read that may be pending
// (its completion wakes the loop) and the PING grid.
class Session {
 public:
  Session(WsStream& ws, std::chrono::milliseconds ping_interval, const std::string& api_key,
          const MessageHandler& handler, const asio::any_io_executor& executor)
      : ws_(ws),
        api_key_(api_key),
        handler_(handler),
        period_(std::max(ping_interval, std::chrono::milliseconds(1))),
        next_ping_(Clock::now() + period_),
        wake_(executor) {
    ws_.read_message_max(0);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      last_control_ = kind;
      if (kind == websocket::frame_type::close) close_received_ = true;
    });
  }

  // Serves the connection to its end.
  asio::awaitable<Outcome> run() {
    for (;;) {
      std::optional<Outcome> ended;
      if (co_await next_event() == Event::PingDue)
        ended = co_await send_ping();
      else
        ended = co_await take_item();
      if (ended) co_return co_await finish(std::move(*ended));
    }
  }

 private:
  // Waits for the first of the next PING and the next incoming item.
  asio::awaitable<Event> next_event() {
    for (;;) {
      if (!reading_ && !item_) start_read();
      const bool ping_due = Clock::now() >= next_ping_;
      if (ping_due && item_) co_return ping_goes_first() ? Event::PingDue : Event::ItemReady;
      if (ping_due) co_return Event::PingDue;
      if (item_) co_return Event::ItemReady;
      error_code ignored;
      wake_.expires_at(next_ping_);
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  void start_read() {
    reading_ = true;
    ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
      reading_ = false;
      item_ = ec;
      wake_.cancel();
    });
  }

  // PINGs that fell due meanwhile go out one per turn, on the same grid.
  asio::awaitable<std::optional<Outcome>> send_ping() {
    next_ping_ += period_;
    if (auto ec = co_await send_text(PING_MESSAGE)) co_return failure(PING_FAILED, ec.message());
    co_return std::nullopt;
  }

  // Deals with the item read: the end of the connection, or nothing more
  // than a handled message.
  asio::awaitable<std::optional<Outcome>> take_item() {
    const error_code ec = *item_;
    item_.reset();
    if (ec) co_return end_of_reading(ec);
    const bool is_text = ws_.got_text();
    std::string message = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (!is_text) co_return std::nullopt;
    co_return co_await answer(std::move(message));
  }

  // A close frame, or the end of the stream (with or without the TLS
  // close_notify): a clean end. A pong the stream failed to write inside the
  // read, and any other read error: a failure.
  Outcome end_of_reading(error_code ec) const {
    if (close_received_ || ec == websocket::error::closed || ec == asio::error::eof ||
        ec == asio::ssl::error::stream_truncated)
      return {};
    if (ws_.next_layer().write_failed() && last_control_ == websocket::frame_type::ping)
      return failure(PONG_FAILED, ec.message());
    return failure(READ_FAILED, ec.message());
  }

  asio::awaitable<std::optional<Outcome>> answer(std::string message) {
    std::optional<std::string> reply;
    try {
      reply = co_await handler_(std::move(message));
    } catch (const std::exception& e) {
      log_error(target::WS_CLIENT, "[wss] Erreur de traitement du message : {}",
                hide_key(e.what(), api_key_));
    }
    if (!reply) co_return std::nullopt;
    if (auto ec = co_await send_text(*reply)) {
      // The reply is the driver's own text: masking the key in it would
      // garble the only record of a certified bill.
      if (reply->starts_with(BILL_RESULT_PREFIX))
        log_error(target::WS_CLIENT, "[wss] Réponse non envoyée : {}", *reply);
      co_return failure(REPLY_FAILED, ec.message());
    }
    co_return std::nullopt;
  }

  asio::awaitable<error_code> send_text(std::string_view text) {
    error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text.data(), text.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  // Every way out closes the socket and waits for the pending read to end.
  asio::awaitable<Outcome> finish(Outcome outcome) {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    while (reading_) {
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return outcome;
  }

  WsStream& ws_;
  const std::string& api_key_;
  const MessageHandler& handler_;
  const std::chrono::milliseconds period_;
  Clock::time_point next_ping_;
  asio::steady_timer wake_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  std::optional<error_code> item_;
  bool close_received_ = false;
  std::optional<websocket::frame_type> last_control_;
};

// ------------------------------------------------------------- connection

struct Connection {
  std::string url;
  std::string api_key;
  MessageHandler handler;
  ConnectOptions options;

  asio::awaitable<Outcome> run() {
    auto endpoint = parse_endpoint(url);
    if (!endpoint) co_return failure(INVALID_URL, endpoint.error());
    auto authorization = authorization_value(api_key);
    if (!authorization) co_return failure(INVALID_KEY, authorization.error());

    log_info(target::WS_CLIENT, "[wss] Connexion à {}…", url);
    auto stream = co_await connect(*endpoint, *authorization);
    if (!stream) co_return failure(CONNECT_FAILED, stream.error());

    log_info(target::WS_CLIENT, "[wss] Connecté au SaaS ✓");
    Session session((*stream)->ws, options.ping_interval, api_key, handler,
                    co_await asio::this_coro::executor);
    co_return co_await session.run();
  }

  // Name resolution, TCP, TLS and upgrade, all within the connect deadline.
  asio::awaitable<std::expected<std::unique_ptr<OpenStream>, std::string>> connect(
      const Endpoint& endpoint, const std::string& authorization) {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = Clock::now() + options.connect_deadline;
    const std::string deadline_text = fmt::format("délai de connexion de {} dépassé",
                                                  describe_duration(options.connect_deadline));

    auto context = client_tls_context(options.trusted_roots_pem);
    if (!context) co_return std::unexpected(context.error());
    auto addresses = co_await resolve_before(endpoint, deadline, deadline_text);
    if (!addresses) co_return std::unexpected(addresses.error());

    auto stream = std::make_unique<OpenStream>(co_await asio::this_coro::executor, *context);
    bool expired = false;
    auto opened = co_await (open_stream(stream->ws, *addresses, endpoint, authorization, api_key) ||
                            close_at(stream->ws, deadline, expired));
    if (expired) co_return std::unexpected(deadline_text);
    if (auto* result = std::get_if<0>(&opened); result && !*result)
      co_return std::unexpected(result->error());
    co_return stream;
  }
};

asio::awaitable<Outcome> run_connection(std::shared_ptr<Connection> connection) {
  try {
    co_return co_await connection->run();
  } catch (const std::exception& e) {
    co_return failure(CONNECT_FAILED, hide_key(e.what(), connection->api_key));
  }
}

}  // namespace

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

}  // namespace e_tarvo_driver::ws_client
