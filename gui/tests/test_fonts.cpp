// The window's built-in fonts: the European alphabets of names and messages
// at the sizes that draw them, taken from DejaVu Sans wherever it has them;
// the files themselves, and the licence texts kept beside the sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb_truetype.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "builtin_fonts.hpp"
#include "fonts.hpp"
#include "test_env.hpp"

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
  const unsigned char* data = builtin_fonts::dejavu_sans().data();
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
  for (const File& f : {File{"DejaVu Sans", builtin_fonts::dejavu_sans(), 0x0142},
                        File{"DejaVu Sans Bold", builtin_fonts::dejavu_sans_bold(), 0x0416},
                        File{"Symbola", builtin_fonts::symbola(), 0x1F504}}) {
    stbtt_fontinfo info{};
    ASSERT_TRUE(stbtt_InitFont(&info, f.bytes.data(), 0)) << f.name;
    EXPECT_NE(stbtt_FindGlyphIndex(&info, f.code_point), 0) << f.name;
  }
}

// A string of the font's name table in US English, as UTF-8 (the table
// holds it as big-endian UTF-16); none when the font lacks it.
std::optional<std::string> font_name_string(const stbtt_fontinfo& info, int name_id) {
  int length = 0;
  const char* utf16 =
      stbtt_GetFontNameString(&info, &length, STBTT_PLATFORM_ID_MICROSOFT, STBTT_MS_EID_UNICODE_BMP,
                              STBTT_MS_LANG_ENGLISH, name_id);
  if (!utf16) return std::nullopt;
  std::string out;
  for (int i = 0; i + 1 < length; i += 2) {
    const unsigned c =
        static_cast<unsigned char>(utf16[i]) << 8 | static_cast<unsigned char>(utf16[i + 1]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The licence text kept for each built-in file holds the notices that the
// font itself carries, whole: copyright (name ID 0), trademark where the font
// has one (7), licence (13) and licence address (14). A font upgraded with
// other notices fails here until its text is brought up to date.
TEST(BuiltInFonts, LicenceTextsHoldTheFontsOwnNotices) {
  struct File {
    const char* name;
    std::span<const unsigned char> bytes;
    const char* licence;
    std::vector<int> name_ids;
  };
  const std::filesystem::path folder = std::filesystem::path(E_TARVO_SOURCE_DIR) / "gui/fonts";
  for (const File& f :
       {File{"DejaVu Sans", builtin_fonts::dejavu_sans(), "LICENSE-DejaVu.txt", {0, 13, 14}},
        File{"DejaVu Sans Bold",
             builtin_fonts::dejavu_sans_bold(),
             "LICENSE-DejaVu.txt",
             {0, 13, 14}},
        File{"Symbola", builtin_fonts::symbola(), "LICENSE-Symbola.txt", {0, 7, 13, 14}}}) {
    stbtt_fontinfo info{};
    ASSERT_TRUE(stbtt_InitFont(&info, f.bytes.data(), 0)) << f.name;
    const std::string licence = e_tarvo_test::read_file(folder / f.licence);
    for (int id : f.name_ids) {
      const std::optional<std::string> notice = font_name_string(info, id);
      ASSERT_TRUE(notice) << f.name << ", name ID " << id;
      EXPECT_THAT(licence, ::testing::HasSubstr(*notice)) << f.name << ", name ID " << id;
    }
  }
}

}  // namespace
