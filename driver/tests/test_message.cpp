// Cloud messages: every accepted form, the single problem reported for each
// kind of bad text (and which one wins), excerpts, and the replies byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "ws_client/message.hpp"

namespace e_tarvo_driver::ws_client {
namespace {

// Gives each parameterised case the suffix from its own name member, so the names within one suite
// must be distinct and made only of letters, digits and underscores, as gtest requires.
auto case_name = [](const auto& info) { return std::string(info.param.name); };

// Smallest bill the reader accepts here: only isf and invoice_number carry values and both lists
// are empty, so a parse of it must equal expected_bill() with every other member at its default.
const std::string BILL = R"({"isf":"ISF1","invoice_number":"F-1","products":[],"payments":[]})";

// The record BILL must read as: the two named members set, all others left as a default BillInput
// has them.
BillInput expected_bill() {
  BillInput b;
  b.isf = "ISF1";
  b.invoice_number = "F-1";
  return b;
}

// One accepted text and the message it must give. PrintTo prints only the name, so a failing case
// is reported by name instead of dumping the whole text and record.
struct ValidCase {
  const char* name;
  std::string text;
  IncomingMsg expected;
  friend void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }
};

class ParseIncomingValid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ParseIncomingValid, Reads) {
  auto msg = parse_incoming(GetParam().text);
  // Streaming the error makes a rejected form show the reader's own reason.
  ASSERT_TRUE(msg) << msg.error();
  EXPECT_EQ(*msg, GetParam().expected);
}

// Shared by every BILL form below: however the members are ordered, and whether the message or its
// payload comes as an object or an array, the result is the same Certify with invoice id INV-1.
const IncomingMsg CERTIFY = Certify{"INV-1", expected_bill()};

// The tag may stand anywhere among the members. Unknown members are ignored, even where they would
// be invalid in a BILL (PongWithBadBillMembers), and keys and tags are compared after their
// escapes are undone. In the array form the tag comes first and the fields follow in order. In
// BillAsArrayPayload the payload too is positional: of its nineteen elements, index 9 and 10 give
// isf and invoice_number and the last two give the empty lists.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseIncomingValid,
    ::testing::Values(
        ValidCase{"Check", R"({"type":"CHECK"})", Check{}},
        ValidCase{"Info", R"({"type":"INFO"})", Info{}},
        ValidCase{"Ports", R"({"type":"PORTS"})", Ports{}},
        ValidCase{"Pong", R"({"type":"PONG"})", Pong{}},
        ValidCase{"CheckWithExtraMembers",
                  R"({"x":[1,{"type":2}],"type":"CHECK","invoiceId":5,"payload":null})", Check{}},
        ValidCase{"PongWithBadBillMembers", R"({"invoiceId":5,"type":"PONG"})", Pong{}},
        ValidCase{"EscapedTagAndKey", R"({"\u0074ype":"\u0043HECK"})", Check{}},
        ValidCase{"WhiteSpaceAround", " \r\n\t{ \"type\" : \"INFO\" }\n ", Info{}},
        ValidCase{"Bill", R"({"type":"BILL","invoiceId":"INV-1","payload":)" + BILL + "}", CERTIFY},
        ValidCase{"BillTagLast", R"({"payload":)" + BILL + R"(,"invoiceId":"INV-1","type":"BILL"})",
                  CERTIFY},
        ValidCase{"BillTagBetween", R"({"invoiceId":"INV-1","type":"BILL","payload":)" + BILL + "}",
                  CERTIFY},
        ValidCase{
            "BillWithExtraMembers",
            R"({"type":"BILL","v":2,"invoiceId":"INV-1","meta":{"a":[]},"payload":)" + BILL + "}",
            CERTIFY},
        ValidCase{"ArrayCheck", R"(["CHECK"])", Check{}},
        ValidCase{"ArrayPong", R"( [ "PONG" ] )", Pong{}},
        ValidCase{"ArrayBill", R"(["BILL","INV-1",)" + BILL + "]", CERTIFY},
        ValidCase{"BillAsArrayPayload",
                  R"({"type":"BILL","invoiceId":"INV-1","payload":)"
                  R"([null,null,null,null,null,null,null,null,null,"ISF1","F-1",)"
                  R"(null,null,null,null,null,null,[],[]]})",
                  CERTIFY}),
    case_name);

// One rejected text and its whole error text; the comparison is exact, so the position suffix is
// checked as well.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string error;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class ParseIncomingError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseIncomingError, ExactText) {
  auto msg = parse_incoming(GetParam().text);
  // Asserting first keeps error() from being read on a value that parsed.
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error(), GetParam().error);
}

