// The strict JSON reader of the driver's incoming texts: one pass over the
// bytes, members kept in text order, UTF-8 and escapes checked, nesting bounded.
#include "json_reader.hpp"
#include "json_writer.hpp"

#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace e_tarvo_driver::json {

namespace {

// These end-of-input texts are shared by several steps. error_here adds the " at line … column …"
// suffix to each of them.
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view CONTROL_IN_STRING =
    "control character (\\u0000-\\u001F) found while parsing a string";

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number that std::from_chars finds out of range either overflows (its
// magnitude is at least 1) or underflows to zero. `text` is a valid JSON number.
bool overflows(std::string_view text) {
  // The text has already passed read_number, so it holds at least one digit before any point.
  // Every index read below is within it.
  std::size_t i = text[0] == '-' ? 1 : 0;
  long long int_digits = 0;  // digits before the point, leading zeros dropped
  long long leading_fraction_zeros = 0;
  bool nonzero_seen = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (text[i] != '0') nonzero_seen = true;
    if (nonzero_seen) ++int_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      // For a number with no nonzero integer digit, the zeros between the point and the first
      // nonzero digit set its magnitude. For example, "0.005" has two such zeros.
      if (!nonzero_seen && text[i] == '0') ++leading_fraction_zeros;
      if (text[i] != '0') nonzero_seen = true;
    }
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    // A valid exponent has at least one digit after the 'e' and an optional sign, so text[i] is in
    // range here.
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // The exponent saturates at 10^9, so a very long exponent cannot overflow the long long. An
      // exponent that large already decides the sign of the magnitude.
      exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  // Decimal magnitude of the leading digit.
  long long magnitude =
      int_digits > 0 ? int_digits - 1 + exponent : exponent - leading_fraction_zeros - 1;
  // Traced: "1e400" has int_digits 1 and exponent 400, so magnitude 400 (overflow). "0.005e-400"
  // has int_digits 0, two leading fraction zeros and exponent -400, so magnitude -400-2-1 = -403
  // (underflow).
  return magnitude >= 0;
}

}  // namespace

// Strings are quoted with append_json_string, so control characters appear escaped in the
// description. For example, a string holding a newline is shown as "string \"a\\nb\"".
std::string describe(const Value& value) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(const Number& n) const {
      return fmt::format("{} `{}`", n.is_integer ? "integer" : "floating point", n.text);
    }
    std::string operator()(const std::string& s) const {
      std::string out = "string ";
      append_json_string(out, s);
      return out;
    }
    std::string operator()(const std::vector<Value>&) const { return "sequence"; }
    std::string operator()(const std::vector<Member>&) const { return "map"; }
  };
  return std::visit(Visitor{}, value.data);
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

Reader::Reader(std::string_view text) : text_(text) {}

void Reader::skip_white_space() {
  while (pos_ < text_.size() && is_white_space(text_[pos_])) ++pos_;
}

// The byte is widened through unsigned char, so a byte 0xFF becomes 255 and cannot be mistaken for
// the -1 that marks the end.
int Reader::peek() {
  skip_white_space();
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

bool Reader::at_end() {
  return peek() < 0;
}

Position Reader::position() const {
  std::string_view read = text_.substr(0, pos_);
  std::size_t line_start = read.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  return {static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n')) + 1,
          pos_ - line_start};
}

std::string Reader::error_here(std::string_view message) const {
  Position p = position();
  return fmt::format("{} at line {} column {}", message, p.line, p.column);
}

std::string Reader::error_at_next(std::string_view message) {
  if (pos_ < text_.size()) ++pos_;
  return error_here(message);
}

// Containers are read at depth + 1, so the outermost array or object is level 1 and enter compares
// that level with MAX_DEPTH.
std::expected<Value, std::string> Reader::read_value(unsigned depth) {
  switch (peek()) {
    case -1:
      return std::unexpected(error_here(EOF_VALUE));
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return Value{std::move(*s)};
    }
    case '[':
      return read_array(depth + 1);
    case '{':
      return read_object(depth + 1);
    case 't':
      return read_literal("true", Value{true});
    case 'f':
      return read_literal("false", Value{false});
    case 'n':
      return read_literal("null", Value{nullptr});
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return read_number();
    default:
      return std::unexpected(error_at_next("expected value"));
  }
}

// The bracket is consumed without enter's depth check. The reader is then left inside the
// container and the returned empty value only describes it.
std::expected<Value, std::string> Reader::read_head() {
  int c = peek();
  if (c == '[') {
    ++pos_;
    return Value{std::vector<Value>{}};
  }
  if (c == '{') {
    ++pos_;
    return Value{std::vector<Member>{}};
  }
  return read_value(0);
}

