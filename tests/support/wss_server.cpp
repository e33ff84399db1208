// The local WSS server of the tests: one thread serving TLS WebSocket
// connections on 127.0.0.1, with certificates from the openssl command line.
#include "wss_server.hpp"

#include "ws_client/mod.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <stdexcept>

#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace e_tarvo_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char* OPENSSL_CONFIG = R"([req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[localhost_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
authorityKeyIdentifier = keyid
[wrong_host_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example
authorityKeyIdentifier = keyid
)";

// Output is discarded; a nonzero status from the shell, including openssl not being found, throws
// with the full command.
void run_openssl(const std::string& arguments) {
  std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
}

// Single quotes keep a path with blanks as one shell word.
std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

// A self-signed P-256 CA valid for three days with an unencrypted key, written as name.key and
// name.pem in `dir`.
void make_ca(const std::filesystem::path& dir, const std::string& name, const std::string& cn) {
  run_openssl("req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
              quoted(dir / (name + ".key")) + " -out " + quoted(dir / (name + ".pem")) +
              " -days 3 -subj '/CN=" + cn + "' -config " + quoted(dir / "openssl.cnf") +
              " -extensions ca_ext");
}

// Two steps: req makes a key and a signing request for `cn`, then x509 -req signs it with the CA's
// key and adds the `extensions` section; the constructor passes serials 1001 to 1003, so no two
// leaves share a serial.
TestPki::Identity make_leaf(const std::filesystem::path& dir, const std::string& name,
                            const std::string& ca, const std::string& cn,
                            const std::string& extensions, int serial) {
  TestPki::Identity id{dir / (name + ".pem"), dir / (name + ".key")};
  run_openssl("req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
              quoted(id.key) + " -out " + quoted(dir / (name + ".csr")) + " -subj '/CN=" + cn +
              "' -config " + quoted(dir / "openssl.cnf"));
  run_openssl("x509 -req -in " + quoted(dir / (name + ".csr")) + " -CA " +
              quoted(dir / (ca + ".pem")) + " -CAkey " + quoted(dir / (ca + ".key")) +
              " -set_serial " + std::to_string(serial) + " -days 3 -out " + quoted(id.cert) +
              " -extfile " + quoted(dir / "openssl.cnf") + " -extensions " + extensions);
  return id;
}

using Ws = websocket::stream<ssl::stream<tcp::socket>>;

}  // namespace

// Order matters: openssl.cnf must exist before any openssl call and each CA before the leaves it
// signs; "untrusted" has the right name but a CA the tests do not trust, and "wrong-host" a
// trusted CA but another name.
TestPki::TestPki() {
  const auto& dir = dir_.path();
  dir_.write("openssl.cnf", OPENSSL_CONFIG);
  make_ca(dir, "ca", "E-Tarvo Test CA");
  make_ca(dir, "other-ca", "Untrusted Test CA");
  trusted_ = make_leaf(dir, "localhost", "ca", "localhost", "localhost_ext", 1001);
  untrusted_ = make_leaf(dir, "untrusted", "other-ca", "localhost", "localhost_ext", 1002);
  wrong_host_ = make_leaf(dir, "wrong-host", "ca", "wrong.example", "wrong_host_ext", 1003);
  ca_file_ = dir / "ca.pem";
  ca_pem_ = read_file(ca_file_);
}

const TestPki& TestPki::instance() {
  // A function-local static is built once, on first use and with thread-safe initialisation, so
  // every server shares one set of certificates and openssl runs only once per process.
  static const TestPki pki;
  return pki;
}

std::optional<std::string> UpgradeRequest::header(std::string_view name) const {
  // ASCII-only lowering makes the comparison case-insensitive, so "sec-websocket-key" finds
  // "Sec-WebSocket-Key"; the first match wins when a header repeats.
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  };
  for (const auto& [n, v] : headers)
    if (lower(n) == lower(name)) return v;
  return std::nullopt;
}

// State shared by the server thread, which drives the stream and records frames, and the test
// thread, which waits for them.
struct WssSession::Impl {
  Impl(std::shared_ptr<asio::io_context> io_context, std::shared_ptr<ssl::context> tls_context,
       tcp::socket socket)
      : io(std::move(io_context)), tls(std::move(tls_context)), ws(std::move(socket), *tls) {}

  // Declared first: the stream is destroyed before its context.
  std::shared_ptr<asio::io_context> io;
  std::shared_ptr<ssl::context> tls;
  Ws ws;

