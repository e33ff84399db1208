// A tiny scripted HTTP server for client tests: one thread, one listening
// socket on a loopback address and a free port, one answer per path.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e_tarvo_test {

struct StubAnswer {
  int status = 200;
  std::string body;
  // Wait before answering (the request is read first).
  std::chrono::milliseconds delay{0};
  // When not zero, the status line and headers go out at once and the body
  // follows one byte at a time, this long apart.
  std::chrono::milliseconds trickle{0};
};

struct StubRequest {
  std::string method;
  std::string path;
  std::string head;  // request line and headers as received
};

// Serves one request per connection and closes it. Paths without a scripted
// answer get 404 with an empty body. Throws std::runtime_error when it cannot
// listen (for instance "::1" on a machine without IPv6).
class HttpStub {
 public:
  explicit HttpStub(std::string address = "127.0.0.1");
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::uint16_t port() const { return port_; }
  void answer(const std::string& path, StubAnswer answer);
  std::vector<StubRequest> requests() const;
  std::vector<std::string> paths() const;
  void clear_requests();

  // Stops listening (connections are then refused) and listens again on the
  // same port.
  void stop();
  void restart();

 private:
  void listen_on(std::uint16_t port);
  void serve();
  void handle(int connection);
  bool wait_wake(std::chrono::milliseconds timeout);  // true when asked to stop

  std::string address_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, StubAnswer> answers_;
  std::vector<StubRequest> requests_;
};

}  // namespace e_tarvo_test