// Only the word's bytes are checked. In "truex", the 'x' is left for the caller, where it fails as
// trailing characters or a missing separator. In "tru" at the end of the text, the error is
// EOF_VALUE.
std::expected<Value, std::string> Reader::read_literal(std::string_view word, Value value) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return std::unexpected(error_here(EOF_VALUE));
    if (text_[pos_] != expected) return std::unexpected(error_at_next("invalid literal"));
    ++pos_;
  }
  return value;
}

std::expected<Value, std::string> Reader::read_number() {
  const std::size_t start = pos_;
  Number number;
  number.is_integer = true;
  auto digits = [&] {
    std::size_t first = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ > first;
  };
  // read_value calls this only after peek() showed '-' or a digit, so pos_ is within the text
  // here.
  if (text_[pos_] == '-') {
    number.negative = true;
    ++pos_;
  }
  // A leading zero may not be followed by another digit. "0", "-0" and "0.5" are read, but "01"
  // fails at the '1'. A lone "-" fails in digits().
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) {
      return std::unexpected(error_at_next("invalid number"));
    }
  } else if (!digits()) {
    return std::unexpected(error_at_next("invalid number"));
  }
  // Any fraction or exponent marks the number as not an integer, even "1.0" or "1e2".
  if (pos_ < text_.size() && text_[pos_] == '.') {
    number.is_integer = false;
    ++pos_;
    if (!digits()) return std::unexpected(error_at_next("invalid number"));
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    number.is_integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits()) return std::unexpected(error_at_next("invalid number"));
  }
  std::string_view text = text_.substr(start, pos_ - start);
  // from_chars reads the JSON text itself. The grammar checked above lies within the general
  // format that from_chars accepts.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number.as_double);
  // from_chars reports values beyond the double range as out of range without giving a usable
  // value, so overflows() decides between infinity and zero from the digits.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the float's range a number reads as the infinity of its sign;
    // below it, as the zero of its sign.
    const double magnitude = overflows(text) ? std::numeric_limits<double>::infinity() : 0.0;
    number.as_double = number.negative ? -magnitude : magnitude;
  } else if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(error_here("invalid number"));
  }
  // The text as written is kept beside the double, so integer digits a double cannot hold exactly
  // stay available.
  number.text = std::string(text);
  return Value{std::move(number)};
}

std::expected<std::string, std::string> Reader::read_string() {
  if (peek() != '"') return std::unexpected(error_at_next("expected string"));
  ++pos_;
  std::string out;
  for (;;) {
    // Plain ASCII bytes are scanned and appended in one run. Only a quote, a backslash, a control
    // byte or a byte of 0x80 and up stops the scan.
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++pos_;
    }
    out.append(text_.substr(run, pos_ - run));
    if (pos_ >= text_.size()) return std::unexpected(error_here(EOF_STRING));
    auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '"') {
      ++pos_;
      return out;
    }
    // Raw control bytes must be escaped in JSON. A raw tab or newline inside a string fails here.
    if (b < 0x20) return std::unexpected(error_at_next(CONTROL_IN_STRING));
    // Bytes of 0x80 and up go to read_utf8, which checks a whole sequence and appends it
    // unchanged.
    auto step = b == '\\' ? read_escape(out) : read_utf8(out);
    if (!step) return std::unexpected(std::move(step.error()));
  }
}

std::expected<std::uint32_t, std::string> Reader::read_hex4() {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return std::unexpected(error_here(EOF_STRING));
    int digit = hex_value(text_[pos_]);
    if (digit < 0) return std::unexpected(error_at_next("invalid escape"));
    ++pos_;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

std::expected<void, std::string> Reader::read_escape(std::string& out) {
  ++pos_;  // the reverse solidus
  if (pos_ >= text_.size()) return std::unexpected(error_here(EOF_STRING));
  char e = text_[pos_++];
  switch (e) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error_here("invalid escape"));
  }
  auto cp = read_hex4();
  if (!cp) return std::unexpected(std::move(cp.error()));
  // A low surrogate may only follow a high one, so one standing first is refused.
  if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
    return std::unexpected(error_here("lone surrogate in \\u escape"));
  }
  if (*cp >= 0xD800 && *cp <= 0xDBFF) {
    if (pos_ >= text_.size()) return std::unexpected(error_here(EOF_STRING));
    if (text_.substr(pos_, 2) != "\\u") {
      return std::unexpected(error_here("lone surrogate in \\u escape"));
    }
    pos_ += 2;
    auto low = read_hex4();
    if (!low) return std::unexpected(std::move(low.error()));
    if (*low < 0xDC00 || *low > 0xDFFF) {
      return std::unexpected(error_here("lone surrogate in \\u escape"));
    }
    *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
  }
  text::append_utf8(out, *cp);
  return {};
}

