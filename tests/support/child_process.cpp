// Child processes with captured output, and a small HTTP client, for
// end-to-end tests.
#include "child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// environ is the parent's environment block. The constructor copies it entry by entry unless
// clean_env is set.
extern char** environ;

namespace e_tarvo_test {

namespace {

// Reads the whole file as bytes. A missing file yields an empty string, so polling before the
// child writes simply finds no match.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rereads the whole file every 20 ms, so a needle split across two writes is found once both land.
// The search runs before the deadline check, so a zero timeout still searches once.
bool wait_for_file_text(const std::filesystem::path& path, std::string_view needle,
                        std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (slurp(path).find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Casting through unsigned char keeps tolower defined for bytes above 127. It is used to lowercase
// parsed header names.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string e_tarvo_binary() {
  return E_TARVO_BINARY;
}

// Binding to port 0 makes the kernel assign an ephemeral loopback port, which getsockname reads
// back. The socket is closed before returning, so nothing holds the port afterwards.
std::uint16_t free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Returns the first executable match in PATH order, falling back to /usr/bin then /bin when PATH
// is unset. Empty entries, as in "a::b", are skipped.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Polls every 10 ms and calls done once more after the deadline, so a zero timeout still makes one
// check.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Creates a private temp directory for the child's stdout and stderr files, builds the environment
// and argv, then forks and execs. The parent returns without waiting for the program to start.
ChildProcess::ChildProcess(const std::string& program, ChildOptions options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "e-tarvo-child-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX suffix in place, so pattern must be mutable.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;

  std::vector<std::string> env;
  if (!options.clean_env)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  // The match includes '=', so dropping "PORT" removes "PORT=80" but not "PORTS=1".
  auto drop = [&](const std::string& name) {
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name + "="); });
  };
  for (auto& name : options.unset_env) drop(name);
  // Each set_env entry replaces any inherited value of that name and also overrides unset_env.
  for (auto& [name, value] : options.set_env) {
    drop(name);
    env.push_back(name + "=" + value);
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  auto out_path = (dir_ / "stdout").string();
  auto err_path = (dir_ / "stderr").string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // stdin reads /dev/null, so the program never waits on the test's input. The output files are
    // truncated and created with mode 0600.
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Nothing else of the test goes to the program: not these three, not its
    // sockets (a listener held by the child would outlive the test's server).
    ::close_range(3, ~0U, 0);
    // Status 127 from a failed chdir or execve looks the same as the program itself exiting with
    // 127.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    // These char* vectors point into the argv and env strings, which live until execve replaces
    // the process.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    ::execve(program.c_str(), cargv.data(), cenv.data());
    ::_exit(127);
  }
}

// An unreaped child is SIGKILLed and waited for, so none outlives the object. The temp directory
// is then removed, with errors ignored.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ChildProcess::stdout_text() const {
  return slurp(dir_ / "stdout");
}
std::string ChildProcess::stderr_text() const {
  return slurp(dir_ / "stderr");
}

bool ChildProcess::wait_for_stdout(std::string_view needle,
                                   std::chrono::milliseconds timeout) const {
  return wait_for_file_text(dir_ / "stdout", needle, timeout);
}

bool ChildProcess::wait_for_stderr(std::string_view needle,
                                   std::chrono::milliseconds timeout) const {
  return wait_for_file_text(dir_ / "stderr", needle, timeout);
}

// Polls waitpid without blocking. Death by a signal maps to 128 plus its number, so SIGKILL (9)
// gives 137. After one reap, and on timeout, it returns nullopt.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (reaped_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Skipped once reaped, so no signal reaches a pid the system may have reused.
void ChildProcess::kill(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

// Names are compared exactly, and http_request stores them lowercased, so lookups must use
// lowercase. The first of duplicate headers wins.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

// Sends one HTTP/1.1 request with Connection: close and reads until close, deadline or poll
// failure. Returns nullopt for a non-IPv4 literal host, a failed connect or send, or a missing
// header end.
std::optional<HttpReply> http_request(
    const std::string& host, std::uint16_t port, const std::string& method,
    const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
    std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" +
                        std::to_string(port) + "\r\nConnection: close\r\n";
  for (auto& [n, v] : headers) request += n + ": " + v + "\r\n";
  request += "\r\n";
  // MSG_NOSIGNAL stops a peer that closed early from raising SIGPIPE, and a short send counts as
  // failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    // Each poll waits only the time left, so timeout bounds the whole read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    // HEAD answers carry Content-Length but no body: stop at the header end.
    if (method == "HEAD" && raw.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  HttpReply reply;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  // In "HTTP/1.1 200 OK" the code starts at offset 9, and the length check of 12 ensures its three
  // digits exist.
  std::getline(head, line);
  if (line.size() < 12) return std::nullopt;
  reply.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.substr(colon + 1);
    // Only leading spaces are trimmed. An all-space value becomes empty because erase receives
    // npos.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(lower(line.substr(0, colon)), value);
  }
  // The body is everything after the blank line. Content-Length and chunking are not interpreted.
  reply.body = raw.substr(head_end + 4);
  return reply;
}

bool wait_for_http(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try is capped at 500 ms, so refused connections during startup just retry after 50 ms.
    auto r = http_request("127.0.0.1", port, "GET", "/health", {}, std::chrono::milliseconds(500));
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Runs body in a forked child whose stdout is piped back, collecting all output until EOF and then
// the exit code.
ChildResult run_in_child(const std::function<int()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Flushing before fork keeps buffered parent output from being written twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    // 125 stays the status when body throws.
    int status = 125;
    try {
      status = body();
    } catch (...) {
    }
    // _exit skips stdio flushing, so body's buffered output must be pushed into the pipe first.
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(fds[1]);
  ChildResult result;
  char buffer[65536];
  // EOF comes only after every write end closes, which is why the parent closed its own first.
  // EINTR retries the read.
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A signal death reports -1 here, unlike wait_exit's 128 plus the signal.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

}  // namespace e_tarvo_test
