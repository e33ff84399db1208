// The local API's request and response records as the layers and the routes
// see them, and the helpers that build JSON answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging.hpp"

namespace e_tarvo_driver::server {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// A request as the layers and the routes see it.
struct Request {
  std::string method;  // as received: "GET", "OPTIONS", "get", ...
  std::string target;  // the request target: path and query
  std::string version = "HTTP/1.1";
  std::vector<Header> headers;
  // The request-tracing span, while the request is inside the layers.
  const LogSpan* span = nullptr;

  // The first header of that name (names compare case-insensitively).
  const std::string* header(std::string_view name) const;
};

// A complete answer: status, headers and body. The connection adds
// "content-length" and "date" and leaves the body out for HEAD.
struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;

  const std::string* header(std::string_view name) const;
  // Every header of that name (case-insensitive), in order.
  std::vector<std::string> header_values(std::string_view name) const;
  // Replaces every header of that name by one.
  void set_header(std::string_view name, std::string value);
  void add_header(std::string_view name, std::string value);
};

// Compact JSON text; invalid UTF-8 in texts is replaced, never thrown.
std::string compact_json(const nlohmann::json& value);

// An answer with a compact JSON body and "content-type" "application/json".
Response json_response(unsigned status, const nlohmann::json& body);

// The path of a request target without its query ("" stays "").
std::string_view request_path(std::string_view target);

// The standard reason phrase of a status ("Service Unavailable"), or "".
std::string_view reason_phrase(unsigned status);

}  // namespace e_tarvo_driver::server
