// Handling of one cloud message: reading it, running the request it names
// through the module and port jobs, logging its arrival and writing the reply.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "driver/serial.hpp"
#include "error.hpp"
#include "records.hpp"

namespace e_tarvo_driver::ws_client {

// The reply text for "BILL", "CHECK", "INFO" and "PORTS" (success or failure);
// none for "PONG" and for a text that is not a valid message (logged at
// warning level). Never fails. Callers name the argument before awaiting.
boost::asio::awaitable<std::optional<std::string>> handle_message(std::string text);

// Certifies the bill (moved into the certification job) and answers
// "BILL_RESULT" with the invoice id.
boost::asio::awaitable<std::string> handle_bill(std::string invoice_id, BillInput bill);

// "CHECK_RESULT": "Ready" when the module answers its status, else
// "DeviceNotConnected" whatever the error.
boost::asio::awaitable<std::string> handle_check();

// "INFO_RESULT" with the module and taxpayer information or the error text.
boost::asio::awaitable<std::string> handle_info();

// "PORTS_RESULT" with the serial port report, or the error of the listing.
boost::asio::awaitable<std::string> handle_ports();

// The module operation of a check: a status read whose record is dropped.
Result<void> probe_ready(void* context, driver::ExchangeFn exchange);

}  // namespace e_tarvo_driver::ws_client
