// The four route handlers of the local API and the error reply of a failed
// module or port operation.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "server/mod.hpp"

namespace e_tarvo_driver::server {

// 200: device ids, mock, "saas", "ok", the current UTC time, "1.0.0". Runs no
// job and takes no lock.
boost::asio::awaitable<Response> health_handler();

// 200: {"status":"Ready"}, or {"error":text,"status":"DeviceNotConnected"}.
boost::asio::awaitable<Response> check_handler();

// 200 with the module and taxpayer information, or the error reply.
boost::asio::awaitable<Response> info_handler();

// 200 with the serial port report, or the error reply of a failed listing.
boost::asio::awaitable<Response> ports_handler();

// {"code","message"} with the HTTP status of the error's variant.
Response into_response(DriverError error);

// The "timestamp" of the health reply: "2024-05-01T08:30:00.250+00:00", with
// no fraction, or 3, 6 or 9 digits, the fewest that hold it exactly.
std::string health_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> time);

}  // namespace e_tarvo_driver::server
