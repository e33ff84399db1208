// Font atlas of the window: DejaVu Sans and DejaVu Sans Bold at the page text
// sizes, Symbola merged for the missing symbols, and the symbols above U+FFFF
// rasterised from Symbola into custom glyphs at private-use code points. The
// font files are built into the program.
#include "fonts.hpp"

#include <stb_truetype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <span>
#include <vector>

#include "builtin_fonts.hpp"

namespace e_tarvo::gui {

namespace {

// Every size the pages use; the first one is the toolkit's default font.
constexpr float REGULAR_SIZES[] = {14.0f, 10.5f, 11.0f, 11.5f, 12.0f, 12.5f, 13.0f};
constexpr float STRONG_SIZES[] = {12.5f, 13.0f, 15.0f, 17.0f, 18.0f};
// The regular sizes that draw text from outside the program: field values,
// tooltips (14), the configuration folder (10.5), the driver's version (11),
// the driver's address (11.5) and the messages (12.5). The other sizes draw
// only the window's own French texts.
constexpr float FOREIGN_TEXT_SIZES[] = {14.0f, 10.5f, 11.0f, 11.5f, 12.5f};

// Punctuation and the symbols DejaVu has, drawn at every size.
constexpr ImWchar PUNCTUATION_RANGES[] = {
    0x2010, 0x2027,  // dashes, quotes, bullet, ellipsis
    0x2030, 0x203A,  // per mille, guillemets
    0x20AC, 0x20AC,  // euro sign
    0x2139, 0x2139,  // information source
    0x25A0, 0x25A0,  // black square
    0x25B6, 0x25B6,  // play triangle
    0x25CB, 0x25CB,  // white circle
    0x25CF, 0x25CF,  // black circle
    0x2699, 0x2699,  // gear
    0x2B21, 0x2B21,  // white hexagon
    0xFFFD, 0xFFFD,  // replacement character
};

// Latin text with French punctuation.
constexpr ImWchar LATIN_RANGES[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1
    0x0152, 0x0153,  // French ligatures
    0x0178, 0x0178,  // Y with diaeresis
};

// The European alphabets that names and messages may bring: the Latin
// extensions, Greek and Cyrillic.
constexpr ImWchar FOREIGN_RANGES[] = {
    0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
    0x0370, 0x03FF,  // Greek and Coptic
    0x0400, 0x052F,  // Cyrillic and its supplement
    0x1E00, 0x1EFF,  // Latin Extended Additional
};

// One zero-ended range list for the toolkit: the letters, then the
// punctuation and symbols.
template <std::size_t N>
constexpr std::array<ImWchar, N + std::size(PUNCTUATION_RANGES) + 1> with_punctuation(
    const ImWchar (&letters)[N]) {
  std::array<ImWchar, N + std::size(PUNCTUATION_RANGES) + 1> out{};
  std::copy(std::begin(letters), std::end(letters), out.begin());
  std::copy(std::begin(PUNCTUATION_RANGES), std::end(PUNCTUATION_RANGES), out.begin() + N);
  return out;  // the last entry stays 0
}

constexpr auto TEXT_RANGES = with_punctuation(LATIN_RANGES);
constexpr auto FOREIGN_TEXT_RANGES = with_punctuation(FOREIGN_RANGES);

// Symbols taken from Symbola when DejaVu lacks them (glyphs already present
// are kept).
constexpr ImWchar SYMBOL_RANGES[] = {
    0x00D7, 0x00D7, 0x2139, 0x2139, 0x23F8, 0x23FA, 0x25A0, 0x25A0, 0x25B6, 0x25B6,
    0x25CB, 0x25CB, 0x25CF, 0x25CF, 0x2699, 0x2699, 0x2B21, 0x2B21, 0,
};

// Symbols beyond 16-bit code points and the private-use code point that
// stands for each.
struct WideSymbol {
  char32_t code_point;
  ImWchar stand_in;
};
constexpr WideSymbol WIDE_SYMBOLS[] = {
    {0x1F4CA, 0xE000},  // bar chart
    {0x1F4C2, 0xE001},  // open folder
    {0x1F504, 0xE002},  // anticlockwise arrows
    {0x1F4BE, 0xE003},  // floppy disk
    {0x1F4E6, 0xE004},  // package
    {0x1F5D1, 0xE005},  // wastebasket
};
constexpr ImWchar FIRST_STAND_IN = 0xE000;
constexpr ImWchar LAST_STAND_IN = 0xE005;

struct BakedFont {
  float size;
  bool strong;
  ImFont* font;
};

// Fonts of the atlas last built by load_fonts (main thread only).
std::vector<BakedFont>& baked_fonts() {
  static std::vector<BakedFont> fonts;
  return fonts;
}

// The built-in font files as the toolkit takes them: mutable, although it
// only reads them. The atlas copies every file that it does not own, once per
// font (a dozen copies of each file), so it is given the files as its own and
// `borrow_font_files` takes them back before it would free them.
void* font_data(std::span<const unsigned char> file) {
  return const_cast<unsigned char*>(file.data());
}
int font_size(std::span<const unsigned char> file) {
  return static_cast<int>(file.size());
}

void borrow_font_files(ImFontAtlas& atlas) {
  for (ImFontConfig& config : atlas.ConfigData) config.FontDataOwnedByAtlas = false;
}

bool draws_foreign_text(float size) {
  return std::ranges::find(FOREIGN_TEXT_SIZES, size) != std::end(FOREIGN_TEXT_SIZES);
}

struct WideGlyphRect {
  int rect_id;
  char32_t code_point;
  float scale;
};

// Appends `c` to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one character at `i` (advanced past it); a malformed sequence
// gives U+FFFD and skips one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  int length = 0;
  char32_t c = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    c = lead & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + length > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return c;
}

}  // namespace

