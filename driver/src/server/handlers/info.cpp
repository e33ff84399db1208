// "/check", "/info" and "/ports": module status and information through module
// jobs, and the serial port report through the port listing and detection.
#include "server/handlers/handlers.hpp"

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "driver/jobs.hpp"
#include "driver/queries.hpp"
#include "replies.hpp"

namespace e_tarvo_driver::server {

// "/check" always answers 200. A failed status read is reported in the body as
// "DeviceNotConnected" together with the error text, so a client tells the two states apart by the
// "status" field, not by the HTTP code.
boost::asio::awaitable<Response> check_handler() {
  auto operation = &driver::read_status;
  auto status = co_await driver::run_module_job(operation, driver::JobWait::UntilCancelled);
  if (status) co_return json_response(200, {{"status", "Ready"}});
  co_return json_response(200,
                          {{"error", status.error().text()}, {"status", "DeviceNotConnected"}});
}

boost::asio::awaitable<Response> info_handler() {
  auto operation = &driver::read_device_info;
  auto info = co_await driver::run_module_job(operation, driver::JobWait::UntilCancelled);
  // Unlike "/check", a failed read is answered with whatever error response into_response builds
  // from the module error.
  if (!info) co_return into_response(std::move(info.error()));
  co_return json_response(200, device_info_json(*info));
}

boost::asio::awaitable<Response> ports_handler() {
  // The configuration reference is taken before the first await and used only after both awaits
  // have finished.
  const RuntimeConfig& cfg = config();
  auto ports = co_await driver::list_ports();
  // A failure to list the ports ends the request before any detection runs.
  if (!ports) co_return into_response(std::move(ports.error()));
  auto detected = co_await driver::detect_port();
  // The detection result is not checked here: success or failure, it is handed on to
  // make_ports_report along with the listed ports.
  co_return json_response(
      200, ports_report_json(make_ports_report(std::move(*ports), std::move(detected), cfg)));
}

}  // namespace e_tarvo_driver::server