// The accepted tags in the order every unknown-tag error lists them.
const std::string ONE_OF = "expected one of `BILL`, `CHECK`, `INFO`, `PORTS`, `PONG`";

// Positions count from 1 and point at the last character read: in {"type":"PING"} column 14 is the
// closing quote of PING, in {} column 2 is the closing brace, and in {"type":5} column 9 is the 5.
// Tags match exactly, with case and surrounding spaces kept. In the array form the first element
// is the tag, so an empty array lacks it. A bare string is not a message.
INSTANTIATE_TEST_SUITE_P(
    Tag, ParseIncomingError,
    ::testing::Values(
        ErrorCase{"Ping", R"({"type":"PING"})",
                  "unknown variant `PING`, " + ONE_OF + " at line 1 column 14"},
        ErrorCase{"LowerCase", R"({"type":"bill"})",
                  "unknown variant `bill`, " + ONE_OF + " at line 1 column 14"},
        ErrorCase{"ReplyType", R"({"type":"BILL_RESULT"})",
                  "unknown variant `BILL_RESULT`, " + ONE_OF + " at line 1 column 21"},
        ErrorCase{"NotTrimmed", R"({"type":" CHECK"})",
                  "unknown variant ` CHECK`, " + ONE_OF + " at line 1 column 16"},
        ErrorCase{"NoType", "{}", "missing field `type` at line 1 column 2"},
        ErrorCase{"NoTypeWithMembers", R"({"a":1, "b":[]})",
                  "missing field `type` at line 1 column 15"},
        ErrorCase{"EmptyArray", "[ ]", "missing field `type` at line 1 column 3"},
        ErrorCase{"SecondType", R"({"type":"CHECK","type":"CHECK"})",
                  "duplicate field `type` at line 1 column 22"},
        ErrorCase{"TagInteger", R"({"type":5})",
                  "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        ErrorCase{"TagNull", R"({"type":null})",
                  "invalid type: null, expected variant identifier at line 1 column 12"},
        ErrorCase{"TagArrayElement", "[true]",
                  "invalid type: boolean `true`, expected variant identifier at line 1 column 5"},
        ErrorCase{"TagOnSecondLine", "{\n  \"type\": 5\n}",
                  "invalid type: integer `5`, expected variant identifier at line 2 column 11"},
        ErrorCase{"MessageString", R"("CHECK")",
                  "invalid type: string \"CHECK\", expected internally tagged enum IncomingMsg at "
                  "line 1 column 7"},
        ErrorCase{"MessageNumber", " 42",
                  "invalid type: integer `42`, expected internally tagged enum IncomingMsg at "
                  "line 1 column 3"},
        ErrorCase{"MessageNull", "null",
                  "invalid type: null, expected internally tagged enum IncomingMsg at line 1 "
                  "column 4"}),
    case_name);

