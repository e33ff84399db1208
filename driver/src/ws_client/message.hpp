// The cloud service's messages and the driver's replies: reading an incoming
// text strictly, quoting an unrecognised one, and writing the four replies.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "driver/commands/invoice.hpp"
#include "driver/queries.hpp"
#include "error.hpp"
#include "records.hpp"
#include "replies.hpp"

namespace e_tarvo_driver::ws_client {

// "BILL": certify the bill; the invoice id is echoed in the reply.
struct Certify {
  std::string invoice_id;
  BillInput payload;
  bool operator==(const Certify&) const = default;
};
// "CHECK", "INFO", "PORTS", "PONG".
struct Check {
  bool operator==(const Check&) const = default;
};
struct Info {
  bool operator==(const Info&) const = default;
};
struct Ports {
  bool operator==(const Ports&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};

using IncomingMsg = std::variant<Certify, Check, Info, Ports, Pong>;

// The variant that a "type" value names, in the variants' order.
enum class MsgType { Certify, Check, Info, Ports, Pong };

// Exact match of "BILL", "CHECK", "INFO", "PORTS", "PONG"; any other text
// gives "unknown variant `{}`, expected one of `BILL`, ...".
std::expected<MsgType, std::string> parse_msg_type(std::string_view tag);

// Reads one message text. The error is the single problem reported: the
// first met while reading the text (with its position), else the first in
// the members read for the variant (without position), else text after the
// value (with position).
std::expected<IncomingMsg, std::string> parse_incoming(std::string_view text);

// Largest number of bytes of an unrecognised text quoted in its log line.
inline constexpr std::size_t MSG_EXCERPT_BYTES = 200;

// The first MSG_EXCERPT_BYTES bytes of `text`, moved back to the start of a
// character that the cut would split.
std::string_view msg_excerpt(std::string_view text);

// The replies, compact JSON. "BILL_RESULT" keeps the order type, invoiceId,
// status, data|error; the others are generic maps (keys ascending).
std::string bill_result_json(std::string_view invoice_id,
                             const Result<driver::CertificationResult>& result);
std::string check_result_json(bool ready);
std::string info_result_json(const Result<driver::DeviceInfo>& result);
std::string ports_result_json(const Result<PortsReport>& report);

}  // namespace e_tarvo_driver::ws_client
