// A strict JSON reader for the texts the driver receives: it keeps every
// object member in text order (duplicates included, so that record readers can
// refuse them), limits nesting depth and reports errors with their position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace e_tarvo_driver::json {

struct Value;

struct Number {
  std::string text;         // as written
  double as_double = 0;     // nearest double
  bool is_integer = false;  // no fraction and no exponent
  bool negative = false;
  bool operator==(const Number&) const = default;
};

// One object member: key and value. A struct of its own rather than a
// std::pair, so that Value can hold a vector of them while still incomplete.
struct Member;

struct Value {
  std::variant<std::nullptr_t, bool, Number, std::string, std::vector<Value>, std::vector<Member>>
      data;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const Number* as_number() const { return std::get_if<Number>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const std::vector<Value>* as_array() const { return std::get_if<std::vector<Value>>(&data); }
  const std::vector<Member>* as_object() const { return std::get_if<std::vector<Member>>(&data); }
  bool operator==(const Value&) const = default;
};

struct Member {
  std::string first;  // key
  Value second;       // value
  bool operator==(const Member&) const = default;
};

// The reader's description of a value in type errors: "integer `5`",
// "floating point `1.5`", "string \"a\"", "boolean `true`", "null", "map",
// "sequence".
std::string describe(const Value& value);

// Error texts of record readers.
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

// Nesting limit: a text may hold at most this many levels of arrays and objects.
inline constexpr unsigned MAX_DEPTH = 127;

// Position of a reader error: 1-based line; column = bytes read on that line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

// Low-level incremental reader, for readers that must look at members as
// they are met (the cloud message reader). Every error text it gives ends
// with " at line {} column {}"; a byte found where it does not belong counts
// as read.
class Reader {
 public:
  explicit Reader(std::string_view text);

  // Skips white space; the next byte, or -1 at the end.
  int peek();
  // Skips white space; true when nothing is left.
  bool at_end();
  // Current position (after the last byte read).
  Position position() const;
  // "{message} at line {} column {}" for the current position.
  std::string error_here(std::string_view message) const;
  // Reads the next byte (when there is one) and reports `message` there.
  std::string error_at_next(std::string_view message);

  // Reads one whole value; `depth` is the nesting level of its container
  // (0 at the top).
  std::expected<Value, std::string> read_value(unsigned depth);
  // Reads the first token of a value: a whole scalar, or only the opening
  // bracket of an array or object (given back empty). Enough to describe a
  // value that is refused without reading it in full.
  std::expected<Value, std::string> read_head();
  // Reads a string token (after white space).
  std::expected<std::string, std::string> read_string();

  // Containers, step by step. `enter` reads the '[' or '{' that peek() shows
  // and checks that `level` (1 for the outermost value) is within MAX_DEPTH.
  std::expected<void, std::string> enter(unsigned level);
  // The next member's key, or none when the object ends (its '}' read).
  // `first` is true right after the '{'. The ':' is left for expect_colon.
  std::expected<std::optional<std::string>, std::string> next_key(bool first);
  std::expected<void, std::string> expect_colon();
  // True when a further element follows, false when the array ends (its ']'
  // read). `first` is true right after the '['.
  std::expected<bool, std::string> next_element(bool first);

 private:
  void skip_white_space();
  std::expected<Value, std::string> read_number();
  std::expected<Value, std::string> read_literal(std::string_view word, Value value);
  std::expected<Value, std::string> read_array(unsigned level);
  std::expected<Value, std::string> read_object(unsigned level);
  std::expected<void, std::string> read_escape(std::string& out);
  std::expected<void, std::string> read_utf8(std::string& out);
  std::expected<std::uint32_t, std::string> read_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads a text holding exactly one value (white space around it allowed).
std::expected<Value, std::string> parse(std::string_view text);

}  // namespace e_tarvo_driver::json
