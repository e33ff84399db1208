// Text helpers: UTF-8 checks, Unicode trimming and upper case, splitting,
// environment reads that treat non-text values as not set.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

#include "test_env.hpp"
#include "text.hpp"

namespace e_tarvo_driver::text {
namespace {

struct UpperCase {
  const char* name;
  std::string input;
  std::string expected;
  friend void PrintTo(const UpperCase& c, std::ostream* os) { *os << c.name; }
};

class ToUpperTest : public ::testing::TestWithParam<UpperCase> {};

// Upper-casing follows full Unicode mappings, so a result can be longer than its input.
TEST_P(ToUpperTest, FullUnicodeMapping) {
  EXPECT_EQ(to_upper(GetParam().input), GetParam().expected);
}

// ß becomes "SS", the "fi" ligature "FI", U+0390 three code points; both σ and final ς give Σ;
// bytes that are not UTF-8 are kept while the letters around them are still changed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToUpperTest,
    ::testing::Values(UpperCase{"HexId", "03eb", "03EB"}, UpperCase{"AlreadyUpper", "6119", "6119"},
                      UpperCase{"Empty", "", ""}, UpperCase{"BlanksKept", " ab ", " AB "},
                      UpperCase{"Accents", "éàçœ", "ÉÀÇŒ"},
                      UpperCase{"SharpSBecomesTwoLetters", "straße", "STRASSE"},
                      UpperCase{"Ligature", "\xEF\xAC\x81n", "FIN"},  // U+FB01
                      UpperCase{"GreekWithTwoAccents", "\xCE\x90",    // U+0390
                                "\xCE\x99\xCC\x88\xCC\x81"},
                      UpperCase{"CyrillicAndGreek", "привет σς", "ПРИВЕТ ΣΣ"},
                      UpperCase{"DotlessI", "ı", "I"},
                      UpperCase{"BeyondBasicPlane", "\xF0\x90\x90\xA8",  // U+10428
                                "\xF0\x90\x90\x80"},
                      UpperCase{"NoCaseUnchanged", "中文✓", "中文✓"},
                      UpperCase{"InvalidBytesKept",
                                "a\xFF"
                                "b",
                                "A\xFF"
                                "B"}),
    [](const auto& info) { return std::string(info.param.name); });

// The upper-case tables are generated: they must be exactly what the script
// writes from the character database, and map every code point as it does.
const std::string TABLE_SCRIPT = std::string(E_TARVO_SOURCE_DIR) + "/scripts/gen_upper_tables.py";
// A fixed interpreter path: if it is missing the tests fail rather than skip.
constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";

// Runs the generator in its check mode, which must exit with status 0.
TEST(UpperTables, AreTheOutputOfTheirScript) {
  ASSERT_EQ(::access(SYSTEM_PYTHON, X_OK), 0) << SYSTEM_PYTHON << " is needed (scripts/setup test)";
  const std::string command = std::string(SYSTEM_PYTHON) + " " + TABLE_SCRIPT + " --check";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Reads "code point, upper code points" lines in hex; the hex flag set on the stream stays in
// force for the following values, and each one is appended as UTF-8.
TEST(UpperTables, MapEveryCodePointAsTheCharacterDatabase) {
  ASSERT_EQ(::access(SYSTEM_PYTHON, X_OK), 0) << SYSTEM_PYTHON << " is needed (scripts/setup test)";
  const std::string command = std::string(SYSTEM_PYTHON) + " " + TABLE_SCRIPT + " --mapping";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << command;
  // "CP UPPER..." in hexadecimal, for each code point whose upper case differs.
  std::map<char32_t, std::string> expected;
  std::array<char, 256> line{};
  while (std::fgets(line.data(), line.size(), pipe)) {
    std::istringstream in(line.data());
    std::uint32_t cp = 0, u = 0;
    in >> std::hex >> cp;
    std::string upper;
    while (in >> u) append_utf8(upper, u);
    expected[cp] = upper;
  }
  ASSERT_EQ(::pclose(pipe), 0) << command;
  // More than 1000 entries guards against a script that ran but printed nothing usable.
  ASSERT_GT(expected.size(), 1000u) << "no mapping read from " << command;

  int mismatches = 0;
  // Every code point up to U+10FFFF except surrogates, which have no valid UTF-8 form; a code
  // point absent from the map must come back unchanged.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string text;
    append_utf8(text, cp);
    auto it = expected.find(cp);
    const std::string& want = it == expected.end() ? text : it->second;
    // Only the first ten mismatches are reported, but all are counted.
    if (to_upper(text) != want && ++mismatches <= 10)
      ADD_FAILURE() << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(cp);
  }
  EXPECT_EQ(mismatches, 0);
}

struct TrimCase {
  const char* name;
  std::string input;
  std::string expected;
  friend void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim(GetParam().input), GetParam().expected);
}

// Unicode spaces such as U+00A0 and U+3000 are trimmed at the ends but kept inside; an invalid
// byte is not white space, so trimming stops at it from both sides.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    ::testing::Values(TrimCase{"AsciiBlanks", " \t a b \r\n", "a b"},
                      TrimCase{"OnlyBlanks", " \t ", ""}, TrimCase{"Empty", "", ""},
                      TrimCase{"NoBreakSpaceAndIdeographic", "\xC2\xA0x\xE3\x80\x80", "x"},
                      TrimCase{"InnerKept", "a \xC2\xA0 b", "a \xC2\xA0 b"},
                      TrimCase{"NonBlankMultibyteEnd", " é", "é"},
                      TrimCase{"InvalidByteStopsTrim", " \xFF ", "\xFF"}),
    [](const auto& info) { return std::string(info.param.name); });

// Rejects a cut sequence, an overlong form, a surrogate, values above U+10FFFF and a lone
// continuation byte; the empty string is valid.
TEST(Utf8, ValidAndInvalidSequences) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("Facture n° 12 – 😀"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // cut short
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\x80"));
}

// Each invalid byte becomes its own U+FFFD (EF BF BD), so two bad bytes give two replacements
// while "é" is kept.
TEST(Utf8, LossyReplacesEachBadByte) {
  EXPECT_EQ(lossy_utf8("a\xFF\xFE"
                       "é"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "é");
}

// Returns the longest length not above the limit that ends between characters: 2 would split "é",
// so 1.
TEST(Utf8, PrefixEndsOnCharacterBoundary) {
  EXPECT_EQ(utf8_prefix("aé", 2), 1u);  // "é" is two bytes
  EXPECT_EQ(utf8_prefix("aé", 3), 3u);
  EXPECT_EQ(utf8_prefix("abc", 10), 3u);
}

// Empty pieces are kept: "" gives one empty piece, and a trailing separator gives a trailing empty
// piece.
TEST(Split, EveryPieceKept) {
  EXPECT_EQ(split("", ','), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b", ""}));
}

// An empty value counts as set and is returned as "", a value that is not UTF-8 counts as not set,
// like a missing one.
TEST(EnvText, NotTextCountsAsNotSet) {
  e_tarvo_test::ScopedEnv env;
  env.set("E_TARVO_TEST_TEXT", "").set("E_TARVO_TEST_BYTES", "\xFF").unset("E_TARVO_TEST_NONE");
  EXPECT_EQ(env_text("E_TARVO_TEST_TEXT"), std::optional<std::string>(""));
  EXPECT_EQ(env_text("E_TARVO_TEST_BYTES"), std::nullopt);
  EXPECT_EQ(env_text("E_TARVO_TEST_NONE"), std::nullopt);
}

}  // namespace
}  // namespace e_tarvo_driver::text
