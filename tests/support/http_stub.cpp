// The scripted HTTP stub: accepts on a loopback socket, reads one request
// head, waits the scripted delay, writes the scripted answer (its body at
// once or trickled byte by byte) and closes.
#include "http_stub.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace e_tarvo_test {

namespace {

// Every status gets a phrase, so the status line always has three parts; a status not listed here,
// such as 418, goes out as "HTTP/1.1 418 Status".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// False when the client went away.
bool send_all(int fd, const std::string& data) {
  // `done` counts the bytes already sent, because send may take only part of the buffer; the loop
  // resends from data.data() + done until all size() bytes are out.
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE,
    // which would end the whole test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Zero or any error other than EINTR means the peer is gone; the trickle loop stops on this
    // false.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

HttpStub::HttpStub(std::string address) : address_(std::move(address)) {
  // The wake pipe is made before the listener and the thread, because serve and handle poll its
  // read end and stop writes one byte to it to break any wait.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  try {
    // Port 0 lets the kernel pick a free port; listen_on stores the real one in port_.
    listen_on(0);
  } catch (...) {
    ::close(wake_[0]);
    ::close(wake_[1]);
    // The pipe is closed here because a constructor that throws never runs the destructor.
    throw;
  }
  // The thread starts last, once listener_ and wake_ are valid, since serve reads both without a
  // lock.
  thread_ = std::thread([this] { serve(); });
}

HttpStub::~HttpStub() {
  // stop joins the thread first, so serve never polls a pipe that is already closed.
  stop();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void HttpStub::listen_on(std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  // Any colon marks an IPv6 literal such as "::1"; everything else is parsed as IPv4.
  if (address_.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address_.c_str(), &a->sin6_addr) != 1)
      throw std::runtime_error("bad address " + address_);
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, address_.c_str(), &a->sin_addr) != 1)
      throw std::runtime_error("bad address " + address_);
    length = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0) {
    int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot listen on " + address_ + ": " + std::strerror(error));
  }
  // getsockname reads back the port actually bound, which differs from `port` when it was 0.
  socklen_t bound_length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &bound_length);
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  listener_ = fd;
}

// A later answer for the same path replaces the earlier one; the lock is needed because the
// serving thread reads answers_.
void HttpStub::answer(const std::string& path, StubAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

// A copy is returned under the lock, so the caller can iterate while the stub goes on recording.
std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> HttpStub::paths() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.path);
  return out;
}

void HttpStub::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// The wake byte makes poll in serve, handle or wait_wake return; join then waits for the thread to
// leave, and draining empties the pipe so that a thread started by restart does not see the old
// byte and quit at once.
void HttpStub::stop() {
  if (thread_.joinable()) {
    char byte = 1;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    char drain[16];
    while (::read(wake_[0], drain, sizeof drain) < 0 && errno == EINTR) {
    }
  }
  // With the listener closed, new connections are refused until restart.
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

// Reusing port_ keeps the client's address unchanged; listen_on throws if the port was taken in
// between.
void HttpStub::restart() {
  stop();
  listen_on(port_);
  thread_ = std::thread([this] { serve(); });
}

// An interruptible sleep: returns true only when the wake pipe becomes readable within `timeout`,
// i.e. stop was called; a plain timeout gives false.
bool HttpStub::wait_wake(std::chrono::milliseconds timeout) {
  pollfd p{wake_[0], POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  return n > 0;
}

// Connections are served one after another on this thread, so a delayed or trickled answer holds
// back the next accept.
void HttpStub::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe ends the loop, even with a connection waiting.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        handle(connection);
        ::close(connection);
      }
    }
  }
}

void HttpStub::handle(int connection) {
  std::string head;
  char buffer[4096];
  // Reads until the blank line that ends the head; each wait is capped at 5 seconds, and a
  // timeout, a stop or a closed client drops the connection without recording a request.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{connection, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, 5000) <= 0 || fds[1].revents) return;
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // Keeps everything up to the last header's CRLF, dropping the blank line and any body bytes read
  // with it.
  head.resize(head.find("\r\n\r\n") + 2);

  StubRequest request;
  request.head = head;
  // For "GET /a?b=1 HTTP/1.1" method is "GET" and path "/a?b=1", query included, so answers must
  // be scripted with the query; with no second blank, second_blank is npos and substr takes the
  // rest of the line.
  std::string line = head.substr(0, head.find("\r\n"));
  auto first_blank = line.find(' ');
  auto second_blank = line.find(' ', first_blank + 1);
  request.method = line.substr(0, first_blank);
  if (first_blank != std::string::npos)
    request.path = line.substr(first_blank + 1, second_blank - first_blank - 1);

  // Unscripted paths fall back to 404 with an empty body.
  StubAnswer answer{.status = 404};
  {
    std::lock_guard lock(mutex_);
    // The request is recorded before the delay, so a test sees it while the answer is still
    // pending.
    requests_.push_back(request);
    if (auto it = answers_.find(request.path); it != answers_.end()) answer = it->second;
  }
  // A stop during the delay ends the connection without writing anything.
  if (answer.delay.count() > 0 && wait_wake(answer.delay)) return;
  std::string head_out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) +
                         "\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(answer.body.size()) +
                         "\r\nConnection: close\r\n\r\n";
  if (answer.trickle.count() == 0) {
    send_all(connection, head_out + answer.body);
  } else {
    if (!send_all(connection, head_out)) return;
    // Each byte first waits `trickle`, so a 3-byte body at 100 ms takes about 300 ms; a stop or a
    // vanished client abandons the rest.
    for (char byte : answer.body)
      if (wait_wake(answer.trickle) || !send_all(connection, std::string(1, byte))) return;
  }
  ::shutdown(connection, SHUT_WR);
}

}  // namespace e_tarvo_test
