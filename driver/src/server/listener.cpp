// The listening address of the local API (numeric or resolved), the accept
// loop with its cap and back-off, and the fatal exits.
#include "server/listener.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging.hpp"
#include "runtime.hpp"
#include "server/connection.hpp"
#include "server/connection_table.hpp"
#include "system_error.hpp"

namespace e_tarvo_driver::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// With as_tuple, awaited operations return their error code alongside the result instead of
// throwing, so each failure is inspected where it happens.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// While every connection is being answered, how often the accept loop looks
// again for one it may close.
constexpr auto AT_CAP_RECHECK = std::chrono::milliseconds(250);

// Accept failures that concern one connection only.
bool is_connection_error(const boost::system::error_code& ec) {
  // For these codes the loop accepts again at once, with no pause and no log line.
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::would_block;
}

// --- bind ------------------------------------------------------------------------

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

std::expected<HostPort, std::string> split_address(std::string_view address) {
  // Only the last colon splits the address. "[::1]:8080" gives host "[::1]" and port 8080, and
  // "::1:80" gives host "::1" and port 80.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument).message());
  auto host = address.substr(0, colon);
  auto port_text = address.substr(colon + 1);
  unsigned long port = 0;
  // The five-digit bound keeps stoul in range. "99999" passes the digit check but is rejected as
  // above 0xFFFF, "host:" with an empty port is rejected, and "0" is accepted as port 0.
  bool digits =
      !port_text.empty() && port_text.size() <= 5 &&
      std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) port = std::stoul(std::string(port_text));
  if (!digits || port > 0xFFFF)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument).message());
  // A bracket pair is stripped only when it encloses the whole host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

