// Driver mode: configuration, banner, cloud client task and the local HTTP
// API, served until the process ends.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace e_tarvo_driver {

// Does not complete in normal operation.
boost::asio::awaitable<void> run_driver();

}  // namespace e_tarvo_driver