  std::mutex mutex;
  std::condition_variable changed;
  // Filled by record on the server thread and emptied by next_frame; `changed` wakes waiters both
  // for new frames and for the end.
  std::deque<ClientFrame> frames;
  bool ended = false;

  void record(ClientFrame::Kind kind, std::string payload) {
    std::lock_guard lock(mutex);
    frames.push_back({kind, std::move(payload), std::chrono::steady_clock::now()});
    changed.notify_all();
  }
  void mark_ended() {
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
  tcp::socket& socket() { return beast::get_lowest_layer(ws); }

  // Runs `op` on the server's thread and waits for its result.
  template <class Op>
  bool on_server(Op op) {
    // use_future turns the coroutine into a std::future and get blocks until it has run on the
    // server thread, which alone touches the stream; a call from that thread itself would wait on
    // itself forever.
    return asio::co_spawn(*io, std::move(op), asio::use_future).get();
  }
};

struct WssServer::Impl {
  explicit Impl(ServerCert cert, ServerMode initial)
      : io(std::make_shared<asio::io_context>(1)),
        tls(std::make_shared<ssl::context>(ssl::context::tls_server)),
        acceptor(*io),
        mode(initial) {
    const auto& pki = TestPki::instance();
    // Trusted picks the localhost leaf, Untrusted the leaf from the other CA, and any other value
    // the wrong-host leaf.
    const TestPki::Identity& id = cert == ServerCert::Trusted     ? pki.trusted()
                                  : cert == ServerCert::Untrusted ? pki.untrusted()
                                                                  : pki.wrong_host();
    tls->use_certificate_chain_file(id.cert.string());
    tls->use_private_key_file(id.key.string(), ssl::context::pem);
    // Port 0 lets the system choose; WssServer reads the real port back from the acceptor.
    tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(local.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(local);
    acceptor.listen();
  }

  std::shared_ptr<asio::io_context> io;
  std::shared_ptr<ssl::context> tls;
  tcp::acceptor acceptor;
  // Read when each connection is accepted, so set_mode affects only later connections.
  std::atomic<ServerMode> mode;
  std::atomic<unsigned> refusal_status{401};
  std::mutex reason_mutex;
  std::string refusal_reason;  // empty: the status's usual phrase
  std::atomic<std::size_t> accepted{0};

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::shared_ptr<WssSession>> ready;
  // Weak pointers so the list keeps no session alive; it is touched only on the server thread, by
  // accept_loop and the destructor's posted task, hence no lock.
  std::vector<std::weak_ptr<WssSession::Impl>> live;  // server thread only

  // Wraps the session in a public handle with its request and time, then queues it for
  // next_session.
  void publish(std::shared_ptr<WssSession::Impl> session, UpgradeRequest request) {
    std::shared_ptr<WssSession> handle(new WssSession(std::move(session)));
    handle->request_ = std::move(request);
    handle->upgraded_at_ = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    ready.push_back(std::move(handle));
    arrived.notify_all();
  }
};

namespace {

asio::awaitable<void> serve_session(std::shared_ptr<WssServer::Impl> server,
                                    std::shared_ptr<WssSession::Impl> session, ServerMode mode) {
  // SilentTls publishes with an empty request and never touches the TLS stream, so the client's
  // handshake gets no answer.
  if (mode == ServerMode::SilentTls) {
    server->publish(session, {});
    co_return;
  }
  if (mode == ServerMode::AcceptTls12)
    SSL_set_max_proto_version(session->ws.next_layer().native_handle(), TLS1_2_VERSION);
  error_code ec;
  co_await session->ws.next_layer().async_handshake(ssl::stream_base::server,
                                                    asio::redirect_error(asio::use_awaitable, ec));
  // A failed handshake marks the session ended without publishing it, so next_session never
  // returns it.
  if (ec) {
    session->mark_ended();
    co_return;
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  co_await http::async_read(session->ws.next_layer(), buffer, req,
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    session->mark_ended();
    co_return;
  }
  UpgradeRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  for (const auto& field : req)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

  // The refusal is an HTTP/1.1 answer (11) with the set status and reason; it is published before
  // the write so the request is visible, then the sending side is shut.
  if (mode == ServerMode::RefuseUpgrade) {
    http::response<http::string_body> res{static_cast<http::status>(server->refusal_status.load()),
                                          11};
    {
      std::lock_guard lock(server->reason_mutex);
      if (!server->refusal_reason.empty()) res.reason(server->refusal_reason);
    }
    res.set(http::field::content_type, "text/plain");
    res.body() = "refused";
    res.prepare_payload();
    server->publish(session, std::move(request));
    co_await http::async_write(session->ws.next_layer(), res,
                               asio::redirect_error(asio::use_awaitable, ec));
    session->socket().shutdown(tcp::socket::shutdown_send, ec);
    session->mark_ended();
    co_return;
  }

  // Zero lifts the limit on the size of an incoming message.
  session->ws.read_message_max(0);
  // Ping, pong and close frames reach the test only through this callback; it holds a weak pointer
  // because the stream inside the session stores it, and a strong one would keep the session alive
  // forever.
  session->ws.control_callback(
      [weak = std::weak_ptr(session)](websocket::frame_type kind, beast::string_view payload) {
        auto s = weak.lock();
        if (!s) return;
        auto k = kind == websocket::frame_type::ping   ? ClientFrame::Kind::Ping
                 : kind == websocket::frame_type::pong ? ClientFrame::Kind::Pong
                                                       : ClientFrame::Kind::Close;
        s->record(k, std::string(payload));
      });
  // Passing the request already read answers the upgrade without reading it again.
  co_await session->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    session->mark_ended();
    co_return;
  }
  // Published only after the upgrade, so a session from next_session can send at once.
  server->publish(session, std::move(request));
  // Reads until an error, such as a finished close handshake or a socket closed by the destructor;
  // each message is stored as text or binary.
  for (;;) {
    beast::flat_buffer message;
    co_await session->ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    session->record(session->ws.got_text() ? ClientFrame::Kind::Text : ClientFrame::Kind::Binary,
                    beast::buffers_to_string(message.data()));
  }
  session->mark_ended();
}

asio::awaitable<void> accept_loop(std::shared_ptr<WssServer::Impl> server) {
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await server->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // An error, such as the acceptor closed by the destructor, ends the loop.
    if (ec) co_return;
    // Counts every TCP connection, including those whose handshake or upgrade later fails.
    ++server->accepted;
    auto session = std::make_shared<WssSession::Impl>(server->io, server->tls, std::move(socket));
    server->live.push_back(session);
    // The mode is read now and passed by value; each connection runs as its own coroutine on the
    // one server thread.
    asio::co_spawn(*server->io, serve_session(server, session, server->mode.load()),
                   asio::detached);
  }
}

void reset(tcp::socket& socket) {
  error_code ec;
  // Linger with zero time makes close send a reset instead of an orderly FIN.
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

}  // namespace

WssSession::WssSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WssSession::~WssSession() = default;

// Runs on the server thread so writes never overlap the read loop's use of the stream; false when
// the write failed.
bool WssSession::send_text(std::string text) {
  return impl_->on_server([s = impl_, text = std::move(text)]() -> asio::awaitable<bool> {
    error_code ec;
    s->ws.text(true);
    co_await s->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  });
}

bool WssSession::send_binary(std::string data) {
  return impl_->on_server([s = impl_, data = std::move(data)]() -> asio::awaitable<bool> {
    error_code ec;
    // The binary flag stays on the stream until another send changes it.
    s->ws.binary(true);
    co_await s->ws.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  });
}

bool WssSession::send_ping(std::string payload) {
  return impl_->on_server([s = impl_, payload = std::move(payload)]() -> asio::awaitable<bool> {
    error_code ec;
    co_await s->ws.async_ping(websocket::ping_data(payload),
                              asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  });
}

// Bypasses WebSocket framing and writes the bytes straight into TLS, so a test can send malformed
// frames.
bool WssSession::send_raw(std::string bytes) {
  return impl_->on_server([s = impl_, bytes = std::move(bytes)]() -> asio::awaitable<bool> {
    error_code ec;
    co_await asio::async_write(s->ws.next_layer(), asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  });
}

bool WssSession::send_close() {
  // The closing handshake goes on in the background: the client may never answer.
  asio::co_spawn(
      *impl_->io,
      [s = impl_]() -> asio::awaitable<void> {
        error_code ec;
        co_await s->ws.async_close(websocket::close_code::normal,
                                   asio::redirect_error(asio::use_awaitable, ec));
      },
      asio::detached);
  // Always true, since the closing handshake is not awaited.
  return true;
}

void WssSession::end_stream() {
  impl_->on_server([s = impl_]() -> asio::awaitable<bool> {
    error_code ec;
    // Only the TCP sending side closes: no close frame and no TLS close_notify precede it.
    s->socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return true;
  });
}

void WssSession::abort() {
  impl_->on_server([s = impl_]() -> asio::awaitable<bool> {
    reset(s->socket());
    co_return true;
  });
}

// Up to two pings, stopping after the first failure, then the socket is closed with no close
// frame.
void WssSession::ping_twice_then_close(std::string payload) {
  impl_->on_server([s = impl_, payload = std::move(payload)]() -> asio::awaitable<bool> {
    error_code ec;
    for (int i = 0; i < 2 && !ec; ++i)
      co_await s->ws.async_ping(websocket::ping_data(payload),
                                asio::redirect_error(asio::use_awaitable, ec));
    error_code ignored;
    s->socket().close(ignored);
    co_return !ec;
  });
}

bool WssSession::renegotiate_as_wrong_host() {
  return impl_->on_server([s = impl_]() -> asio::awaitable<bool> {
    SSL* ssl = s->ws.next_layer().native_handle();
    const auto& id = TestPki::instance().wrong_host();
    // Renegotiation exists only up to TLS 1.2, so other versions, and certificate or key files
    // that fail to load, give false.
    if (SSL_version(ssl) != TLS1_2_VERSION ||
        SSL_use_certificate_chain_file(ssl, id.cert.c_str()) != 1 ||
        SSL_use_PrivateKey_file(ssl, id.key.c_str(), SSL_FILETYPE_PEM) != 1)
      co_return false;
    // A full handshake, so that the client is shown the new certificate.
    SSL_set_options(ssl, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION | SSL_OP_NO_TICKET);
    if (SSL_renegotiate(ssl) != 1) co_return false;
    // The hello request goes out before the next record written; the
    // session's pending read carries the rest of the handshake.
    error_code ec;
    // The empty pong is the record that carries the hello request.
    co_await s->ws.async_pong({}, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  });
}

std::optional<ClientFrame> WssSession::next_frame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Frames come in arrival order; nullopt when none arrives within `timeout`, even if the session
  // has ended.
  if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->frames.empty(); }))
    return std::nullopt;
  ClientFrame frame = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return frame;
}

std::optional<ClientFrame> WssSession::next_text(std::chrono::milliseconds timeout) {
  // One deadline for the whole call keeps the wait within `timeout`; frames that are not text are
  // taken from the queue and dropped.
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = next_frame(left);
    if (!frame) return std::nullopt;
    if (frame->kind == ClientFrame::Kind::Text) return frame;
  }
}

