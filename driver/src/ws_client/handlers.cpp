// The cloud requests: each one logs its arrival, runs its module or port job
// and answers with its reply; unrecognised texts get a warning and no reply.
#include "ws_client/handlers.hpp"

#include <exception>
#include <utility>
#include <variant>

#include "config.hpp"
#include "driver/commands/invoice.hpp"
#include "driver/jobs.hpp"
#include "driver/queries.hpp"
#include "logging.hpp"
#include "replies.hpp"
#include "runtime.hpp"
#include "ws_client/message.hpp"

namespace e_tarvo_driver::ws_client {

namespace {

// Dispatches a message that was read; none for "PONG".
boost::asio::awaitable<std::optional<std::string>> dispatch(IncomingMsg message) {
  // The invoice id and bill are moved out of the variant into locals, and handle_bill takes them
  // by value.
  if (auto* certify = std::get_if<Certify>(&message)) {
    std::string invoice_id = std::move(certify->invoice_id);
    BillInput bill = std::move(certify->payload);
    co_return co_await handle_bill(std::move(invoice_id), std::move(bill));
  }
  if (std::holds_alternative<Check>(message)) co_return co_await handle_check();
  if (std::holds_alternative<Info>(message)) co_return co_await handle_info();
  if (std::holds_alternative<Ports>(message)) co_return co_await handle_ports();
  // Any alternative not tested above reaches this line and gets no reply.
  co_return std::nullopt;  // Pong
}

}  // namespace

// Used as the module operation of a check. The status record is discarded and only its error,
// moved out, is kept.
Result<void> probe_ready(void* context, driver::ExchangeFn exchange) {
  auto status = driver::read_status(context, exchange);
  if (!status) return std::unexpected(std::move(status.error()));
  return {};
}

boost::asio::awaitable<std::optional<std::string>> handle_message(std::string text) {
  try {
    auto message = parse_incoming(text);
    // A text that does not parse is logged with an excerpt of the text, and no reply is sent.
    if (!message) {
      log_warn(target::WS_CLIENT, "[wss] Message non reconnu : {} — payload: {}", message.error(),
               msg_excerpt(text));
      co_return std::nullopt;
    }
    IncomingMsg incoming = std::move(*message);
    co_return co_await dispatch(std::move(incoming));
  } catch (...) {
    // Nothing above is expected to throw; should it (memory exhausted), the
    // connection goes on without a reply.
    log_error(target::WS_CLIENT, "[wss] Erreur interne : {}",
              describe_exception(std::current_exception()));
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::string> handle_bill(std::string invoice_id, BillInput bill) {
  log_info(target::WS_CLIENT, "[wss] BILL reçu — invoiceId: {}", invoice_id);
  // The bill is captured by move so that the job owns it. mutable lets std::move(bill) hand the
  // lambda's own copy to certify_invoice.
  auto certify = [bill = std::move(bill)](void* context, driver::ExchangeFn exchange) mutable {
    return driver::certify_invoice(context, exchange, std::move(bill));
  };
  auto result = co_await driver::run_module_job(std::move(certify));
  if (result) {
    log_info(target::WS_CLIENT, "[wss] CERTIFIED {} — DGI# {}", invoice_id, result->invoice_number);
  } else {
    log_error(target::WS_CLIENT, "[wss] Erreur certification {} : {}", invoice_id,
              result.error().text());
  }
  // The whole result goes to bill_result_json, so a failed certification still answers with its
  // invoice id.
  co_return bill_result_json(invoice_id, result);
}

boost::asio::awaitable<std::string> handle_check() {
  log_info(target::WS_CLIENT, "[wss] CHECK reçu");
  auto probe = &probe_ready;
  // Only whether the probe succeeded reaches the reply; the error itself is dropped after the job.
  auto ready = co_await driver::run_module_job(probe);
  co_return check_result_json(ready.has_value());
}

boost::asio::awaitable<std::string> handle_info() {
  log_info(target::WS_CLIENT, "[wss] INFO reçu");
  auto read = &driver::read_device_info;
  auto info = co_await driver::run_module_job(read);
  // info_result_json receives the whole result, so an error becomes the reply's content rather
  // than ending the handler.
  co_return info_result_json(info);
}

boost::asio::awaitable<std::string> handle_ports() {
  log_info(target::WS_CLIENT, "[wss] PORTS reçu");
  auto ports = co_await driver::list_ports();
  // A failed listing answers at once, and port detection is skipped.
  if (!ports) co_return ports_result_json(std::unexpected(std::move(ports.error())));
  auto detected = co_await driver::detect_port();
  // The detection result is passed on as it came, together with the ports and the current
  // configuration.
  co_return ports_result_json(make_ports_report(std::move(*ports), std::move(detected), config()));
}

}  // namespace e_tarvo_driver::ws_client
