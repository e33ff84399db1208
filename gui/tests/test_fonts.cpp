// The window's built-in fonts: the European alphabets of names and messages
// at the sizes that draw them, taken from DejaVu Sans wherever it has them.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb_truetype.h>

#include <string>
#include <vector>

#include "builtin_fonts.hpp"
#include "fonts.hpp"

namespace {

using namespace e_tarvo::gui;

// The atlas of the window, built once for the whole test program.
ImFontAtlas& window_fonts() {
  static ImFontAtlas* atlas = [] {
    auto* a = new ImFontAtlas();
    load_fonts(*a);
    return a;
  }();
  return *atlas;
}

std::vector<unsigned int> code_points(const std::string& utf8) {
  std::vector<unsigned int> out;
  const char* p = utf8.c_str();
  const char* end = p + utf8.size();
  while (p < end) {
    unsigned int c = 0;
    p += ImTextCharFromUtf8(&c, p, end);
    out.push_back(c);
  }
  return out;
}

struct ForeignText {
  std::string name;
  float size;
  std::string text;
  friend void PrintTo(const ForeignText& c, std::ostream* os) { *os << c.name; }
};

class ForeignTextGlyphs : public ::testing::TestWithParam<ForeignText> {};

// Every character has a glyph of its own in the font of that size, so none
// is drawn as the replacement glyph.
TEST_P(ForeignTextGlyphs, EveryCharacterHasItsOwnGlyph) {
  window_fonts();
  ImFont* font = font_for(GetParam().size, false);
  ASSERT_NE(font, nullptr);
  ASSERT_EQ(font->FontSize, GetParam().size);
  const std::string shown = display_text(GetParam().text);
  for (unsigned int c : code_points(shown))
    EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
        << "U+" << std::hex << c << " at " << GetParam().size;
}

INSTANTIATE_TEST_SUITE_P(
    WhereItIsDrawn, ForeignTextGlyphs,
    ::testing::Values(ForeignText{"FooterPolishHome", 10.5f, "/home/łukasz/.config/qpa-driver"},
                      ForeignText{"FooterCyrillicAndGreek", 10.5f, "/home/Жанна/Ωμέγα/qpa-driver"},
                      ForeignText{
                          "SaveMessage", 12.5f,
                          "Configuration enregistrée dans /home/Łódź/Đorđe/ǅ/Șerban/qpa-driver"},
                      ForeignText{"FieldValue", 14.0f, "/dev/ttyПорт-Ελλάδα-Ğ"},
                      ForeignText{"DriverAddress", 11.5f, "http://хост.пример:38917"},
                      ForeignText{"DriverVersion", 11.0f, "v1.0.0-ß-ŧ-Ж"},
                      ForeignText{"VietnameseName", 12.5f, "/home/Nguyễn Thị Ánh"}),
    [](const auto& info) { return info.param.name; });

// Over the alphabets that the wider sizes carry, a character that DejaVu Sans
// draws has a glyph there: the ranges leave out nothing of the font.
TEST(ForeignTextRanges, HoldEveryCharacterDejaVuDraws) {
  window_fonts();
  stbtt_fontinfo dejavu{};
  const unsigned char* data = builtin_fonts::DEJAVU_SANS.data();
  ASSERT_TRUE(stbtt_InitFont(&dejavu, data, stbtt_GetFontOffsetForIndex(data, 0)));
  struct Block {
    const char* name;
    unsigned int first, last;
  };
  const Block blocks[] = {{"Latin Extended-A", 0x0100, 0x017F},
                          {"Latin Extended-B", 0x0180, 0x024F},
                          {"Greek", 0x0370, 0x03FF},
                          {"Cyrillic", 0x0400, 0x04FF}};
  for (float size : {10.5f, 11.0f, 11.5f, 12.5f, 14.0f}) {
    ImFont* font = font_for(size, false);
    for (const Block& b : blocks) {
      int missing = 0;
      int drawn = 0;
      for (unsigned int c = b.first; c <= b.last; ++c) {
        if (stbtt_FindGlyphIndex(&dejavu, static_cast<int>(c)) == 0) continue;
        ++drawn;
        if (!font->FindGlyphNoFallback(static_cast<ImWchar>(c))) ++missing;
      }
      EXPECT_GT(drawn, 0) << b.name;
      EXPECT_EQ(missing, 0) << b.name << " at " << size;
    }
  }
}

// The built-in files are the fonts themselves: DejaVu's regular and bold
// faces and Symbola's symbols above U+FFFF.
TEST(BuiltInFonts, AreTheTrueTypeFiles) {
  struct File {
    const char* name;
    std::span<const unsigned char> bytes;
    int code_point;
  };
  for (const File& f : {File{"DejaVu Sans", builtin_fonts::DEJAVU_SANS, 0x0142},
                        File{"DejaVu Sans Bold", builtin_fonts::DEJAVU_SANS_BOLD, 0x0416},
                        File{"Symbola", builtin_fonts::SYMBOLA, 0x1F504}}) {
    stbtt_fontinfo info{};
    ASSERT_TRUE(stbtt_InitFont(&info, f.bytes.data(), 0)) << f.name;
    EXPECT_NE(stbtt_FindGlyphIndex(&info, f.code_point), 0) << f.name;
  }
}

}  // namespace
