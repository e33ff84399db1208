// Sustained use of the driver: the release binary with the simulated module,
// its cloud connection on a local secure WebSocket server. Resident memory and
// open descriptors are read from /proc after a warm-up and after each phase:
// many "/health" requests over keep-alive connections opened again and again,
// many bills over the WebSocket, reconnections of the cloud connection with
// the other local requests and a few broken HTTP clients. Exits non-zero when
// the anonymous resident memory grew beyond the allowed margin after the
// warm-up or when the descriptor count changed.
//
//   load_driver [--health N] [--bills N] [--reconnects N] [--queries N]
//               [--warm-up-reconnects N] [--connections N] [--per-connection N] [--window N]
//               [--rounds N] [--max-growth-kib N] [--binary PATH]
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "test_env.hpp"
#include "wss_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace e_tarvo_test;

struct Options {
  std::uint64_t health = 100'000;
  std::uint64_t bills = 10'000;
  std::uint64_t reconnects = 20;
  std::uint64_t warm_up_reconnects = 60;
  std::uint64_t queries = 300;    // each of /check, /info and /ports
  std::uint64_t connections = 8;  // parallel keep-alive clients
  std::uint64_t per_connection = 100;
  std::uint64_t window = 20;  // bills in flight
  std::uint64_t rounds = 1;   // the three phases, once per round
  std::uint64_t max_growth_kib = 512;
  std::string binary = e_tarvo_binary();
};

[[noreturn]] void usage(const std::string& what) {
  std::fprintf(stderr,
               "%s\nusage: load_driver [--health N] [--bills N] [--reconnects N] [--queries N]\n"
               "                   [--warm-up-reconnects N] [--connections N]\n"
               "                   [--per-connection N] [--window N] [--rounds N]\n"
               "                   [--max-growth-kib N] [--binary PATH]\n",
               what.c_str());
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  struct Numeric {
    std::string_view name;
    std::uint64_t* value;
    std::uint64_t least;
  };
  const Numeric numerics[] = {{"--health", &o.health, 0},
                              {"--bills", &o.bills, 0},
                              {"--reconnects", &o.reconnects, 0},
                              {"--warm-up-reconnects", &o.warm_up_reconnects, 0},
                              {"--queries", &o.queries, 0},
                              {"--connections", &o.connections, 1},
                              {"--per-connection", &o.per_connection, 1},
                              {"--window", &o.window, 1},
                              {"--rounds", &o.rounds, 1},
                              {"--max-growth-kib", &o.max_growth_kib, 0}};
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) usage(fmt::format("missing value after {}", name));
    std::string_view text = argv[++i];
    if (name == "--binary") {
      o.binary = text;
      continue;
    }
    auto found = std::find_if(std::begin(numerics), std::end(numerics),
                              [&](const Numeric& n) { return n.name == name; });
    if (found == std::end(numerics)) usage(fmt::format("unknown option {}", name));
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < found->least)
      usage(fmt::format("{} wants a number from {}: {}", name, found->least, text));
    *found->value = value;
  }
  return o;
}

// --- the driver process as the kernel sees it ----------------------------------

struct Sample {
  long rss_kib = 0;
  long hwm_kib = 0;
  long anon_kib = 0;
  long threads = 0;
  long fds = 0;
};

long status_field(const std::string& status, std::string_view name) {
  auto pos = status.find(fmt::format("\n{}:", name));
  if (pos == std::string::npos) return -1;
  return std::strtol(status.c_str() + pos + name.size() + 2, nullptr, 10);
}

long fd_count(pid_t pid) {
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid));
       it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

Sample sample(pid_t pid) {
  auto status = read_file(fmt::format("/proc/{}/status", pid));
  return {status_field(status, "VmRSS"), status_field(status, "VmHWM"),
          status_field(status, "RssAnon"), status_field(status, "Threads"), fd_count(pid)};
}

// Waits for the connections just closed by the clients to be closed by the
// driver too: the descriptor count the same for half a second.
Sample settled(pid_t pid) {
  auto deadline = Clock::now() + 10s;
  long last = -1;
  int same = 0;
  while (Clock::now() < deadline && same < 5) {
    long now = fd_count(pid);
    same = now == last ? same + 1 : 0;
    last = now;
    std::this_thread::sleep_for(100ms);
  }
  return sample(pid);
}

