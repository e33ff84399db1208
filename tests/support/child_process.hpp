// Child processes for tests: the built e-tarvo (or any program) with its
// output captured in files, and forked children running a test function.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace e_tarvo_test {

// Path of the e-tarvo executable of this build tree.
std::string e_tarvo_binary();

// A TCP port that was free on 127.0.0.1 a moment ago.
std::uint16_t free_tcp_port();

// The program's path found through PATH (/usr/bin:/bin when PATH is unset),
// if any.
std::optional<std::string> find_program(const std::string& name);

// Polls `done` every 10 ms until it holds (true) or `timeout` passes (false,
// after a last look).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

struct ChildOptions {
  std::vector<std::string> args;  // after the program name
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::string> unset_env;
  std::filesystem::path cwd;  // empty: the test's own
  // Environment starts empty (plus set_env) instead of the test's own.
  bool clean_env = false;
};

class ChildProcess {
 public:
  ChildProcess(const std::string& program, ChildOptions options);
  ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string stdout_text() const;
  std::string stderr_text() const;

  // Waits until standard output holds `needle` (true) or the time is over.
  bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) const;
  bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) const;

  // Exit status (0..255), or 128 + signal number when killed; none on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill(int signal);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path dir_;
};

// A minimal blocking HTTP/1.1 client (one request per connection).
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};
std::optional<HttpReply> http_request(
    const std::string& host, std::uint16_t port, const std::string& method,
    const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {},
    std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));

// Polls "/health" until it answers 200 (true) or the time is over.
bool wait_for_http(std::uint16_t port, std::chrono::milliseconds timeout);

struct ChildResult {
  int status = -1;     // the child's exit status; -1 when it did not exit normally
  std::string output;  // everything it wrote to standard output
};

// Runs `body` in a forked child with its standard output on a pipe, for
// behaviour fixed once per process (log set-up, config()); its result is the
// child's exit status. The child ends with _exit, so no test-framework or
// static clean-up runs there; an exception escaping `body` gives status 125.
ChildResult run_in_child(const std::function<int()>& body);

}  // namespace e_tarvo_test