// Errors inside a BILL carry no position, unlike tag errors, and with both members missing
// invoiceId is named first. In the array form the length counts the elements after the tag:
// ["BILL"] gives 0 and ["BILL","F1"] gives 1, while a surplus is reported by its full count, 3. A
// bad bill is found before the surplus element is counted, and CHECK and PONG take no elements
// after their tag.
INSTANTIATE_TEST_SUITE_P(
    Bill, ParseIncomingError,
    ::testing::Values(
        ErrorCase{"NoInvoiceIdNoPayload", R"({"type":"BILL"})", "missing field `invoiceId`"},
        ErrorCase{"NoPayload", R"({"type":"BILL","invoiceId":"F1"})", "missing field `payload`"},
        ErrorCase{"NoInvoiceId", R"({"type":"BILL","payload":)" + BILL + "}",
                  "missing field `invoiceId`"},
        ErrorCase{"NullInvoiceId", R"({"type":"BILL","invoiceId":null,"payload":)" + BILL + "}",
                  "invalid type: null, expected a string"},
        ErrorCase{"NumericInvoiceId", R"({"type":"BILL","payload":)" + BILL + R"(,"invoiceId":42})",
                  "invalid type: integer `42`, expected a string"},
        ErrorCase{"SecondInvoiceId",
                  R"({"type":"BILL","invoiceId":"a","invoiceId":"a","payload":)" + BILL + "}",
                  "duplicate field `invoiceId`"},
        ErrorCase{"SecondPayload",
                  R"({"type":"BILL","invoiceId":"a","payload":)" + BILL + R"(,"payload":0})",
                  "duplicate field `payload`"},
        ErrorCase{
            "PayloadLacksField",
            R"({"type":"BILL","invoiceId":"a","payload":{"isf":"I","products":[],"payments":[]}})",
            "missing field `invoice_number`"},
        ErrorCase{"PayloadNotRecord", R"({"type":"BILL","invoiceId":"a","payload":"x"})",
                  R"(invalid type: string "x", expected struct BillInput)"},
        ErrorCase{"ArrayTagOnly", R"(["BILL"])",
                  "invalid length 0, expected struct variant IncomingMsg::Certify with 2 elements"},
        ErrorCase{"ArrayNoBill", R"(["BILL","F1"])",
                  "invalid length 1, expected struct variant IncomingMsg::Certify with 2 elements"},
        ErrorCase{"ArraySurplus", R"(["BILL","F1",)" + BILL + ",null]",
                  "invalid length 3, expected 2 elements in sequence"},
        ErrorCase{"ArrayInvoiceIdNumber", R"(["BILL",5,)" + BILL + "]",
                  "invalid type: integer `5`, expected a string"},
        ErrorCase{"ArrayBadBillBeforeSurplus", R"(["BILL","F1",{},1])", "missing field `isf`"},
        ErrorCase{"ArrayCheckSurplus", R"(["CHECK",{}])",
                  "invalid length 1, expected 0 elements in sequence"},
        ErrorCase{"ArrayPongSurplus", R"(["PONG",1,2])",
                  "invalid length 2, expected 0 elements in sequence"}),
    case_name);

// With the 20 characters of {"type":"CHECK","x": before the brackets, 127 levels put the last '['
// at column 147, the column TooDeep expects; 126 levels, 127 in all, are still read
// (ParseIncomingDepth).
std::string nested_member(unsigned levels) {
  // The message object is level 1; the member holds `levels` more arrays.
  return R"({"type":"CHECK","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// Syntax errors carry positions too. The empty text fails at column 0, and trailing text is
// reported at its first character: column 18, after a 16-character message and a space.
// TagAfterBadInvoiceId shows that an unknown tag outranks a bad member met earlier in the text.
// TooDeepArrayForm fails at column 136, the 127th bracket after the 9 characters of ["CHECK",,
// which is again level 128 counting the outer array.
INSTANTIATE_TEST_SUITE_P(
    TextAndOrder, ParseIncomingError,
    ::testing::Values(
        ErrorCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"CutInObject", R"({"type":"CHECK")",
                  "EOF while parsing an object at line 1 column 15"},
        ErrorCase{"CutInBill", R"({"type":"BILL","invoiceId":"F1","payload":{"isf":)",
                  "EOF while parsing a value at line 1 column 49"},
        ErrorCase{"TwoValues", R"({"type":"CHECK"} {"type":"CHECK"})",
                  "trailing characters at line 1 column 18"},
        ErrorCase{"ValueThenText", "{\"type\":\"PONG\"}\nx",
                  "trailing characters at line 2 column 1"},
        // A problem met while reading the text wins over the members' problems...
        ErrorCase{"SyntaxBeforeMembers", R"({"type":"BILL","invoiceId":5,)",
                  "EOF while parsing an object at line 1 column 29"},
        // ...the tag fails at once, before the rest is read...
        ErrorCase{"TagBeforeLaterSyntax", R"({"type":"PING", !!!)",
                  "unknown variant `PING`, " + ONE_OF + " at line 1 column 14"},
        ErrorCase{"TagTypeBeforeLaterSyntax", R"({"type":{"a":)",
                  "invalid type: map, expected variant identifier at line 1 column 9"},
        ErrorCase{"TagArrayValue", R"({"type":["BILL"]})",
                  "invalid type: sequence, expected variant identifier at line 1 column 9"},
        ErrorCase{"SecondTypeBeforeItsValue", R"({"type":"CHECK","type":)",
                  "duplicate field `type` at line 1 column 22"},
        ErrorCase{"TagAfterBadInvoiceId", R"({"invoiceId":5,"type":"PONGX"})",
                  "unknown variant `PONGX`, " + ONE_OF + " at line 1 column 29"},
        // ...and the members' problems win over trailing text.
        ErrorCase{"MembersBeforeTrailing", R"({"type":"BILL"} x)", "missing field `invoiceId`"},
        ErrorCase{"ArrayMembersBeforeTrailing", R"(["INFO",1]])",
                  "invalid length 1, expected 0 elements in sequence"},
        ErrorCase{"TooDeep", nested_member(127), "recursion limit exceeded at line 1 column 147"},
        ErrorCase{"TooDeepArrayForm", R"(["CHECK",)" + std::string(200, '['),
                  "recursion limit exceeded at line 1 column 136"}),
    case_name);

