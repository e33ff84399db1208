// UTF-8 checks, Unicode white space, splitting, upper case and environment reads.
#include "text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace e_tarvo_driver::text {

namespace {

// Decodes one code point at `i`; returns its length, 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // Reads byte k as unsigned, so the mask tests below see values 0x80 to 0xFF rather than negative
  // chars.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  char32_t min;
  // ASCII bytes are whole characters, so the continuation loop and range checks below do not apply
  // to them.
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    // A lead byte 110xxxxx starts a two-byte sequence. Its five low bits are the top of the code
    // point, and any result below 0x80 would be an overlong form.
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    // A lead byte 1110xxxx starts three bytes with four payload bits, and the result must be at
    // least 0x800.
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    // A lead byte 11110xxx starts four bytes with three payload bits, and the result must be at
    // least 0x10000.
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte (10xxxxxx) or a byte from 0xF8 to 0xFF cannot start a character, so
    // decoding at one fails.
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, so decoding never reads past the
  // view.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    // Each following byte must be 10xxxxxx, and its six low bits are shifted in. For example, E2
    // 82 AC gives ((0x2 << 6 | 0x02) << 6) | 0x2C = 0x20AC.
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values above U+10FFFF that four
  // bytes can reach, and the surrogate range, which UTF-8 may not carry.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Tested only on decoded code points, never on raw bytes. The set covers tab through carriage
// return, space, no-break spaces and the wide and separator spaces.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Upper-case mappings of the Unicode 14 character database. Single
// characters: runs of `count` code points `stride` apart, each mapped to
// itself plus `delta`.
struct UpperRun {
  // First code point of the run. The table must stay sorted by this field, because simple_upper
  // finds runs by binary search on it.
  char32_t first;
  // Number of mapped code points. With stride 2, a count of 24 covers first, first+2, and so on,
  // spanning 47 code points.
  std::uint16_t count;
  // Gap between mapped code points: 1 for contiguous blocks, 2 where upper and lower case
  // alternate and only every other one maps.
  std::uint8_t stride;
  // Signed, because the upper case can lie below the lower case (-32 for Latin a to z) or above
  // it.
  std::int32_t delta;
};
// Runs must stay sorted and must not overlap, since simple_upper consults only the last run that
// starts at or before a code point.
constexpr UpperRun UPPER_RUNS[] = {
    {0x0061, 26, 1, -32},   {0x00B5, 1, 1, 743},   {0x00E0, 23, 1, -32},    {0x00F8, 7, 1, -32},
    {0x00FF, 1, 1, 121},    {0x0101, 24, 2, -1},   {0x0131, 1, 1, -232},    {0x0133, 3, 2, -1},
    {0x013A, 8, 2, -1},     {0x014B, 23, 2, -1},   {0x017A, 3, 2, -1},      {0x017F, 1, 1, -300},
    {0x0180, 1, 1, 195},    {0x0183, 2, 2, -1},    {0x0188, 1, 1, -1},      {0x018C, 1, 1, -1},
    {0x0192, 1, 1, -1},     {0x0195, 1, 1, 97},    {0x0199, 1, 1, -1},      {0x019A, 1, 1, 163},
    {0x019E, 1, 1, 130},    {0x01A1, 3, 2, -1},    {0x01A8, 1, 1, -1},      {0x01AD, 1, 1, -1},
    {0x01B0, 1, 1, -1},     {0x01B4, 2, 2, -1},    {0x01B9, 1, 1, -1},      {0x01BD, 1, 1, -1},
    {0x01BF, 1, 1, 56},     {0x01C5, 1, 1, -1},    {0x01C6, 1, 1, -2},      {0x01C8, 1, 1, -1},
    {0x01C9, 1, 1, -2},     {0x01CB, 1, 1, -1},    {0x01CC, 1, 1, -2},      {0x01CE, 8, 2, -1},
    {0x01DD, 1, 1, -79},    {0x01DF, 9, 2, -1},    {0x01F2, 1, 1, -1},      {0x01F3, 1, 1, -2},
    {0x01F5, 1, 1, -1},     {0x01F9, 20, 2, -1},   {0x0223, 9, 2, -1},      {0x023C, 1, 1, -1},
    {0x023F, 2, 1, 10815},  {0x0242, 1, 1, -1},    {0x0247, 5, 2, -1},      {0x0250, 1, 1, 10783},
    {0x0251, 1, 1, 10780},  {0x0252, 1, 1, 10782}, {0x0253, 1, 1, -210},    {0x0254, 1, 1, -206},
    {0x0256, 2, 1, -205},   {0x0259, 1, 1, -202},  {0x025B, 1, 1, -203},    {0x025C, 1, 1, 42319},
    {0x0260, 1, 1, -205},   {0x0261, 1, 1, 42315}, {0x0263, 1, 1, -207},    {0x0265, 1, 1, 42280},
    {0x0266, 1, 1, 42308},  {0x0268, 1, 1, -209},  {0x0269, 1, 1, -211},    {0x026A, 1, 1, 42308},
    {0x026B, 1, 1, 10743},  {0x026C, 1, 1, 42305}, {0x026F, 1, 1, -211},    {0x0271, 1, 1, 10749},
    {0x0272, 1, 1, -213},   {0x0275, 1, 1, -214},  {0x027D, 1, 1, 10727},   {0x0280, 1, 1, -218},
    {0x0282, 1, 1, 42307},  {0x0283, 1, 1, -218},  {0x0287, 1, 1, 42282},   {0x0288, 1, 1, -218},
    {0x0289, 1, 1, -69},    {0x028A, 2, 1, -217},  {0x028C, 1, 1, -71},     {0x0292, 1, 1, -219},
    {0x029D, 1, 1, 42261},  {0x029E, 1, 1, 42258}, {0x0345, 1, 1, 84},      {0x0371, 2, 2, -1},
    {0x0377, 1, 1, -1},     {0x037B, 3, 1, 130},   {0x03AC, 1, 1, -38},     {0x03AD, 3, 1, -37},
    {0x03B1, 17, 1, -32},   {0x03C2, 1, 1, -31},   {0x03C3, 9, 1, -32},     {0x03CC, 1, 1, -64},
    {0x03CD, 2, 1, -63},    {0x03D0, 1, 1, -62},   {0x03D1, 1, 1, -57},     {0x03D5, 1, 1, -47},
    {0x03D6, 1, 1, -54},    {0x03D7, 1, 1, -8},    {0x03D9, 12, 2, -1},     {0x03F0, 1, 1, -86},
    {0x03F1, 1, 1, -80},    {0x03F2, 1, 1, 7},     {0x03F3, 1, 1, -116},    {0x03F5, 1, 1, -96},
    {0x03F8, 1, 1, -1},     {0x03FB, 1, 1, -1},    {0x0430, 32, 1, -32},    {0x0450, 16, 1, -80},
    {0x0461, 17, 2, -1},    {0x048B, 27, 2, -1},   {0x04C2, 7, 2, -1},      {0x04CF, 1, 1, -15},
    {0x04D1, 48, 2, -1},    {0x0561, 38, 1, -48},  {0x10D0, 43, 1, 3008},   {0x10FD, 3, 1, 3008},
    {0x13F8, 6, 1, -8},     {0x1C80, 1, 1, -6254}, {0x1C81, 1, 1, -6253},   {0x1C82, 1, 1, -6244},
    {0x1C83, 2, 1, -6242},  {0x1C85, 1, 1, -6243}, {0x1C86, 1, 1, -6236},   {0x1C87, 1, 1, -6181},
    {0x1C88, 1, 1, 35266},  {0x1D79, 1, 1, 35332}, {0x1D7D, 1, 1, 3814},    {0x1D8E, 1, 1, 35384},
    {0x1E01, 75, 2, -1},    {0x1E9B, 1, 1, -59},   {0x1EA1, 48, 2, -1},     {0x1F00, 8, 1, 8},
    {0x1F10, 6, 1, 8},      {0x1F20, 8, 1, 8},     {0x1F30, 8, 1, 8},       {0x1F40, 6, 1, 8},
    {0x1F51, 4, 2, 8},      {0x1F60, 8, 1, 8},     {0x1F70, 2, 1, 74},      {0x1F72, 4, 1, 86},
    {0x1F76, 2, 1, 100},    {0x1F78, 2, 1, 128},   {0x1F7A, 2, 1, 112},     {0x1F7C, 2, 1, 126},
    {0x1FB0, 2, 1, 8},      {0x1FBE, 1, 1, -7205}, {0x1FD0, 2, 1, 8},       {0x1FE0, 2, 1, 8},
    {0x1FE5, 1, 1, 7},      {0x214E, 1, 1, -28},   {0x2170, 16, 1, -16},    {0x2184, 1, 1, -1},
    {0x24D0, 26, 1, -26},   {0x2C30, 48, 1, -48},  {0x2C61, 1, 1, -1},      {0x2C65, 1, 1, -10795},
    {0x2C66, 1, 1, -10792}, {0x2C68, 3, 2, -1},    {0x2C73, 1, 1, -1},      {0x2C76, 1, 1, -1},
    {0x2C81, 50, 2, -1},    {0x2CEC, 2, 2, -1},    {0x2CF3, 1, 1, -1},      {0x2D00, 38, 1, -7264},
    {0x2D27, 1, 1, -7264},  {0x2D2D, 1, 1, -7264}, {0xA641, 23, 2, -1},     {0xA681, 14, 2, -1},
    {0xA723, 7, 2, -1},     {0xA733, 31, 2, -1},   {0xA77A, 2, 2, -1},      {0xA77F, 5, 2, -1},
    {0xA78C, 1, 1, -1},     {0xA791, 2, 2, -1},    {0xA794, 1, 1, 48},      {0xA797, 10, 2, -1},
    {0xA7B5, 8, 2, -1},     {0xA7C8, 2, 2, -1},    {0xA7D1, 1, 1, -1},      {0xA7D7, 2, 2, -1},
    {0xA7F6, 1, 1, -1},     {0xAB53, 1, 1, -928},  {0xAB70, 80, 1, -38864}, {0xFF41, 26, 1, -32},
    {0x10428, 40, 1, -40},  {0x104D8, 36, 1, -40}, {0x10597, 11, 1, -39},   {0x105A3, 15, 1, -39},
    {0x105B3, 7, 1, -39},   {0x105BB, 2, 1, -39},  {0x10CC0, 51, 1, -64},   {0x118C0, 32, 1, -32},
    {0x16E60, 32, 1, -32},  {0x1E922, 34, 1, -34},
};

// Characters whose upper case is more than one character ("ß" gives "SS").
struct UpperMulti {
  // Sort key for find_multi's binary search, so entries must stay in ascending order of it.
  char32_t cp;
  // Unused slots are zero-initialised and to_upper skips them, so an entry yields two or three
  // characters.
  char32_t upper[3];
};
// to_upper looks here before the single-character runs, so a character listed here always takes
// this mapping.
constexpr UpperMulti UPPER_MULTI[] = {
    {0x00DF, {0x0053, 0x0053}},         {0x0149, {0x02BC, 0x004E}},
    {0x01F0, {0x004A, 0x030C}},         {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}},         {0x1E97, {0x0054, 0x0308}},
    {0x1E98, {0x0057, 0x030A}},         {0x1E99, {0x0059, 0x030A}},
    {0x1E9A, {0x0041, 0x02BE}},         {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}}, {0x1F80, {0x1F08, 0x0399}},
    {0x1F81, {0x1F09, 0x0399}},         {0x1F82, {0x1F0A, 0x0399}},
    {0x1F83, {0x1F0B, 0x0399}},         {0x1F84, {0x1F0C, 0x0399}},
    {0x1F85, {0x1F0D, 0x0399}},         {0x1F86, {0x1F0E, 0x0399}},
    {0x1F87, {0x1F0F, 0x0399}},         {0x1F88, {0x1F08, 0x0399}},
    {0x1F89, {0x1F09, 0x0399}},         {0x1F8A, {0x1F0A, 0x0399}},
    {0x1F8B, {0x1F0B, 0x0399}},         {0x1F8C, {0x1F0C, 0x0399}},
    {0x1F8D, {0x1F0D, 0x0399}},         {0x1F8E, {0x1F0E, 0x0399}},
    {0x1F8F, {0x1F0F, 0x0399}},         {0x1F90, {0x1F28, 0x0399}},
    {0x1F91, {0x1F29, 0x0399}},         {0x1F92, {0x1F2A, 0x0399}},
    {0x1F93, {0x1F2B, 0x0399}},         {0x1F94, {0x1F2C, 0x0399}},
    {0x1F95, {0x1F2D, 0x0399}},         {0x1F96, {0x1F2E, 0x0399}},
    {0x1F97, {0x1F2F, 0x0399}},         {0x1F98, {0x1F28, 0x0399}},
    {0x1F99, {0x1F29, 0x0399}},         {0x1F9A, {0x1F2A, 0x0399}},
    {0x1F9B, {0x1F2B, 0x0399}},         {0x1F9C, {0x1F2C, 0x0399}},
    {0x1F9D, {0x1F2D, 0x0399}},         {0x1F9E, {0x1F2E, 0x0399}},
    {0x1F9F, {0x1F2F, 0x0399}},         {0x1FA0, {0x1F68, 0x0399}},
    {0x1FA1, {0x1F69, 0x0399}},         {0x1FA2, {0x1F6A, 0x0399}},
    {0x1FA3, {0x1F6B, 0x0399}},         {0x1FA4, {0x1F6C, 0x0399}},
    {0x1FA5, {0x1F6D, 0x0399}},         {0x1FA6, {0x1F6E, 0x0399}},
    {0x1FA7, {0x1F6F, 0x0399}},         {0x1FA8, {0x1F68, 0x0399}},
    {0x1FA9, {0x1F69, 0x0399}},         {0x1FAA, {0x1F6A, 0x0399}},
    {0x1FAB, {0x1F6B, 0x0399}},         {0x1FAC, {0x1F6C, 0x0399}},
    {0x1FAD, {0x1F6D, 0x0399}},         {0x1FAE, {0x1F6E, 0x0399}},
    {0x1FAF, {0x1F6F, 0x0399}},         {0x1FB2, {0x1FBA, 0x0399}},
    {0x1FB3, {0x0391, 0x0399}},         {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}},         {0x1FB7, {0x0391, 0x0342, 0x0399}},
    {0x1FBC, {0x0391, 0x0399}},         {0x1FC2, {0x1FCA, 0x0399}},
    {0x1FC3, {0x0397, 0x0399}},         {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}},         {0x1FC7, {0x0397, 0x0342, 0x0399}},
    {0x1FCC, {0x0397, 0x0399}},         {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}}, {0x1FE4, {0x03A1, 0x0313}},
    {0x1FE6, {0x03A5, 0x0342}},         {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}},         {0x1FF3, {0x03A9, 0x0399}},
    {0x1FF4, {0x038F, 0x0399}},         {0x1FF6, {0x03A9, 0x0342}},
    {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}},         {0xFB01, {0x0046, 0x0049}},
    {0xFB02, {0x0046, 0x004C}},         {0xFB03, {0x0046, 0x0046, 0x0049}},
    {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054}},
    {0xFB06, {0x0053, 0x0054}},         {0xFB13, {0x0544, 0x0546}},
    {0xFB14, {0x0544, 0x0535}},         {0xFB15, {0x0544, 0x053B}},
    {0xFB16, {0x054E, 0x0546}},         {0xFB17, {0x0544, 0x053D}},
};