std::expected<void, std::string> Reader::read_utf8(std::string& out) {
  constexpr std::string_view INVALID = "invalid UTF-8 in string";
  auto lead = static_cast<unsigned char>(text_[pos_]);
  // Continuation bytes 0x80–0xBF and the overlong two-byte leads 0xC0–0xC1 cannot start a
  // sequence. Neither can any lead above 0xF4.
  if (lead < 0xC2 || lead > 0xF4) return std::unexpected(error_at_next(INVALID));
  // The lead fixes the length: 0xC2–0xDF gives 2 bytes, 0xE0–0xEF gives 3 and 0xF0–0xF4 gives 4.
  const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // Narrowing the second byte's range refuses overlong forms: after 0xE0 it must be at least 0xA0,
  // and after 0xF0 at least 0x90.
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;  // no surrogates
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  const std::size_t start = pos_++;
  for (std::size_t i = 1; i < length; ++i) {
    if (pos_ >= text_.size()) return std::unexpected(error_here(EOF_STRING));
    auto b = static_cast<unsigned char>(text_[pos_]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) {
      return std::unexpected(error_at_next(INVALID));
    }
    ++pos_;
  }
  // The sequence was checked in place, so its bytes are copied without being decoded.
  out.append(text_.substr(start, length));
  return {};
}

// The bracket is consumed before the check, so the error column points at it. Level 127 is
// accepted and level 128 fails.
std::expected<void, std::string> Reader::enter(unsigned level) {
  ++pos_;  // the opening bracket
  if (level > MAX_DEPTH) return std::unexpected(error_here("recursion limit exceeded"));
  return {};
}

// An empty object ends at once. After a member, only ',' or '}' may follow, and a '}' right after
// a ',' is reported as a trailing comma.
std::expected<std::optional<std::string>, std::string> Reader::next_key(bool first) {
  int c = peek();
  if (c == '}') {
    ++pos_;
    return std::nullopt;
  }
  if (!first) {
    if (c < 0) return std::unexpected(error_here(EOF_OBJECT));
    if (c != ',') return std::unexpected(error_at_next("expected `,` or `}`"));
    ++pos_;
    c = peek();
    if (c == '}') return std::unexpected(error_at_next("trailing comma"));
  }
  if (c < 0) return std::unexpected(error_here(EOF_OBJECT));
  if (c != '"') return std::unexpected(error_at_next("key must be a string"));
  auto key = read_string();
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<std::string>(std::move(*key));
}

std::expected<void, std::string> Reader::expect_colon() {
  int c = peek();
  if (c < 0) return std::unexpected(error_here(EOF_OBJECT));
  if (c != ':') return std::unexpected(error_at_next("expected `:`"));
  ++pos_;
  return {};
}

// "[]" ends at once. After an element, a ',' must be followed by another element, so "[1,]" fails
// as a trailing comma.
std::expected<bool, std::string> Reader::next_element(bool first) {
  int c = peek();
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (c < 0) return std::unexpected(error_here(EOF_LIST));
  if (first) return true;
  if (c != ',') return std::unexpected(error_at_next("expected `,` or `]`"));
  ++pos_;
  if (peek() == ']') return std::unexpected(error_at_next("trailing comma"));
  return true;
}

std::expected<Value, std::string> Reader::read_array(unsigned level) {
  if (auto e = enter(level); !e) return std::unexpected(std::move(e.error()));
  std::vector<Value> elements;
  for (bool first = true;; first = false) {
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto element = read_value(level);
    // On error the expected already holds the message, so it is passed up as it is.
    if (!element) return element;
    elements.push_back(std::move(*element));
  }
  return Value{std::move(elements)};
}

std::expected<Value, std::string> Reader::read_object(unsigned level) {
  if (auto e = enter(level); !e) return std::unexpected(std::move(e.error()));
  std::vector<Member> members;
  for (bool first = true;; first = false) {
    auto key = next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (auto colon = expect_colon(); !colon) return std::unexpected(std::move(colon.error()));
    auto value = read_value(level);
    if (!value) return value;
    // Duplicate keys are all kept, in the order they appear in the text, for the caller to judge.
    members.emplace_back(std::move(**key), std::move(*value));
  }
  return Value{std::move(members)};
}

// The top value is read at depth 0. Anything other than white space after it fails as trailing
// characters, for example the second value in "1 2".
std::expected<Value, std::string> parse(std::string_view text) {
  Reader reader(text);
  auto value = reader.read_value(0);
  if (!value) return value;
  if (!reader.at_end()) return std::unexpected(reader.error_at_next("trailing characters"));
  return value;
}

}  // namespace e_tarvo_driver::json
