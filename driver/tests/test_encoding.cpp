// Module text encoding: the reduction of ligatures and accents, the six escape
// sequences, and decoding of module answers.
#include <gtest/gtest.h>

#include "driver/encoding.hpp"

namespace e_tarvo_driver::driver {
namespace {

// One example for the encoding tests; the name labels the generated test and is all PrintTo shows,
// so a failure prints the case name instead of raw bytes.
struct Case {
  const char* name;
  std::string input;
  std::string output;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class EncodeText : public ::testing::TestWithParam<Case> {};
// The encoded result must match the expected text byte for byte.
TEST_P(EncodeText, Encodes) {
  EXPECT_EQ(encode_text(GetParam().input), GetParam().output);
}
// The table reduces only certain letters: in LettersOutsideTable only à becomes a. CaretNotEscaped
// shows a caret and caret sequences already in the input are passed on unchanged, so encoded text
// cannot tell them apart from real escapes.
INSTANTIATE_TEST_SUITE_P(
    Examples, EncodeText,
    ::testing::Values(Case{"Empty", "", ""},
                      Case{"AccentsAndComma", "Société Générale, Île-de-France",
                           "Societe Generale^x2c; Ile-de-France"},
                      Case{"Ligatures", "Cœur & Æther", "Coeur ^amp; AEther"},
                      Case{"Brackets", "a<b>c", "a^lt;b^gt;c"},
                      Case{"LettersOutsideTable", "Ãà Øø ÿ", "Ãa Øø ÿ"},
                      Case{"AllTableLetters", "ÀÂÄÇÈÉÊËÎÏÑÔÖÙÛÜàâäçèéêëîïñôöùûü",
                           "AAACEEEEIINOOUUUaaaceeeeiinoouuu"},
                      Case{"CrLf", "a\r\nb", "a^xa;^xd;b"},
                      Case{"CaretNotEscaped", "^x2c; ^", "^x2c; ^"},
                      Case{"OtherScriptsUnchanged", "日本 € 😀", "日本 € 😀"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every other letter of U+00C0..U+00FF, and the neighbours of that range,
// passes unchanged: only the letters of the reduction table lose their accent.
class PassThrough : public ::testing::TestWithParam<Case> {};
// Each letter must come out unchanged, so the result is compared with the input itself; the output
// field of these cases is left empty and is not read.
TEST_P(PassThrough, KeepsTheLetters) {
  EXPECT_EQ(encode_text(GetParam().input), GetParam().input);
}
INSTANTIATE_TEST_SUITE_P(LettersOutsideTheTable, PassThrough,
                         ::testing::Values(Case{"UpperA", "Á Ã Å", ""}, Case{"UpperI", "Ì Í", ""},
                                           Case{"UpperO", "Ò Ó Õ Ø", ""}, Case{"UpperU", "Ú", ""},
                                           Case{"UpperOthers", "Ð Ý Þ", ""},
                                           Case{"LowerA", "á ã å", ""}, Case{"LowerI", "ì í", ""},
                                           Case{"LowerO", "ò ó õ ø", ""}, Case{"LowerU", "ú", ""},
                                           Case{"LowerOthers", "ð ý þ ÿ ß", ""},
                                           Case{"SignsInTheRange", "× ÷", ""},
                                           Case{"Neighbours", "¿ Ā ā Ÿ Ő ő", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

class UnescapeText : public ::testing::TestWithParam<Case> {};
// Decoding is checked on its own, without going through encode_text.
TEST_P(UnescapeText, Decodes) {
  EXPECT_EQ(unescape_text(GetParam().input), GetParam().output);
}
// AmpersandLast shows decoding is one pass: the "&" produced from ^amp; is not read again with the
// following "lt;". UnknownCaret shows an unknown sequence and a lone caret stay as they are.
INSTANTIATE_TEST_SUITE_P(Examples, UnescapeText,
                         ::testing::Values(Case{"Empty", "", ""}, Case{"Lone", "^lt;", "<"},
                                           Case{"All", "^amp;^lt;^gt;^xa;^xd;^x2c;", "&<>\r\n,"},
                                           Case{"AmpersandLast", "^amp;lt;", "&lt;"},
                                           Case{"UnknownCaret", "^zz; ^", "^zz; ^"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncodingRoundTrip, GivesBackTheReducedText) {
  const std::string input = "Œuvre, «prix» <10> & co\r\nÉté";
  // Decoding the encoded text undoes every escape but not the reduction, so Œ and É stay as OE and
  // E; the guillemets are outside the table and pass through both steps.
  EXPECT_EQ(unescape_text(encode_text(input)), "OEuvre, «prix» <10> & co\r\nEte");
}

}  // namespace
}  // namespace e_tarvo_driver::driver