// 126 arrays inside the object make 127 levels, one fewer than the TooDeep case, and the message
// is still read.
TEST(ParseIncomingDepth, MessageCountsAsFirstLevel) {
  auto msg = parse_incoming(nested_member(126));  // 127 levels in all
  ASSERT_TRUE(msg) << msg.error();
  EXPECT_EQ(*msg, IncomingMsg{Check{}});
}

// parse_msg_type uses the same tag table as the message reader but returns its error without a
// position; an empty tag is quoted as an empty pair of backticks.
TEST(ParseMsgType, ExactTagsOnly) {
  EXPECT_EQ(parse_msg_type("BILL"), MsgType::Certify);
  EXPECT_EQ(parse_msg_type("CHECK"), MsgType::Check);
  EXPECT_EQ(parse_msg_type("INFO"), MsgType::Info);
  EXPECT_EQ(parse_msg_type("PORTS"), MsgType::Ports);
  EXPECT_EQ(parse_msg_type("PONG"), MsgType::Pong);
  EXPECT_EQ(parse_msg_type("Check").error(), "unknown variant `Check`, " + ONE_OF);
  EXPECT_EQ(parse_msg_type("").error(), "unknown variant ``, " + ONE_OF);
}

struct ExcerptCase {
  const char* name;
  std::string text;
  // Expected length of the excerpt, which is always a prefix of text.
  std::size_t bytes;
  friend void PrintTo(const ExcerptCase& c, std::ostream* os) { *os << c.name; }
};

class Excerpt : public ::testing::TestWithParam<ExcerptCase> {};

TEST_P(Excerpt, CutAtCharacterBoundary) {
  const auto& c = GetParam();
  // Excerpts are at most 200 bytes and end on a UTF-8 character boundary: when byte 200 would fall
  // inside a character, the cut moves back to that character's first byte.
  EXPECT_EQ(msg_excerpt(c.text), std::string_view(c.text).substr(0, c.bytes));
}

// n ASCII letters of one byte each, so the offsets in the cases below are both byte and character
// counts.
std::string a(std::size_t n) {
  return std::string(n, 'a');
}

// Counting from 0, a(199)+"é" puts the two-byte é at bytes 199 and 200, so the cut falls inside it
// and the excerpt stops at 199. The three-byte dash after a(198) covers bytes 198 to 200 and gives
// 198, and the four-byte emoji after a(197) gives 197. A character that ends exactly at byte 200
// is kept, as with the é after a(198) or the emoji after a(196). Line breaks count as ordinary
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Cuts, Excerpt,
    ::testing::Values(ExcerptCase{"Short", "{\"type\":\n\"PING\"}", 16},
                      ExcerptCase{"Exactly200", a(200), 200}, ExcerptCase{"Ascii201", a(201), 200},
                      ExcerptCase{"Exactly200EndingInAccent", a(198) + "é", 200},
                      ExcerptCase{"AccentEndsAtCut", a(198) + "é" + "x", 200},
                      ExcerptCase{"AccentAcrossCut", a(199) + "é", 199},
                      ExcerptCase{"DashAcrossCutAt199", a(199) + "—", 199},
                      ExcerptCase{"DashAcrossCutAt198", a(198) + "— tail", 198},
                      ExcerptCase{"EmojiAcrossCut", a(197) + "😀", 197},
                      ExcerptCase{"EmojiEndsAtCut", a(196) + "😀" + "é", 200},
                      ExcerptCase{"LineBreaksKept", std::string(150, '\n') + a(60), 200}),
    case_name);

// Replies.

driver::CertificationResult sample_result() {
  // Ten distinct values given in member order; the expected reply below shows which member each
  // lands in.
  return {"QR", "SEC", "NIM1", "IFU1", "F-1", "2024-01-02 03:04:05", "12", "345", "FV", "REF"};
}

TEST(BillResult, SuccessInFixedOrderWithEscapedInvoiceId) {
  EXPECT_EQ(
      bill_result_json("a\"b\\c\x01\n\x7F"
                       "é/",
                       sample_result()),
      R"({"type":"BILL_RESULT","invoiceId":"a\"b\\c\u0001\n)"
      "\x7F"
      R"(é/","status":"success","data":{"qr_code":"QR","security_code":"SEC",)"
      R"("nim":"NIM1","ifu":"IFU1","invoice_number":"F-1","datetime":"2024-01-02 03:04:05",)"
      R"("bill_counter":"12","total_counter":"345","bill_type":"FV","qpa_reference":"REF"}})");
}

