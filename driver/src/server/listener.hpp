// The listening address of the local API, the accept loop with its cap on
// open connections, and the fatal exits of a server that cannot run.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "server/limits.hpp"
#include "server/router.hpp"

namespace e_tarvo_driver::server {

// Binds a listener to "{host}:{port}": a numeric address is used directly,
// any other host name is resolved on the blocking pool and each address is
// tried in turn. An empty host is a name that does not resolve. The error is
// the system's text ("Address already in use").
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::acceptor, std::string>> bind_listener(
    std::string address);

// Accepts connections until the listener fails for good, serving each one as
// its own task (keep-alive, pipelined requests answered in order). At the cap
// the connection that has waited longest for a request (at least
// `evictable_after`) is closed to make room; when there is none, the new
// connection waits until one ends.
// A request whose client closes its connection while the request still waits
// for the module is dropped: its module job never runs.
// Returns the failure.
boost::asio::awaitable<boost::system::error_code> serve(boost::asio::ip::tcp::acceptor acceptor,
                                                        std::shared_ptr<const Router> router,
                                                        ServerLimits limits = {});

// Writes "Impossible de démarrer le serveur TCP : {error}" on standard error
// and ends the process at once, without clean-up.
[[noreturn]] void fatal_bind_failure(std::string_view error);

// The same for a server loop that stopped with an error.
[[noreturn]] void fatal_server_failure(std::string_view error);

}  // namespace e_tarvo_driver::server
