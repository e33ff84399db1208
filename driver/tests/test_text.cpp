// Text helpers: UTF-8 checks, Unicode trimming and upper case, splitting,
// environment reads that treat non-text values as not set.
#include <gtest/gtest.h>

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

TEST_P(ToUpperTest, FullUnicodeMapping) {
  EXPECT_EQ(to_upper(GetParam().input), GetParam().expected);
}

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

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    ::testing::Values(TrimCase{"AsciiBlanks", " \t a b \r\n", "a b"},
                      TrimCase{"OnlyBlanks", " \t ", ""}, TrimCase{"Empty", "", ""},
                      TrimCase{"NoBreakSpaceAndIdeographic", "\xC2\xA0x\xE3\x80\x80", "x"},
                      TrimCase{"InnerKept", "a \xC2\xA0 b", "a \xC2\xA0 b"},
                      TrimCase{"NonBlankMultibyteEnd", " é", "é"},
                      TrimCase{"InvalidByteStopsTrim", " \xFF ", "\xFF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8, ValidAndInvalidSequences) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("Facture n° 12 – 😀"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // cut short
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\x80"));
}

TEST(Utf8, LossyReplacesEachBadByte) {
  EXPECT_EQ(lossy_utf8("a\xFF\xFE"
                       "é"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "é");
}

TEST(Utf8, PrefixEndsOnCharacterBoundary) {
  EXPECT_EQ(utf8_prefix("aé", 2), 1u);  // "é" is two bytes
  EXPECT_EQ(utf8_prefix("aé", 3), 3u);
  EXPECT_EQ(utf8_prefix("abc", 10), 3u);
}

TEST(Split, EveryPieceKept) {
  EXPECT_EQ(split("", ','), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b", ""}));
}

TEST(EnvText, NotTextCountsAsNotSet) {
  e_tarvo_test::ScopedEnv env;
  env.set("E_TARVO_TEST_TEXT", "").set("E_TARVO_TEST_BYTES", "\xFF").unset("E_TARVO_TEST_NONE");
  EXPECT_EQ(env_text("E_TARVO_TEST_TEXT"), std::optional<std::string>(""));
  EXPECT_EQ(env_text("E_TARVO_TEST_BYTES"), std::nullopt);
  EXPECT_EQ(env_text("E_TARVO_TEST_NONE"), std::nullopt);
}

}  // namespace
}  // namespace e_tarvo_driver::text