// The system resolver; blocks, so it runs on the blocking pool.
std::expected<std::vector<tcp::endpoint>, std::string> resolve_host(const std::string& host,
                                                                    std::uint16_t port) {
  // An empty host is reported as a name that does not resolve, without calling the resolver.
  if (host.empty()) return std::unexpected(std::string(::gai_strerror(EAI_NONAME)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No service is passed, so the port is set on each endpoint afterwards.
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno.
    if (rc == EAI_SYSTEM) return std::unexpected(system_error_text(errno));
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    // Entries whose address does not fit the endpoint's storage are skipped. Otherwise the raw
    // socket address is copied, its length recorded, and the port set, since the lookup asked for
    // no service.
    if (ai->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    endpoint.port(port);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  // If every entry was skipped, for example because none was IPv4 or IPv6, the error is the same
  // text as an unknown name.
  if (endpoints.empty()) return std::unexpected(std::string(::gai_strerror(EAI_NONAME)));
  return endpoints;
}

// Each step fails with its own system message. On a failure the acceptor is closed by its
// destructor. reuse_address is set before bind, so a restart can bind while earlier connections on
// the port are still in TIME_WAIT.
std::expected<tcp::acceptor, std::string> listen_on(const asio::any_io_executor& executor,
                                                    const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(ec.message());
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec)
    return std::unexpected(ec.message());
  if (acceptor.bind(endpoint, ec); ec) return std::unexpected(ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return std::unexpected(ec.message());
  return acceptor;
}

// Runs on the table's strand, where connections that end wake it up.
asio::awaitable<boost::system::error_code> accept_loop(tcp::acceptor& acceptor,
                                                       std::shared_ptr<const Router> router,
                                                       ServerLimits limits,
                                                       asio::any_io_executor executor,
                                                       std::shared_ptr<ConnectionTable> table) {
  // The cap is fixed once, when the loop starts, and is not recomputed afterwards.
  const std::size_t cap = limits.max_connections ? limits.max_connections : connection_cap();
  auto retry = limits.accept_retry_first;
  std::optional<std::chrono::steady_clock::time_point> last_logged;
  for (;;) {
    // The new socket uses the given executor, not the strand this loop runs on.
    auto [ec, socket] = co_await acceptor.async_accept(executor, use_tuple);
    if (!ec) {
      // A success resets the back-off and the log throttle, so the next run of failures starts
      // again from the first pause and is logged at once.
      retry = limits.accept_retry_first;
      last_logged.reset();
      // Room for the newcomer: close the connection that has waited longest
      // for a request, else wait until one being answered ends.
      while (table->open() >= cap && !table->close_longest_waiting())
        co_await table->wait_for_free_slot(AT_CAP_RECHECK);
      // The connection is listed before its task starts, so the table counts it from the moment of
      // acceptance.
      auto listing = table->add(socket.native_handle());
      asio::co_spawn(executor, serve_connection(std::move(socket), router, std::move(listing)),
                     [](std::exception_ptr error) {
                       if (error) log_error(target::SERVER, "[http] {}", describe_exception(error));
                     });
      continue;
    }
    if (is_connection_error(ec)) continue;
    // A cancelled or closed acceptor ends the loop, and the code is returned to serve's caller.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        !acceptor.is_open())
      co_return ec;
    // Out of descriptors or memory: wait longer each time instead of
    // spinning, and log a run of failures once per interval.
    const auto now = std::chrono::steady_clock::now();
    // With a 60 s interval and failures at every pause, the first failure is logged and the rest
    // stay silent until 60 s have passed.
    if (!last_logged || now - *last_logged >= limits.accept_log_interval) {
      log_error(target::SERVER, "[server] Erreur accept : {}", ec.message());
      last_logged = now;
    }
    // The pause runs on the loop's own executor, the table's strand.
    asio::steady_timer pause(co_await asio::this_coro::executor, retry);
    co_await pause.async_wait(use_tuple);
    // With the defaults the pauses run 100, 200, 400, 800, 1600 and 3200 ms, then 5000 ms, since
    // 6400 is capped to the last value.
    retry = std::min(retry * 2, limits.accept_retry_last);
  }
}

}  // namespace

asio::awaitable<std::expected<tcp::acceptor, std::string>> bind_listener(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  auto parts = split_address(address);
  if (!parts) co_return std::unexpected(std::move(parts.error()));

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code not_numeric;
  // An IPv4 or IPv6 literal is used directly; brackets were already stripped, so "::1" is numeric.
  // A name such as "localhost", or an empty host, fails here and goes to the resolver.
  auto numeric = asio::ip::make_address(parts->host, not_numeric);
  if (!not_numeric) {
    endpoints.emplace_back(numeric, parts->port);
  } else {
    // Named first (see runtime.hpp on coroutine temporaries).
    auto job = [host = parts->host, port = parts->port] { return resolve_host(host, port); };
    auto resolved = co_await spawn_blocking(std::move(job));
    // The outer failure comes from spawn_blocking itself, the inner one from resolve_host.
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    if (!*resolved) co_return std::unexpected(std::move(resolved->error()));
    endpoints = std::move(**resolved);
  }

  std::string last_error;
  // Endpoints are tried in the resolver's order, and the first that binds and listens wins. Only
  // the error of the last endpoint tried is reported.
  for (const auto& endpoint : endpoints) {
    auto acceptor = listen_on(executor, endpoint);
    if (acceptor) co_return std::move(*acceptor);
    last_error = std::move(acceptor.error());
  }
  co_return std::unexpected(std::move(last_error));
}

namespace {

// On the table's strand: the accept loop and the deadline sweep, both
// started from the strand so that neither can end before the other has
// started; the sweep ends with the loop.
asio::awaitable<boost::system::error_code> accept_and_sweep(tcp::acceptor& acceptor,
                                                            std::shared_ptr<const Router> router,
                                                            ServerLimits limits,
                                                            asio::any_io_executor executor) {
  // serve spawns this coroutine on a strand, so its own executor is that strand.
  auto strand = co_await asio::this_coro::executor;
  // The table is created with the loop's strand, so the wake-ups from ending connections reach the
  // same strand the accept loop waits on.
  auto table = std::make_shared<ConnectionTable>(strand, limits);
  // With deferred, neither task starts until the parallel group launches both of them.
  auto accepting = asio::co_spawn(
      strand, accept_loop(acceptor, std::move(router), limits, executor, table), asio::deferred);
  auto sweeping = asio::co_spawn(strand, table->sweep(), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(accepting), std::move(sweeping));
  // wait_for_one returns as soon as either task finishes and cancels the other one.
  auto [order, accept_error, failure, sweep_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // An exception from the accept loop is always rethrown. One from the sweep is rethrown only when
  // the sweep finished first (order[0] == 1). Otherwise the accept loop's error code is returned.
  if (accept_error) std::rethrow_exception(accept_error);
  if (order[0] == 1 && sweep_error) std::rethrow_exception(sweep_error);
  co_return failure;
}

}  // namespace

asio::awaitable<boost::system::error_code> serve(tcp::acceptor acceptor,
                                                 std::shared_ptr<const Router> router,
                                                 ServerLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  // Named first (see runtime.hpp on coroutine temporaries).
  auto serving = accept_and_sweep(acceptor, std::move(router), limits, executor);
  // The acceptor lives in this frame, and the loop holds a reference to it, which stays valid
  // because this frame awaits the loop to the end.
  co_return co_await asio::co_spawn(strand, std::move(serving), asio::use_awaitable);
}

void fatal_bind_failure(std::string_view error) {
  // "%.*s" prints exactly the view's characters, so the view needs no terminating null.
  std::fprintf(stderr, "Impossible de démarrer le serveur TCP : %.*s\n",
               static_cast<int>(error.size()), error.data());
  // abort does not flush stdio buffers, so the message is flushed first.
  std::fflush(stderr);
  // abort runs no destructors and no atexit handlers.
  std::abort();
}

void fatal_server_failure(std::string_view error) {
  std::fprintf(stderr, "Le serveur HTTP a échoué : %.*s\n", static_cast<int>(error.size()),
               error.data());
  std::fflush(stderr);
  // The process ends here, just as after a bind failure.
  std::abort();
}

}  // namespace e_tarvo_driver::server
