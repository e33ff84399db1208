// A strict JSON reader for the texts the driver receives: it keeps every
// object member in text order (duplicates included, so that record readers can
// refuse them), limits nesting depth and reports errors with their position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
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
};

using Member = std::pair<std::string, Value>;

struct Value {
  std::variant<std::nullptr_t, bool, Number, std::string, std::vector<Value>, std::vector<Member>>
      data;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const Number* as_number() const { return std::get_if<Number>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const std::vector<Value>* as_array() const { return std::get_if<std::vector<Value>>(&data); }
  const std::vector<Member>* as_object() const { return std::get_if<std::vector<Member>>(&data); }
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

// Position of a reader error, 1-based line and column.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Low-level incremental reader, for readers that must look at members as
// they are met (the cloud message reader).
class Reader {
 public:
  explicit Reader(std::string_view text);

  // Skips white space; the next byte, or none at the end.
  int peek();
  bool at_end();
  // Current position (after the last byte consumed).
  Position position() const;
  // "{error} at line {} column {}" for the current position.
  std::string error_here(std::string_view message) const;

  // Reads one whole value; `depth` is the nesting level of its container
  // (0 at the top). The error text carries the position.
  std::expected<Value, std::string> read_value(unsigned depth);
  // Reads a string token at the current position.
  std::expected<std::string, std::string> read_string();
  // Consumes `c` after white space, or fails with the reader's syntax error.
  std::expected<void, std::string> expect(char c, std::string_view what);
  // Consumes `c` when it is next (after white space).
  bool consume(char c);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads a text holding exactly one value (white space around it allowed).
std::expected<Value, std::string> parse(std::string_view text);

}  // namespace e_tarvo_driver::json