std::optional<std::string> WssSession::next_reply(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = next_text(left);
    if (!frame) return std::nullopt;
    // Text equal to the client's keep-alive message is skipped as well, so only replies are
    // returned.
    if (frame->payload != e_tarvo_driver::ws_client::PING_MESSAGE) return std::move(frame->payload);
  }
}

bool WssSession::wait_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // True once the read loop or a failed step has marked the session ended.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->ended; });
}

WssServer::WssServer(ServerCert cert, ServerMode mode)
    : impl_(std::make_shared<Impl>(cert, mode)), port_(impl_->acceptor.local_endpoint().port()) {
  // The accept loop is spawned before run starts, so run has work and does not return at once.
  asio::co_spawn(*impl_->io, accept_loop(impl_), asio::detached);
  thread_ = std::thread([io = impl_->io] { io->run(); });
}

WssServer::~WssServer() {
  // Closing every socket ends every operation; the thread then runs out of work.
  asio::post(*impl_->io, [s = impl_] {
    error_code ec;
    s->acceptor.close(ec);
    for (auto& weak : s->live)
      if (auto session = weak.lock()) session->socket().close(ec);
  });
  // Sessions a test still holds keep their state, but their sockets are closed by then.
  thread_.join();
}

void WssServer::set_mode(ServerMode mode) {
  // Affects only connections accepted afterwards.
  impl_->mode = mode;
}

void WssServer::set_refusal_status(unsigned status) {
  impl_->refusal_status = status;
}

void WssServer::set_refusal_reason(std::string reason) {
  std::lock_guard lock(impl_->reason_mutex);
  impl_->refusal_reason = std::move(reason);
}

std::string WssServer::url(std::string_view host) const {
  return "wss://" + std::string(host) + ":" + std::to_string(port_) + "/api/qpa-ws";
}

// Sessions come out in the order they were published, each only once; nullptr when none is
// published within `timeout`.
std::shared_ptr<WssSession> WssServer::next_session(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->arrived.wait_for(lock, timeout, [&] { return !impl_->ready.empty(); }))
    return nullptr;
  auto session = std::move(impl_->ready.front());
  impl_->ready.pop_front();
  return session;
}

std::size_t WssServer::accepted() const {
  // May exceed the number of published sessions, since failed handshakes are counted too.
  return impl_->accepted;
}

}  // namespace e_tarvo_test