// --- a small keep-alive HTTP/1.1 client -----------------------------------------

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(fmt::format("socket: {}", std::strerror(errno)));
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      ::close(fd_);
      throw std::runtime_error(fmt::format("connect: {}", std::strerror(e)));
    }
  }
  ~HttpClient() { ::close(fd_); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends raw bytes as they are.
  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One GET on the open connection; the status, or none when the connection
  // broke. The body goes to `body` when given.
  std::optional<int> get(std::string_view path, std::string* body = nullptr) {
    if (!send_raw(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path)))
      return std::nullopt;
    return read_reply(body);
  }

  std::optional<int> read_reply(std::string* body = nullptr) {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string_view head(buffer_.data(), head_end);
    if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) return std::nullopt;
    int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    std::size_t length = 0;
    for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;
         pos = head.find("\r\n", pos + 2)) {
      auto line = head.substr(pos + 2, head.find("\r\n", pos + 2) - (pos + 2));
      if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
        length = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
    }
    const std::size_t total = head_end + 4 + length;
    while (buffer_.size() < total)
      if (!fill()) return std::nullopt;
    if (body) body->assign(buffer_, head_end + 4, length);
    buffer_.erase(0, total);
    return status;
  }

  // True when the peer ended the connection (nothing more to read).
  bool peer_closed() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  bool fill() {
    char chunk[4096];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// --- phases ----------------------------------------------------------------------

struct PhaseResult {
  std::string name;
  std::uint64_t count = 0;
  std::string unit;
  double seconds = 0;
  Sample after;
};

void fail(const std::string& what) {
  throw std::runtime_error(what);
}

// `total` requests of `path` from `connections` parallel clients, each
// connection closed and opened again after `per_connection` requests.
void http_load(std::uint16_t port, std::string_view path, std::uint64_t total, unsigned connections,
               std::uint64_t per_connection, bool progress) {
  std::atomic<std::uint64_t> claimed{0}, done{0};
  std::atomic<bool> broken{false};
  std::string first_error;
  std::mutex error_mutex;
  auto report = [&](std::string what) {
    std::lock_guard lock(error_mutex);
    if (!broken.exchange(true)) first_error = std::move(what);
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < connections; ++t) {
    threads.emplace_back([&] {
      try {
        while (!broken && claimed.load() < total) {
          HttpClient client(port);
          for (std::uint64_t i = 0; i < per_connection && !broken; ++i) {
            if (claimed.fetch_add(1) >= total) return;
            auto status = client.get(path);
            if (status != 200) {
              report(status ? fmt::format("GET {}: status {}", path, *status)
                            : fmt::format("GET {}: connection broken", path));
              return;
            }
            auto n = done.fetch_add(1) + 1;
            if (progress && n % (total / 10 ? total / 10 : 1) == 0)
              std::printf("  %s: %llu/%llu\n", std::string(path).c_str(),
                          static_cast<unsigned long long>(n),
                          static_cast<unsigned long long>(total));
          }
        }
      } catch (const std::exception& e) {
        report(e.what());
      }
    });
  }
  for (auto& t : threads) t.join();
  if (broken) fail(first_error);
  if (done != total) fail(fmt::format("GET {}: {} answers of {}", path, done.load(), total));
  std::fflush(stdout);
}

std::string bill_message(std::uint64_t n) {
  nlohmann::json bill = {
      {"type", "BILL"},
      {"invoiceId", fmt::format("load-{}", n)},
      {"payload",
       {{"isf", "ISF1"},
        {"invoice_number", fmt::format("F-{:06}", n)},
        {"products", {{{"label", "Bière"}, {"tax", "B"}, {"price", 1500}, {"quantity", 2}}}},
        {"payments", {{{"mode", "ESP"}, {"amount", 3540}}}}}}};
  return bill.dump();
}

// `count` bills with `window` of them in flight; every reply a success, in
// order. `next_id` numbers the bills across phases.
void bills(WssSession& session, std::uint64_t count, unsigned window, std::uint64_t& next_id,
           bool progress) {
  std::deque<std::string> pending;
  std::uint64_t sent = 0, answered = 0;
  const auto step = std::max<std::uint64_t>(1, count / 20);
  while (answered < count) {
    while (sent < count && pending.size() < window) {
      auto id = next_id++;
      if (!session.send_text(bill_message(id))) fail("BILL: the WebSocket is closed");
      pending.push_back(fmt::format("load-{}", id));
      ++sent;
    }
    auto text = session.next_reply(30s);
    if (!text) fail(fmt::format("BILL {}: no reply", pending.front()));
    auto reply = nlohmann::json::parse(*text, nullptr, false);
    if (reply.is_discarded() || reply.value("type", "") != "BILL_RESULT" ||
        reply.value("invoiceId", "") != pending.front() || reply.value("status", "") != "success")
      fail(fmt::format("BILL {}: reply {}", pending.front(), *text));
    pending.pop_front();
    ++answered;
    if (progress && answered % step == 0) {
      std::printf("  bills: %llu/%llu\n", static_cast<unsigned long long>(answered),
                  static_cast<unsigned long long>(count));
      std::fflush(stdout);
    }
  }
}

// Clients that end their connection in the ways where descriptors are lost:
// one that connects and leaves, one that leaves in the middle of a request,
// one whose request cannot be read, one that leaves without reading its
// answer, and one that asks the driver to close.
void broken_clients(std::uint16_t port) {
  { HttpClient idle(port); }
  {
    HttpClient partial(port);
    partial.send_raw("GET /health HTTP/1.1\r\nHost: 127.");
  }
  {
    HttpClient bad(port);
    bad.send_raw("NOT HTTP\r\n\r\n");
    auto status = bad.read_reply();
    if (status != 400) fail(fmt::format("bad request: status {}", status.value_or(0)));
    if (!bad.peer_closed()) fail("bad request: the connection stayed open");
  }
  {
    HttpClient gone(port);
    gone.send_raw("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  {
    HttpClient close(port);
    close.send_raw("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    if (close.read_reply() != 200 || !close.peer_closed())
      fail("Connection: close: the connection stayed open");
  }
}

// A reconnection, its bill and the five broken clients.
constexpr std::uint64_t OPS_PER_RECONNECT = 7;

// The driver is killed with this program, on an interruption too.
std::atomic<pid_t> driver_pid{0};

extern "C" void on_interrupt(int signal) {
  if (pid_t pid = driver_pid.load(); pid > 0) ::kill(pid, SIGKILL);
  ::_exit(128 + signal);
}

std::string rate(std::uint64_t count, double seconds) {
  return seconds > 0 ? fmt::format("{:.1f}/s", count / seconds) : "-";
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  try {
    WssServer server;
    TempDir dir;
    const auto port = free_tcp_port();
    ChildOptions child;
    child.args = {"--driver-only"};
    child.cwd = dir.path();
    child.unset_env = {"DEVICE_PORT", "DEVICE_VID",          "DEVICE_PID",     "DEVICE_BAUD",
                       "DRIVER_HOST", "DRIVER_CORS_ORIGINS", "DRIVER_API_KEY", "E_TARVO_LOG"};
    child.set_env = {{"NO_COLOR", "1"},
                     {"QPA_MOCK", "1"},
                     {"DRIVER_PORT", std::to_string(port)},
                     {"XDG_CONFIG_HOME", dir.path().string()},
                     {"DRIVER_API_KEY", "load-key"},
                     {"DRIVER_WSS_URL", server.url("localhost")},
                     {"E_TARVO_TEST_EXTRA_CA", TestPki::instance().ca_file().string()}};
    // The driver's log lines go to a file of the child's own folder, removed
    // with it; about 100 bytes per request.
    ChildProcess driver(options.binary, child);
    const pid_t pid = driver.pid();
    driver_pid = pid;
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    std::printf("driver %s, pid %d, port %u\n", options.binary.c_str(), pid, port);
    if (!wait_for_http(port, 20s)) fail("the driver did not answer /health");
    auto session = server.next_session(20s);
    if (!session) fail("the driver did not connect to the WebSocket server");

    std::uint64_t next_id = 1;
    // Each reconnection: a close from the service, the driver back a second
    // later, one bill over the new connection and the broken HTTP clients.
    auto reconnect = [&](std::uint64_t count) {
      for (std::uint64_t i = 0; i < count; ++i) {
        if (!session->send_close()) fail("close: the WebSocket was already closed");
        session->wait_ended(10s);
        session = server.next_session(20s);
        if (!session) fail(fmt::format("reconnection {}: the driver did not come back", i + 1));
        bills(*session, 1, 1, next_id, false);
        broken_clients(port);
      }
    };
    auto queries = [&](std::uint64_t count) {
      for (auto path : {"/check", "/info", "/ports"}) http_load(port, path, count, 2, 50, false);
    };

    // The warm-up runs the queries of a round, three rounds' worth of
    // reconnections and a little of the rest: the built-in roots are parsed once, at the first
    // connection, but each connection's TLS and WebSocket state is allocated on whichever worker
    // thread runs it, the port list runs on the blocking pool, and glibc's per-thread arenas keep
    // some of that memory; they stop growing after a few dozen connections.
    const auto start_sample = settled(pid);
    auto t0 = Clock::now();
    http_load(port, "/health", 1'000, options.connections, options.per_connection, false);
    bills(*session, 100, options.window, next_id, false);
    queries(options.queries);
    reconnect(options.warm_up_reconnects);
    std::vector<PhaseResult> results;
    results.push_back({"start", 0, "", 0, start_sample});
    results.push_back(
        {"warm-up", 1'100 + options.queries * 3 + options.warm_up_reconnects * OPS_PER_RECONNECT,
         "operations", std::chrono::duration<double>(Clock::now() - t0).count(), settled(pid)});

    for (unsigned round = 1; round <= options.rounds; ++round) {
      auto suffix = options.rounds > 1 ? fmt::format(" #{}", round) : std::string();
      std::printf("round %u: %llu /health\n", round,
                  static_cast<unsigned long long>(options.health));
      std::fflush(stdout);
      t0 = Clock::now();
      http_load(port, "/health", options.health, options.connections, options.per_connection, true);
      results.push_back({"/health" + suffix, options.health, "requests",
                         std::chrono::duration<double>(Clock::now() - t0).count(), settled(pid)});

      std::printf("round %u: %llu bills\n", round, static_cast<unsigned long long>(options.bills));
      std::fflush(stdout);
      t0 = Clock::now();
      bills(*session, options.bills, options.window, next_id, true);
      results.push_back({"bills" + suffix, options.bills, "bills",
                         std::chrono::duration<double>(Clock::now() - t0).count(), settled(pid)});

      std::printf("round %u: %llu reconnections, %llu each of /check /info /ports\n", round,
                  static_cast<unsigned long long>(options.reconnects),
                  static_cast<unsigned long long>(options.queries));
      std::fflush(stdout);
      t0 = Clock::now();
      reconnect(options.reconnects);
      queries(options.queries);
      results.push_back({"reconnect+queries" + suffix,
                         options.reconnects * OPS_PER_RECONNECT + options.queries * 3, "operations",
                         std::chrono::duration<double>(Clock::now() - t0).count(), settled(pid)});
    }

    // Resident size counts file pages too (the program's code and libraries),
    // which the kernel drops and reads again as it likes: seen to move by
    // megabytes between two samples here. Anonymous memory (heap and stacks)
    // is where a leak shows, so the margin applies to it; VmRSS is shown.
    const auto& base = results[1].after;
    std::printf("\n%-22s %10s %-10s %9s %12s %10s %7s %10s %10s %7s %7s %4s\n", "phase", "count",
                "unit", "seconds", "rate", "VmRSS KiB", "delta", "VmHWM KiB", "RssAnon", "delta",
                "threads", "fds");
    for (const auto& r : results) {
      std::printf("%-22s %10llu %-10s %9.1f %12s %10ld %+7ld %10ld %10ld %+7ld %7ld %4ld\n",
                  r.name.c_str(), static_cast<unsigned long long>(r.count), r.unit.c_str(),
                  r.seconds, rate(r.count, r.seconds).c_str(), r.after.rss_kib,
                  r.after.rss_kib - base.rss_kib, r.after.hwm_kib, r.after.anon_kib,
                  r.after.anon_kib - base.anon_kib, r.after.threads, r.after.fds);
    }
    const auto allowed = static_cast<long>(options.max_growth_kib);
    bool ok = true;
    for (std::size_t i = 2; i < results.size(); ++i) {
      const auto& r = results[i];
      if (long grown = r.after.anon_kib - base.anon_kib; grown > allowed) {
        std::printf("FAIL: RssAnon grew by %ld KiB after the warm-up at \"%s\" (allowed %ld KiB)\n",
                    grown, r.name.c_str(), allowed);
        ok = false;
      }
    }
    for (const auto& r : results)
      if (&r != &results[0] && r.after.fds != base.fds) {
        std::printf("FAIL: %ld descriptors open after \"%s\", %ld after the warm-up\n", r.after.fds,
                    r.name.c_str(), base.fds);
        ok = false;
      }
    if (ok) std::printf("OK: resident size and descriptors steady\n");
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load_driver: %s\n", e.what());
    return 1;
  }
}