void load_fonts(ImFontAtlas& atlas) {
  atlas.Clear();
  baked_fonts().clear();
  // Rows of glyphs as tall as they need, not up to a power of two.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;

  const std::span<const unsigned char> symbols = builtin_fonts::symbola();
  stbtt_fontinfo symbol_info{};
  if (!stbtt_InitFont(&symbol_info, symbols.data(),
                      stbtt_GetFontOffsetForIndex(symbols.data(), 0))) {
    // Built in and checked when the program is built: only a damaged
    // executable gets here.
    std::fputs("The built-in symbol font cannot be read\n", stderr);
    std::abort();
  }

  std::vector<WideGlyphRect> wide_rects;
  const auto add = [&](float size, bool strong) {
    const std::span<const unsigned char> data =
        strong ? builtin_fonts::dejavu_sans_bold() : builtin_fonts::dejavu_sans();
    ImFontConfig config;
    config.FontDataOwnedByAtlas = true;  // see font_data
    config.SizePixels = size;
    // Two horizontal subpixel positions look the same as three at these sizes
    // and keep the atlas at half the memory.
    config.OversampleH = 2;
    std::snprintf(config.Name, sizeof config.Name, "DejaVu Sans%s %.1f", strong ? " Bold" : "",
                  size);
    const ImWchar* ranges =
        !strong && draws_foreign_text(size) ? FOREIGN_TEXT_RANGES.data() : TEXT_RANGES.data();
    ImFont* font =
        atlas.AddFontFromMemoryTTF(font_data(data), font_size(data), size, &config, ranges);
    ImFontConfig merge;
    merge.FontDataOwnedByAtlas = true;
    merge.MergeMode = true;
    merge.SizePixels = size;
    atlas.AddFontFromMemoryTTF(font_data(symbols), font_size(symbols), size, &merge, SYMBOL_RANGES);
    const float scale = stbtt_ScaleForPixelHeight(&symbol_info, size);
    for (const WideSymbol& symbol : WIDE_SYMBOLS) {
      const int code = static_cast<int>(symbol.code_point);
      if (stbtt_FindGlyphIndex(&symbol_info, code) == 0) continue;
      int x0 = 0, y0 = 0, x1 = 0, y1 = 0, advance = 0, bearing = 0;
      stbtt_GetCodepointBitmapBox(&symbol_info, code, scale, scale, &x0, &y0, &x1, &y1);
      stbtt_GetCodepointHMetrics(&symbol_info, code, &advance, &bearing);
      if (x1 <= x0 || y1 <= y0) continue;
      // The offset is relative to the baseline here; the font's ascent is
      // added once the atlas is built.
      const int id = atlas.AddCustomRectFontGlyph(
          font, symbol.stand_in, x1 - x0, y1 - y0, std::round(advance * scale),
          ImVec2(static_cast<float>(x0), static_cast<float>(y0)));
      wide_rects.push_back({id, symbol.code_point, scale});
    }
    baked_fonts().push_back({size, strong, font});
  };
  for (float size : REGULAR_SIZES) add(size, false);
  for (float size : STRONG_SIZES) add(size, true);

  atlas.Build();

  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  for (const WideGlyphRect& r : wide_rects) {
    const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(r.rect_id);
    stbtt_MakeCodepointBitmap(&symbol_info, pixels + rect->Y * width + rect->X, rect->Width,
                              rect->Height, width, r.scale, r.scale,
                              static_cast<int>(r.code_point));
  }
  for (const BakedFont& baked : baked_fonts()) {
    for (ImFontGlyph& glyph : baked.font->Glyphs) {
      if (glyph.Codepoint < FIRST_STAND_IN || glyph.Codepoint > LAST_STAND_IN) continue;
      glyph.Y0 += baked.font->Ascent;
      glyph.Y1 += baked.font->Ascent;
    }
  }
  borrow_font_files(atlas);
  atlas.ClearInputData();
}

ImFont* font_for(float size, bool strong) {
  ImFont* best = nullptr;
  float best_distance = 0.0f;
  for (const BakedFont& baked : baked_fonts()) {
    const float distance = std::fabs(baked.size - size) + (baked.strong == strong ? 0.0f : 100.0f);
    if (!best || distance < best_distance) {
      best = baked.font;
      best_distance = distance;
    }
  }
  return best ? best : ImGui::GetFont();
}

std::string display_text(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t start = i;
    const char32_t c = next_code_point(utf8, i);
    if (c >= 0xFE00 && c <= 0xFE0F) continue;  // variation selectors
    if (c == 0xFFFD) {                         // also a malformed sequence
      append_utf8(out, 0xFFFD);
      continue;
    }
    if (c < 0x10000) {
      out.append(utf8.substr(start, i - start));
      continue;
    }
    if (c >= 0xE0100 && c <= 0xE01EF) continue;  // supplementary variation selectors
    char32_t shown = 0xFFFD;
    for (const WideSymbol& symbol : WIDE_SYMBOLS)
      if (symbol.code_point == c) shown = symbol.stand_in;
    append_utf8(out, shown);
  }
  return out;
}

}  // namespace e_tarvo::gui
