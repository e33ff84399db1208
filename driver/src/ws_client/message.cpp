// Reading the cloud service's messages in one pass (the "type" tag is matched
// as soon as it is met) and writing the driver's JSON replies.
#include "ws_client/message.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "text.hpp"

namespace e_tarvo_driver::ws_client {

namespace {

using json::Value;

constexpr std::string_view TAG = "type";
// In object form this is the member name that holds the variant; in array form the tag is the
// first element and has no name.
constexpr std::array<std::string_view, 5> TAGS = {"BILL", "CHECK", "INFO", "PORTS", "PONG"};

// Reads the value of the tag member (after its ':'): a string naming one of
// the variants. Anything else fails at once, at the reader's position.
std::expected<MsgType, std::string> read_tag(json::Reader& reader) {
  if (reader.peek() == '"') {
    auto tag = reader.read_string();
    if (!tag) return std::unexpected(std::move(tag.error()));
    auto type = parse_msg_type(*tag);
    if (!type) return std::unexpected(reader.error_here(type.error()));
    return *type;
  }
  // For a value that is not a string, only its head is read, which is enough to name its kind in
  // the error. For example, a number gives an invalid type error that expects a "variant
  // identifier".
  auto head = reader.read_head();
  if (!head) return std::unexpected(std::move(head.error()));
  return std::unexpected(reader.error_here(json::invalid_type(*head, "variant identifier")));
}

// What the reading of the text itself gives: the tag and the members or
// elements set aside for the variant.
struct Tagged {
  MsgType type;
  // Chooses which of members or elements is filled; the other one stays empty.
  bool array_form = false;
  std::vector<json::Member> members;  // object form
  std::vector<Value> elements;        // array form, after the tag
};

// The tag may come before, between or after the other members. Those members are kept as values
// and read only once the tag is known, so the text is read in a single pass.
std::expected<Tagged, std::string> read_object_form(json::Reader& reader) {
  if (auto e = reader.enter(1); !e) return std::unexpected(std::move(e.error()));
  std::optional<MsgType> type;
  std::vector<json::Member> members;
  for (bool first = true;; first = false) {
    auto key = reader.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    // An empty optional means the object has closed.
    if (!*key) break;
    // A second tag is rejected before its colon is read, so the error points just after the
    // repeated key.
    if (**key == TAG && type) return std::unexpected(reader.error_here(json::duplicate_field(TAG)));
    if (auto colon = reader.expect_colon(); !colon)
      return std::unexpected(std::move(colon.error()));
    // The tag's value is not stored among the members, so the variant readers never see "type".
    if (**key == TAG) {
      auto t = read_tag(reader);
      if (!t) return std::unexpected(std::move(t.error()));
      type = *t;
      continue;
    }
    auto value = reader.read_value(1);
    if (!value) return std::unexpected(std::move(value.error()));
    members.emplace_back(std::move(**key), std::move(*value));
  }
  // For example, {"invoiceId":"a"} reaches its closing brace with no tag and fails here with a
  // missing "type".
  if (!type) return std::unexpected(reader.error_here(json::missing_field(TAG)));
  return Tagged{*type, false, std::move(members), {}};
}

// The first element must be the tag, as in ["BILL","id",{...}] or ["CHECK"]. An empty [] fails at
// once with a missing "type".
std::expected<Tagged, std::string> read_array_form(json::Reader& reader) {
  if (auto e = reader.enter(1); !e) return std::unexpected(std::move(e.error()));
  auto more = reader.next_element(true);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::unexpected(reader.error_here(json::missing_field(TAG)));
  auto type = read_tag(reader);
  if (!type) return std::unexpected(std::move(type.error()));
  std::vector<Value> elements;
  for (;;) {
    more = reader.next_element(false);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto value = reader.read_value(1);
    if (!value) return std::unexpected(std::move(value.error()));
    elements.push_back(std::move(*value));
  }
  return Tagged{*type, true, {}, std::move(elements)};
}

// Moves the string out of the value and leaves it moved-from, so each value can be read only once.
std::expected<std::string, std::string> read_invoice_id(Value& value) {
  auto* id = std::get_if<std::string>(&value.data);
  if (!id) return std::unexpected(json::invalid_type(value, "a string"));
  return std::move(*id);
}

std::expected<IncomingMsg, std::string> read_certify(Tagged& tagged) {
  std::optional<std::string> invoice_id;
  std::optional<BillInput> payload;
  if (tagged.array_form) {
    constexpr std::string_view EXPECTED = "struct variant IncomingMsg::Certify with 2 elements";
    auto& elements = tagged.elements;
    // Checks run in element order, then on length. ["BILL"] gives invalid_length(0), and
    // ["BILL","x"] gives invalid_length(1) once "x" is read. Three valid elements fail only after
    // both the id and the bill are read.
    if (elements.empty()) return std::unexpected(json::invalid_length(0, EXPECTED));
    auto id = read_invoice_id(elements[0]);
    if (!id) return std::unexpected(std::move(id.error()));
    if (elements.size() < 2) return std::unexpected(json::invalid_length(1, EXPECTED));
    auto bill = read_bill(elements[1]);
    if (!bill) return std::unexpected(std::move(bill.error()));
    if (elements.size() > 2) {
      return std::unexpected(json::invalid_length(elements.size(), "2 elements in sequence"));
    }
    return Certify{std::move(*id), std::move(*bill)};
  }
  // Members other than invoiceId and payload are ignored. Errors surface in member order, so a bad
  // invoiceId that comes first is reported before a repeated payload.
  for (auto& [name, value] : tagged.members) {
    if (name == "invoiceId") {
      if (invoice_id) return std::unexpected(json::duplicate_field(name));
      auto id = read_invoice_id(value);
      if (!id) return std::unexpected(std::move(id.error()));
      invoice_id = std::move(*id);
    } else if (name == "payload") {
      if (payload) return std::unexpected(json::duplicate_field(name));
      auto bill = read_bill(value);
      if (!bill) return std::unexpected(std::move(bill.error()));
      payload = std::move(*bill);
    }
  }
  // Checked only after every member is read; a missing invoiceId is reported before a missing
  // payload.
  if (!invoice_id) return std::unexpected(json::missing_field("invoiceId"));
  if (!payload) return std::unexpected(json::missing_field("payload"));
  return Certify{std::move(*invoice_id), std::move(*payload)};
}

// The variants without content: extra members are ignored, extra array
// elements are not.
template <class V>
std::expected<IncomingMsg, std::string> read_unit(const Tagged& tagged) {
  // For example, ["PONG",1] fails with invalid_length(1, "0 elements in sequence"), while
  // {"type":"PONG","x":1} gives Pong.
  if (tagged.array_form && !tagged.elements.empty()) {
    return std::unexpected(json::invalid_length(tagged.elements.size(), "0 elements in sequence"));
  }
  return V{};
}

std::expected<IncomingMsg, std::string> read_variant(Tagged& tagged) {
  switch (tagged.type) {
    case MsgType::Certify:
      return read_certify(tagged);
    case MsgType::Check:
      return read_unit<Check>(tagged);
    case MsgType::Info:
      return read_unit<Info>(tagged);
    case MsgType::Ports:
      return read_unit<Ports>(tagged);
    case MsgType::Pong:
      return read_unit<Pong>(tagged);
  }
  // Reached only for a MsgType value outside the listed cases.
  return std::unexpected(std::string("unreachable message type"));
}

// A non-null error selects the error form, and data is then dropped. A plain nlohmann::json object
// keeps its keys sorted, so keys come out as data or error, then status, then type.
nlohmann::json reply(std::string_view type, const std::string* error, nlohmann::json data) {
  nlohmann::json out;
  out["type"] = type;
  if (error) {
    out["status"] = "error";
    out["error"] = *error;
  } else {
    out["status"] = "success";
    out["data"] = std::move(data);
  }
  return out;
}

}  // namespace

std::expected<MsgType, std::string> parse_msg_type(std::string_view tag) {
  for (std::size_t i = 0; i < TAGS.size(); ++i) {
    // The match is exact and case-sensitive, so "bill" is rejected.
    if (tag == TAGS[i]) return static_cast<MsgType>(i);
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `{}`", tag, fmt::join(TAGS, "`, `")));
}

std::expected<IncomingMsg, std::string> parse_incoming(std::string_view text) {
  json::Reader reader(text);
  const int first = reader.peek();
  // Any other text is read as a whole value so that the error can name its kind. For example, "42"
  // fails with an invalid type that expects "internally tagged enum IncomingMsg".
  if (first != '{' && first != '[') {
    auto value = reader.read_value(0);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::unexpected(
        reader.error_here(json::invalid_type(*value, "internally tagged enum IncomingMsg")));
  }
  auto tagged = first == '{' ? read_object_form(reader) : read_array_form(reader);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // Variant errors come before the trailing-text check. For example, {"type":"BILL"} x reports the
  // missing invoiceId, not the trailing characters.
  auto message = read_variant(*tagged);
  if (!message) return message;
  if (!reader.at_end()) return std::unexpected(reader.error_at_next("trailing characters"));
  return message;
}

std::string_view msg_excerpt(std::string_view text) {
  // utf8_prefix gives the byte count to keep. The returned view points into text, so it must not
  // outlive it.
  return text.substr(0, e_tarvo_driver::text::utf8_prefix(text, MSG_EXCERPT_BYTES));
}

std::string bill_result_json(std::string_view invoice_id,
                             const Result<driver::CertificationResult>& result) {
  // ordered_json keeps insertion order: type, invoiceId, status, then data or error.
  nlohmann::ordered_json out;
  out["type"] = "BILL_RESULT";
  out["invoiceId"] = invoice_id;
  if (result) {
    out["status"] = "success";
    // Starts as an explicit object, so a result with no fields still writes {} instead of null.
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    driver::for_each_field(*result, [&](std::string_view name, const std::string& value) {
      data[std::string(name)] = value;
    });
    out["data"] = std::move(data);
  } else {
    out["status"] = "error";
    out["error"] = result.error().text();
  }
  return to_compact_json(out);
}

std::string check_result_json(bool ready) {
  nlohmann::json data;
  // Always the success form; only the status inside data varies.
  data["status"] = ready ? "Ready" : "DeviceNotConnected";
  return to_compact_json(reply("CHECK_RESULT", nullptr, std::move(data)));
}

std::string info_result_json(const Result<driver::DeviceInfo>& result) {
  if (!result) {
    // The error text is copied into a local so that reply can take its address; the empty data is
    // dropped in that case.
    std::string error = result.error().text();
    return to_compact_json(reply("INFO_RESULT", &error, {}));
  }
  return to_compact_json(reply("INFO_RESULT", nullptr, device_info_json(*result)));
}

std::string ports_result_json(const Result<PortsReport>& report) {
  if (!report) {
    std::string error = report.error().text();
    return to_compact_json(reply("PORTS_RESULT", &error, {}));
  }
  return to_compact_json(reply("PORTS_RESULT", nullptr, ports_report_json(*report)));
}

}  // namespace e_tarvo_driver::ws_client
