// A local secure WebSocket server standing in for the cloud service: test
// certificates made with the openssl command line, the upgrade request as
// received, frames sent on demand and the client's frames as they arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_env.hpp"

namespace e_tarvo_test {

// Certificates made once per process in a temporary folder: a test CA, a
// second CA that nobody trusts, and server certificates signed by them.
class TestPki {
 public:
  struct Identity {
    std::filesystem::path cert;
    std::filesystem::path key;
  };

  static const TestPki& instance();

  // The test CA (PEM file and text).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::string& ca_pem() const { return ca_pem_; }
  // "localhost" and 127.0.0.1, signed by the test CA.
  const Identity& trusted() const { return trusted_; }
  // "localhost" and 127.0.0.1, signed by the untrusted CA.
  const Identity& untrusted() const { return untrusted_; }
  // "wrong.example" only, signed by the test CA.
  const Identity& wrong_host() const { return wrong_host_; }

 private:
  TestPki();
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::string ca_pem_;
  Identity trusted_, untrusted_, wrong_host_;
};

enum class ServerCert { Trusted, Untrusted, WrongHost };

// How the server treats connections accepted from now on.
enum class ServerMode {
  Accept,         // TLS, upgrade accepted
  RefuseUpgrade,  // TLS, the upgrade request answered with an HTTP error status
  SilentTls,      // TCP accepted, nothing ever read or written
  AcceptTls12,    // as Accept, at most TLS 1.2: a session can ask for a renegotiation
};

struct UpgradeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  // The first header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

class WssServer;

// One accepted connection. Every call blocks until the server has done it.
class WssSession {
 public:
  ~WssSession();
  // The upgrade request (empty in SilentTls mode).
  const UpgradeRequest& request() const { return request_; }
  // When the upgrade was accepted (Accept mode).
  std::chrono::steady_clock::time_point upgraded_at() const { return upgraded_at_; }

  bool send_text(std::string text);
  bool send_binary(std::string data);
  bool send_ping(std::string payload);
  bool send_close();
  // Writes bytes straight onto the TLS stream, past the WebSocket layer: a
  // frame the WebSocket layer would never make (bad UTF-8, reserved bits).
  bool send_raw(std::string bytes);
  // Closes the TCP stream (a FIN, without TLS close_notify).
  void end_stream();
  // Resets the TCP connection.
  void abort();
  // Sends two pings and closes the socket at once: the first pong the client
  // sends is answered by a reset, so that its second pong fails.
  void ping_twice_then_close(std::string payload);
  // Asks the client for a renegotiation (AcceptTls12 mode) in which the
  // server shows the certificate for "wrong.example", signed by the test CA;
  // the request leaves with an unsolicited pong. False when it was not sent.
  bool renegotiate_as_wrong_host();

  // The next frame from the client, in arrival order; none after `timeout`.
  std::optional<ClientFrame> next_frame(std::chrono::milliseconds timeout);
  // The next text frame, skipping the others.
  std::optional<ClientFrame> next_text(std::chrono::milliseconds timeout);
  // The next text other than the driver's application PING.
  std::optional<std::string> next_reply(std::chrono::milliseconds timeout);
  // Waits until the client's side of the connection has ended.
  bool wait_ended(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  friend class WssServer;
  explicit WssSession(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  UpgradeRequest request_;
  std::chrono::steady_clock::time_point upgraded_at_;
};

class WssServer {
 public:
  explicit WssServer(ServerCert cert = ServerCert::Trusted, ServerMode mode = ServerMode::Accept);
  ~WssServer();
  WssServer(const WssServer&) = delete;
  WssServer& operator=(const WssServer&) = delete;

  void set_mode(ServerMode mode);
  // Status of a refused upgrade (401 unless told).
  void set_refusal_status(unsigned status);
  // Reason phrase of a refused upgrade (the status's usual phrase unless told).
  void set_refusal_reason(std::string reason);

  std::uint16_t port() const { return port_; }
  // wss://{host}:{port}/api/qpa-ws
  std::string url(std::string_view host = "127.0.0.1") const;

  // The next connection (after its upgrade request in Accept and
  // RefuseUpgrade modes); none after `timeout`.
  std::shared_ptr<WssSession> next_session(std::chrono::milliseconds timeout);
  // TCP connections accepted so far.
  std::size_t accepted() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace e_tarvo_test