// lower_bound gives the first entry whose cp is not below the argument. That entry is the answer
// only when its cp matches exactly; otherwise the result is nullptr.
const UpperMulti* find_multi(char32_t cp) {
  auto it = std::lower_bound(std::begin(UPPER_MULTI), std::end(UPPER_MULTI), cp,
                             [](const UpperMulti& m, char32_t c) { return m.cp < c; });
  return (it != std::end(UPPER_MULTI) && it->cp == cp) ? it : nullptr;
}

// Maps one code point through UPPER_RUNS. Any code point that no run covers, upper-case letters
// included, comes back unchanged.
char32_t simple_upper(char32_t cp) {
  // The last run starting at or before cp.
  auto it = std::upper_bound(std::begin(UPPER_RUNS), std::end(UPPER_RUNS), cp,
                             [](char32_t c, const UpperRun& r) { return c < r.first; });
  // cp lies below the first run (any value under 0x61), so nothing can map it.
  if (it == std::begin(UPPER_RUNS)) return cp;
  const UpperRun& r = *std::prev(it);
  // Example: 0x0103 in the run {0x0101, 24, 2, -1} has offset 2, an even step within 24, so it
  // becomes 0x0102. 0x0102 has the odd offset 1 and stays itself.
  char32_t offset = cp - r.first;
  // A code point past the run's last member, or between its strided members, falls in a gap and
  // keeps its value.
  if (offset % r.stride != 0 || offset / r.stride >= r.count) return cp;
  // The addition is done in signed arithmetic because delta may be negative.
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + r.delta);
}

}  // namespace

