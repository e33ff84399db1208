// One local HTTP/1.1 connection: its requests read, answered through the
// router and written back in order, under the table's deadlines.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/connection_table.hpp"
#include "server/router.hpp"

namespace e_tarvo_driver::server {

// Serves requests until the client closes, a request cannot be read, an
// answer cannot be written, a request asks to close, or the table closes the
// connection. A request that may wait for the module is answered while the
// connection watches for a client that leaves: such a request is dropped
// (never answered) only when it was still waiting for the module.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router,
                                              ConnectionTable::Listing listing);

}  // namespace e_tarvo_driver::server
