// The strict JSON reader: what it keeps of a valid text, and the exact error
// (wording and position) of each kind of invalid text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json_reader.hpp"

namespace e_tarvo_driver::json {
namespace {

// A compact rendering that shows member order, duplicates and number texts.
std::string show(const Value& v) {
  // One overload per alternative held in Value::data, picked by std::visit. A number prints its
  // kept source text after '#', so "1E+2" shows as "#1E+2" rather than as a reformatted double.
  // Strings are wrapped in single quotes with no escaping, which is why the EscapedNul expectation
  // holds a raw NUL byte.
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Number& n) const { return "#" + n.text; }
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    std::string operator()(const std::vector<Value>& a) const {
      std::string out = "[";
      // out starts as "[" (size 1), so only elements after the first get a leading comma: [1,2]
      // builds "[#1", then "[#1,#2", then "[#1,#2]".
      for (const auto& e : a) out += (out.size() > 1 ? "," : "") + show(e);
      return out + "]";
    }
    std::string operator()(const std::vector<Member>& o) const {
      std::string out = "{";
      // Keys are printed unquoted and members in stored order. Because an object is a vector of
      // members, a repeated key shows each time, as in "{b:#1,a:#2,b:#3}".
      for (const auto& [k, e] : o) out += (out.size() > 1 ? "," : "") + k + ":" + show(e);
      return out + "}";
    }
  };
  return std::visit(Visitor{}, v.data);
}

// One parameter row for both ParseValid and ParseInvalid: expected is a show() rendering for the
// first and the whole error message for the second.
struct Case {
  const char* name;
  std::string text;
  std::string expected;  // show() of the value, or the error text
  // Lets gtest name a failing row by its name instead of dumping the struct's bytes.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// Name generator for every parameterised suite here; gtest accepts only letters, digits and
// underscores in these names, and they must differ within one instantiation.
auto case_name = [](const auto& info) { return std::string(info.param.name); };

class ParseValid : public ::testing::TestWithParam<Case> {};

TEST_P(ParseValid, KeepsEverything) {
  // parse yields either a value or an error message; ASSERT_TRUE ends the test on failure, so *v
  // is read only after a successful parse.
  auto v = parse(GetParam().text);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(show(*v), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParseValid,
    ::testing::Values(
        Case{"Scalars", R"([null,true,false,0,-1.5e3,"x"])", "[null,true,false,#0,#-1.5e3,'x']"},
        Case{"MemberOrderAndDuplicates", R"({"b":1,"a":2,"b":3})", "{b:#1,a:#2,b:#3}"},
        Case{"Nested", R"({"a":[{},[],{"b":[null]}]})", "{a:[{},[],{b:[null]}]}"},
        Case{"WhiteSpaceAround", " \t\r\n[ 1 , { \"a\" : 2 } ]\n ", "[#1,{a:#2}]"},
        Case{"SimpleEscapes", R"("\"\\\/\b\f\n\r\t")", "'\"\\/\b\f\n\r\t'"},
        Case{"UnicodeEscapes", R"("\u00e9\u20AC\ud83d\ude00")", "'é€😀'"},
        Case{"EscapedNul", R"("a\u0000b")", std::string("'a\0b'", 5)},
        Case{"RawUtf8", "\"é€😀\xF4\x8F\xBF\xBF\"", "'é€😀\xF4\x8F\xBF\xBF'"},
        Case{"EscapedKey", R"({"\u0074ype":1})", "{type:#1}"},
        Case{"Delete0x7FAllowed", "\"\x7F\"", "'\x7F'"}),
    case_name);

// is_integer and negative describe the text, not the value: "1E+2" is 100 yet not an integer
// because of its exponent, and "-0" is negative although it equals 0.
struct NumberCase {
  const char* name;
  std::string text;
  double value;
  bool is_integer;
  bool negative;
  friend void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }
};

// Expected double for texts too large for a double, negated where the case is negative.
constexpr double kInf = std::numeric_limits<double>::infinity();

class ParseNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumber, TextValueAndFlags) {
  const auto& c = GetParam();
  auto v = parse(c.text);
  ASSERT_TRUE(v) << v.error();
  // as_number gives a null pointer when the value is not a number; the ASSERT stops the test
  // before it is dereferenced.
  const Number* n = v->as_number();
  ASSERT_NE(n, nullptr);
  // The source text is kept byte for byte, so no rounding or reformatting reaches n->text.
  EXPECT_EQ(n->text, c.text);
  EXPECT_EQ(n->as_double, c.value);
  // EXPECT_EQ compares doubles exactly and treats -0.0 as equal to 0.0, so the sign bit is checked
  // on its own: "-0" and the underflowing "-0.000000001e-320" must give -0.0, not 0.0.
  EXPECT_EQ(std::signbit(n->as_double), std::signbit(c.value));
  EXPECT_EQ(n->is_integer, c.is_integer);
  EXPECT_EQ(n->negative, c.negative);
}