// The byte count is chosen from the value's size alone, so the caller must pass a valid code
// point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Example: 0x20AC gives 0xE0|0x2, 0x80|0x02 and 0x80|0x2C, i.e. E2 82 AC, the inverse of
    // decode.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Walks the text one whole character at a time. An empty view is valid, and the first bad sequence
// ends the walk with false.
bool is_valid_utf8(std::string_view bytes) {
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = decode(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t utf8_prefix(std::string_view bytes, std::size_t max_bytes) {
  if (bytes.size() <= max_bytes) return bytes.size();
  // bytes[max_bytes] exists here because the text is longer. If that byte starts a character,
  // cutting at max_bytes already lands on a boundary.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
  // Example: "aé" (61 C3 A9) with max_bytes 2 looks at A9, a continuation byte, and backs up to 1,
  // keeping only "a".
  return cut;
}

// The output is always valid UTF-8. Valid input comes back byte for byte, and reserve covers that
// common case.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = decode(bytes, i, cp);
    if (n == 0) {
      // Writes one replacement per bad byte. Advancing a single byte lets the next byte be decoded
      // afresh, so C3 41 becomes U+FFFD followed by "A".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The result is a view into s and stays usable only while the characters it views are alive.
std::string_view trim(std::string_view s) {
  // Leading: decode forwards.
  std::size_t start = 0;
  char32_t cp;
  while (start < s.size()) {
    std::size_t n = decode(s, start, cp);
    // Stops at the first character that is not white space, or at an invalid byte, which is kept.
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  // Trailing: step back over continuation bytes to each character start.
  std::size_t end = s.size();
  while (end > start) {
    // Backs up from end to the nearest byte that is not a continuation byte, never going before
    // start.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    std::size_t n = decode(s, begin, cp);
    // The decoded character must end exactly at end. If not, for example after a stray
    // continuation byte, the bytes are not one whole character and trimming stops there.
    if (n == 0 || begin + n != end || !is_white_space(cp)) break;
    end = begin;
  }
  // When s is entirely white space the two ends meet, and the result is an empty view.
  return s.substr(start, end - start);
}

// Pieces are views into s. Example: "a,,b," split on ',' gives "a", "", "b" and "", so n
// separators always give n+1 pieces.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    // pos+1 may equal s.size(). Then the next find fails and the empty tail piece is pushed.
    start = pos + 1;
  }
}

// The output can be longer than the input, since one character can map to as many as three.
std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    if (n == 0) {  // not text: kept as it is
      out += s[i];
      ++i;
      continue;
    }
    i += n;
    // ASCII is mapped directly, skipping both table searches.
    if (cp < 0x80) {
      out += (cp >= 'a' && cp <= 'z') ? static_cast<char>(cp - 'a' + 'A') : static_cast<char>(cp);
      continue;
    }
    // Multi-character mappings are tried first, so "ß" (0xDF) matches here and yields "SS".
    if (const UpperMulti* m = find_multi(cp)) {
      for (char32_t u : m->upper)
        if (u != 0) append_utf8(out, u);
      continue;
    }
    // Every other character goes through the runs. For example, 'é' (0xE9) falls in {0x00E0, 23,
    // 1, -32} at offset 9 and becomes 0xC9, 'É'.
    append_utf8(out, simple_upper(cp));
  }
  return out;
}

std::optional<std::string> env_text(std::string_view name) {
  // std::getenv needs a NUL-terminated name, so the view is copied into a std::string first.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  std::string_view v(value);
  // An unset variable and an invalid UTF-8 value both give nullopt, so callers cannot tell them
  // apart. A set but empty variable gives an empty string.
  if (!is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace e_tarvo_driver::text
