// Request and response records of the local API: header look-ups, JSON
// answers, the path of a request target and the standard reason phrases.
#include "server/http_message.hpp"

#include <algorithm>

#include <boost/beast/http/status.hpp>

#include "http_text.hpp"
#include "json_writer.hpp"

namespace e_tarvo_driver::server {

namespace http = boost::beast::http;

namespace {

// A linear scan that returns a pointer into the vector. The pointer stays valid only until the
// headers vector changes, for example through set_header or add_header.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (http_text::ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

}  // namespace

const std::string* Request::header(std::string_view name) const {
  return find_header(headers, name);
}

const std::string* Response::header(std::string_view name) const {
  return find_header(headers, name);
}

std::vector<std::string> Response::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& h : headers)
    if (http_text::ascii_iequals(h.name, name)) values.push_back(h.value);
  return values;
}

void Response::set_header(std::string_view name, std::string value) {
  // The matching headers are erased and the new one is appended, so the replaced header moves to
  // the end. For example, [a, Vary, b] after set_header("vary", x) becomes [a, b, vary: x],
  // spelled as passed.
  std::erase_if(headers, [&](const Header& h) { return http_text::ascii_iequals(h.name, name); });
  add_header(name, std::move(value));
}

void Response::add_header(std::string_view name, std::string value) {
  // Duplicates are kept: repeated names stay separate entries, and header_values returns them in
  // insertion order.
  headers.push_back({std::string(name), std::move(value)});
}

std::string compact_json(const nlohmann::json& value) {
  return to_compact_json(value);
}

Response json_response(unsigned status, const nlohmann::json& body) {
  Response response;
  response.status = status;
  response.headers.push_back({"content-type", "application/json"});
  response.body = compact_json(body);
  return response;
}

std::string_view request_path(std::string_view target) {
  // Absolute form: "http://host:port/path?query".
  if (auto scheme = target.find("://");
      !target.starts_with('/') && scheme != std::string_view::npos) {
    auto rest = target.substr(scheme + 3);
    auto start = rest.find_first_of("/?");
    target = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  }
  auto path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

std::string_view reason_phrase(unsigned status) {
  // Any unsigned value is cast into the Beast status enum, and Beast's obsolete_reason returns the
  // standard text for the codes it knows.
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  // Beast answers "<unknown-status>" for codes it does not know.
  if (reason.starts_with('<')) return {};
  // The result views the same characters Beast returned; no copy is made.
  return {reason.data(), reason.size()};
}

}  // namespace e_tarvo_driver::server