// Range limits are not errors: a value below the smallest double becomes a zero of the text's sign
// and one above the largest becomes an infinity, while the text and flags stay as written.
// HugeInteger keeps is_integer although its 30 digits exceed any 64-bit integer; its double is the
// nearest one.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ParseNumber,
    ::testing::Values(
        NumberCase{"Zero", "0", 0.0, true, false},
        NumberCase{"NegativeZero", "-0", -0.0, true, true},
        NumberCase{"Integer", "1000", 1000.0, true, false},
        NumberCase{"Fraction", "0.1", 0.1, false, false},
        NumberCase{"Exponent", "1E+2", 100.0, false, false},
        NumberCase{"NegativeExponent", "-25e-1", -2.5, false, true},
        NumberCase{"HugeInteger", "123456789012345678901234567890", 1.2345678901234568e29, true,
                   false},
        NumberCase{"LargestDouble", "1.7976931348623157e308", 1.7976931348623157e308, false, false},
        NumberCase{"UnderflowIsZero", "1e-400", 0.0, false, false},
        NumberCase{"TinyFractionUnderflow", "-0.000000001e-320", -0.0, false, true},
        // Beyond the float's range: the infinity of the number's sign.
        NumberCase{"OverflowIsInfinity", "1e400", kInf, false, false},
        NumberCase{"NegativeOverflow", "-1.8e308", -kInf, false, true},
        NumberCase{"LongIntegerOverflow", "1" + std::string(400, '0'), kInf, true, false},
        NumberCase{"FractionOverflow", "-0.001e312", -kInf, false, true}),
    case_name);

class ParseInvalid : public ::testing::TestWithParam<Case> {};