TEST(BillResult, Error) {
  // An error reply has status error and the DriverError's text in place of data; the invoice id is
  // still echoed.
  EXPECT_EQ(bill_result_json("F1", std::unexpected(DriverError::timeout())),
            R"({"type":"BILL_RESULT","invoiceId":"F1","status":"error",)"
            R"("error":"Timeout : pas de réponse du QPA dans les 30s"})");
  EXPECT_EQ(bill_result_json("F1", std::unexpected(DriverError::device_not_connected("x"))),
            R"({"type":"BILL_RESULT","invoiceId":"F1","status":"error",)"
            R"("error":"Module QPA non connecté : x"})");
}

TEST(BillResult, InvalidUtf8FromTheModuleIsReplacedNotThrown) {
  // The byte 0xE9 alone is not valid UTF-8, so the reply must hold U+FFFD, encoded EF BF BD, in
  // its place, with the letters around it kept.
  auto result = sample_result();
  result.qr_code = "A\xE9Z";  // a Latin-1 byte
  std::string json = bill_result_json("F1", result);
  EXPECT_NE(json.find(R"("qr_code":"A)"
                      "\xEF\xBF\xBD"
                      R"(Z")"),
            std::string::npos)
      << json;
}

TEST(CheckResult, ReadyOrNot) {
  // In both cases status is success; whether the module answered shows only in data.status.
  EXPECT_EQ(check_result_json(true),
            R"({"data":{"status":"Ready"},"status":"success","type":"CHECK_RESULT"})");
  EXPECT_EQ(check_result_json(false),
            R"({"data":{"status":"DeviceNotConnected"},"status":"success","type":"CHECK_RESULT"})");
}

TEST(InfoResult, SuccessKeysAscending) {
  // Every member of the information is written, unset ones as empty strings, and the keys come in
  // ascending order, for example psvb_d before sell_bill_counter.
  driver::DeviceInfo info;
  info.status.mid = "M1";
  info.status.tax_a = "18";
  info.status.psvb_d = "D";
  info.address_line1 = "Rue \"1\"";
  info.email = "e@x.bf";
  EXPECT_EQ(
      info_result_json(info),
      R"({"data":{"address_line1":"Rue \"1\"","address_line2":"","company_name":"","counter":"",)"
      R"("datetime":"","email":"e@x.bf","ifu":"","last_error":"","last_sync_date":"","mid":"M1",)"
      R"("pending_count":"","phone":"","psvb_a":"","psvb_b":"","psvb_c":"","psvb_d":"D",)"
      R"("sell_bill_counter":"","sent_count":"","settlement_bill_counter":"","tax_a":"18",)"
      R"("tax_b":"","tax_c":"","tax_d":"","tax_e":"","tax_f":"","tax_g":"","tax_h":"","tax_i":"",)"
      R"("tax_j":"","tax_k":"","tax_l":"","tax_m":"","tax_n":"","tax_o":"","tax_p":""},)"
      R"("status":"success","type":"INFO_RESULT"})");
}

TEST(InfoResult, Error) {
  // The error form has no data member, only error, status and type, still in ascending key order.
  EXPECT_EQ(
      info_result_json(std::unexpected(DriverError::device_not_connected("absent"))),
      R"({"error":"Module QPA non connecté : absent","status":"error","type":"INFO_RESULT"})");
}

TEST(PortsResult, SuccessAndError) {
  // Empty optionals are written as null and the empty port list as []; a failed listing gives an
  // error reply with the internal error's text.
  PortsReport report{.available = {},
                     .configured = std::nullopt,
                     .detected = std::nullopt,
                     .target_pid = "6119",
                     .target_vid = "03EB"};
  EXPECT_EQ(ports_result_json(report),
            R"({"data":{"available":[],"configured":null,"detected":null,"target_pid":"6119",)"
            R"("target_vid":"03EB"},)"
            R"("status":"success","type":"PORTS_RESULT"})");
  EXPECT_EQ(ports_result_json(std::unexpected(DriverError::internal("listing"))),
            R"({"error":"Erreur interne : listing","status":"error","type":"PORTS_RESULT"})");
}

}  // namespace
}  // namespace e_tarvo_driver::ws_client
