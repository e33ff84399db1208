// The error reply of the local API: a driver error's code and display text,
// sent with the HTTP status of its variant.
#include <string>

#include <nlohmann/json.hpp>

#include "server/handlers/handlers.hpp"

namespace e_tarvo_driver::server {

Response into_response(DriverError error) {
  nlohmann::json body = nlohmann::json::object();
  body["code"] = std::string(error.code());
  body["message"] = error.text();
  return json_response(error.http_status(), body);
}

}  // namespace e_tarvo_driver::server