// gtest evaluates the streamed message only when the assertion fails, so show(*v) runs only when
// the text was wrongly accepted and a value exists to print.
TEST_P(ParseInvalid, ExactError) {
  auto v = parse(GetParam().text);
  ASSERT_FALSE(v) << show(*v);
  EXPECT_EQ(v.error(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseInvalid,
    ::testing::Values(
        Case{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        Case{"OnlyWhiteSpace", " \n  ", "EOF while parsing a value at line 2 column 2"},
        Case{"OpenObject", "{", "EOF while parsing an object at line 1 column 1"},
        Case{"OpenArray", "[", "EOF while parsing a list at line 1 column 1"},
        Case{"AfterComma", "[1,", "EOF while parsing a value at line 1 column 3"},
        Case{"AfterKey", R"({"a")", "EOF while parsing an object at line 1 column 4"},
        Case{"AfterMember", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        Case{"MissingColon", R"({"a" 1})", "expected `:` at line 1 column 6"},
        Case{"MissingObjectComma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        Case{"MissingArrayComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        Case{"ArrayTrailingComma", "[1,]", "trailing comma at line 1 column 4"},
        Case{"ObjectTrailingComma", R"({"a":1,})", "trailing comma at line 1 column 8"},
        Case{"KeyNotString", "{1:2}", "key must be a string at line 1 column 2"},
        Case{"TwoValues", "1 2", "trailing characters at line 1 column 3"},
        Case{"ValueThenText", "{}x", "trailing characters at line 1 column 3"},
        Case{"UnknownStart", "[1,\n  2,\n x]", "expected value at line 3 column 2"},
        Case{"Plus", "+1", "expected value at line 1 column 1"},
        Case{"Literal", "[tru]", "invalid literal at line 1 column 5"},
        Case{"LiteralCut", "nul", "EOF while parsing a value at line 1 column 3"},
        Case{"LiteralCase", "True", "expected value at line 1 column 1"}),
    case_name);

// Columns count bytes: in "\"\xC3\x28\"" the 0x28 at byte 3 breaks the sequence, while a lone
// continuation byte or an overlong lead byte is refused at its own column 2. A surrogate error
// points at the last hex digit of the offending escape: column 7 for one escape, column 13 when a
// high surrogate is followed by a non-low escape. A string cut inside an escape or a multi-byte
// sequence is an EOF error.
INSTANTIATE_TEST_SUITE_P(
    Strings, ParseInvalid,
    ::testing::Values(
        Case{"Unterminated", "\"ab", "EOF while parsing a string at line 1 column 3"},
        Case{"ControlCharacter", "\"a\x01\"",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
             "column 3"},
        Case{"RawTab", "[\"\t\"]",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
             "column 3"},
        Case{"UnknownEscape", R"("\x")", "invalid escape at line 1 column 3"},
        Case{"BadHex", R"("\u12G4")", "invalid escape at line 1 column 6"},
        Case{"CutHex", R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        Case{"LoneHighSurrogate", R"("\ud800")", "lone surrogate in \\u escape at line 1 column 7"},
        Case{"LoneLowSurrogate", R"("\udc00")", "lone surrogate in \\u escape at line 1 column 7"},
        Case{"HighThenNotLow", R"("\ud800\u0041")",
             "lone surrogate in \\u escape at line 1 column 13"},
        Case{"HighThenText", R"("\ud800x")", "lone surrogate in \\u escape at line 1 column 7"},
        Case{"BadContinuation", "\"\xC3\x28\"", "invalid UTF-8 in string at line 1 column 3"},
        Case{"LoneContinuation", "\"\x80\"", "invalid UTF-8 in string at line 1 column 2"},
        Case{"Overlong", "\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},
        Case{"EncodedSurrogate", "\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 3"},
        Case{"AboveMaxCodePoint", "\"\xF4\x90\x80\x80\"",
             "invalid UTF-8 in string at line 1 column 3"},
        Case{"CutSequence", "\"\xE2\x82", "EOF while parsing a string at line 1 column 3"}),
    case_name);

// A number error points at the first character that cannot continue it: the second digit after a
// leading zero, the 'e' after a bare point, or the end of "-" and "1e". A leading '.' never starts
// a number, so it is an expected-value error instead.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ParseInvalid,
    ::testing::Values(Case{"LeadingZero", "01", "invalid number at line 1 column 2"},
                      Case{"MinusAlone", "-", "invalid number at line 1 column 1"},
                      Case{"MinusLetter", "[-a]", "invalid number at line 1 column 3"},
                      Case{"PointWithoutDigits", "[1.]", "invalid number at line 1 column 4"},
                      Case{"PointThenExponent", "1.e5", "invalid number at line 1 column 3"},
                      Case{"ExponentWithoutDigits", "1e", "invalid number at line 1 column 2"},
                      Case{"LeadingPoint", ".5", "expected value at line 1 column 1"}),
    case_name);

// MAX_DEPTH nested containers parse; one more fails at the opening bracket that goes past the
// limit.
TEST(ParseDepth, At127LevelsAcceptedAt128Refused) {
  auto nested = [](unsigned levels) {
    std::string text;
    // Even levels open "[" and odd ones open "{\"k\":", so arrays and objects alternate; nested(3)
    // gives [{"k":[ and the closing loop then adds ]}], matching each opener in reverse.
    for (unsigned i = 0; i < levels; ++i) text += (i % 2 ? "{\"k\":" : "[");
    // Counting down with i-- > 0 visits levels-1 down to 0 and stops before the unsigned counter
    // would wrap.
    for (unsigned i = levels; i-- > 0;) text += (i % 2 ? "}" : "]");
    return text;
  };
  EXPECT_TRUE(parse(nested(MAX_DEPTH)));
  // The 128th opening bracket is the one refused: 64 "[" and 63 "{\"k\":" before it.
  auto deep = parse(nested(MAX_DEPTH + 1));
  ASSERT_FALSE(deep);
  // The 127 openers before the refused one take 64 one-character "[" and 63 five-character
  // "{\"k\":", 379 characters, so the 128th, at index 127 and thus a "{", sits at column 380. With
  // only "[" the same 128th bracket is at column 128.
  EXPECT_EQ(deep.error(),
            "recursion limit exceeded at line 1 column " + std::to_string(64 * 1 + 63 * 5 + 1));
  // Far deeper texts fail the same way instead of exhausting the stack.
  EXPECT_EQ(parse(std::string(100000, '[')).error(),
            "recursion limit exceeded at line 1 column 128");
}

// Rows hold string literals only, so plain pointers are enough.
struct DescribeCase {
  const char* name;
  const char* text;
  const char* description;
  friend void PrintTo(const DescribeCase& c, std::ostream* os) { *os << c.name; }
};

class Describe : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(Describe, TypeErrorWording) {
  auto v = parse(GetParam().text);
  ASSERT_TRUE(v) << v.error();
  // describe names the JSON type with the value: numbers as their kept text in backticks, split
  // into integer and floating point by form, strings re-escaped inside double quotes, booleans in
  // backticks, and containers only by kind.
  EXPECT_EQ(describe(*v), GetParam().description);
  // invalid_type wraps the same description as "invalid type: <description>, expected <what>".
  EXPECT_EQ(invalid_type(*v, "a string"),
            std::string("invalid type: ") + GetParam().description + ", expected a string");
}

INSTANTIATE_TEST_SUITE_P(Values, Describe,
                         ::testing::Values(DescribeCase{"Integer", "5", "integer `5`"},
                                           DescribeCase{"NegativeInteger", "-12", "integer `-12`"},
                                           DescribeCase{"Float", "1.5", "floating point `1.5`"},
                                           DescribeCase{"Exponent", "1e3", "floating point `1e3`"},
                                           DescribeCase{"String", R"("a")", R"(string "a")"},
                                           DescribeCase{"StringEscaped", R"("a\"b\\c\n")",
                                                        R"(string "a\"b\\c\n")"},
                                           DescribeCase{"True", "true", "boolean `true`"},
                                           DescribeCase{"False", "false", "boolean `false`"},
                                           DescribeCase{"Null", "null", "null"},
                                           DescribeCase{"Array", "[1]", "sequence"},
                                           DescribeCase{"Object", R"({"a":1})", "map"}),
                         case_name);

// The message helpers only format their arguments: the count and expectation for a wrong length,
// and the field name in backticks for a missing or repeated field.
TEST(ErrorTexts, RecordReaderWording) {
  EXPECT_EQ(invalid_length(10, "struct ProductInput with 11 elements"),
            "invalid length 10, expected struct ProductInput with 11 elements");
  EXPECT_EQ(missing_field("label"), "missing field `label`");
  EXPECT_EQ(duplicate_field("isf"), "duplicate field `isf`");
}

}  // namespace
}  // namespace e_tarvo_driver::json
