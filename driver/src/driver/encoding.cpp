// Module text encoding: ligatures and French accents reduced, six characters
// escaped for the module; the inverse replacements for its answers.
#include "driver/encoding.hpp"

#include <array>
#include <utility>

namespace e_tarvo_driver::driver {

namespace {

// Replaces every non-overlapping occurrence from left to right, and the search resumes after the
// inserted text so that it is never rescanned. For example, ("a&&b", "&", "^amp;") gives
// "a^amp;^amp;b".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(text.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// Base letter of each code point from U+00C0 to U+00FC, or 0 to keep it.
constexpr std::array<char, 0xFD - 0xC0> base_letters() {
  // Entries left at 0 keep their two bytes unchanged. Among them are the ligatures Æ and æ, which
  // LIGATURES spells out before this table is used.
  std::array<char, 0xFD - 0xC0> t{};
  auto set = [&](char32_t cp, char base) { t[cp - 0xC0] = base; };
  for (char32_t cp : {0xC0, 0xC2, 0xC4}) set(cp, 'A');
  set(0xC7, 'C');
  for (char32_t cp : {0xC8, 0xC9, 0xCA, 0xCB}) set(cp, 'E');
  for (char32_t cp : {0xCE, 0xCF}) set(cp, 'I');
  set(0xD1, 'N');
  for (char32_t cp : {0xD4, 0xD6}) set(cp, 'O');
  for (char32_t cp : {0xD9, 0xDB, 0xDC}) set(cp, 'U');
  for (char32_t cp : {0xE0, 0xE2, 0xE4}) set(cp, 'a');
  set(0xE7, 'c');
  for (char32_t cp : {0xE8, 0xE9, 0xEA, 0xEB}) set(cp, 'e');
  for (char32_t cp : {0xEE, 0xEF}) set(cp, 'i');
  set(0xF1, 'n');
  for (char32_t cp : {0xF4, 0xF6}) set(cp, 'o');
  for (char32_t cp : {0xF9, 0xFB, 0xFC}) set(cp, 'u');
  return t;
}

constexpr auto BASE_LETTERS = base_letters();

// U+00C0..U+00FF are the two-byte sequences C3 80..C3 BF.
std::string reduce_accents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC3 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      // Example: "é" is C3 A9, so cp = 0xC0 + 0x29 = 0xE9, which maps to 'e'. When the next byte
      // is below 0x80 the subtraction wraps cp to a large value, and the range test on the next
      // line rejects it.
      char32_t cp = 0xC0 + (next - 0x80);
      // The cp < 0xFD test keeps the index inside the table. C3 BD..C3 BF and unmapped letters are
      // copied byte by byte. A lone C3 at the end of the text is copied as it is.
      if (next >= 0x80 && next <= 0xBF && cp < 0xFD && BASE_LETTERS[cp - 0xC0]) {
        out += BASE_LETTERS[cp - 0xC0];
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

constexpr std::pair<std::string_view, std::string_view> LIGATURES[] = {
    {"\u0153", "oe"}, {"\u0152", "OE"}, {"\u00E6", "ae"}, {"\u00C6", "AE"}};

constexpr std::pair<std::string_view, std::string_view> ESCAPES[] = {
    {"&", "^amp;"}, {"<", "^lt;"}, {">", "^gt;"}, {"\r", "^xa;"}, {"\n", "^xd;"}, {",", "^x2c;"}};

constexpr std::pair<std::string_view, std::string_view> UNESCAPES[] = {
    {"^x2c;", ","}, {"^xa;", "\r"}, {"^xd;", "\n"}, {"^lt;", "<"}, {"^gt;", ">"}, {"^amp;", "&"}};

}  // namespace

std::string encode_text(std::string_view text) {
  std::string out(text);
  // Ligatures go first. Their UTF-8 forms are multi-byte sequences that reduce_accents would
  // otherwise copy as they stand.
  for (auto [from, to] : LIGATURES) out = replace_all(out, from, to);
  out = reduce_accents(out);
  // Escaping comes last, on plain letters. No replacement contains any of the six escaped
  // characters, so no pass can feed a later one.
  for (auto [from, to] : ESCAPES) out = replace_all(out, from, to);
  return out;
}

std::string unescape_text(std::string_view text) {
  std::string out(text);
  // No replacement character is '^', so no pass can create a sequence that a later pass would
  // consume. For example, "A^x2c;B^amp;C" becomes "A,B&C".
  for (auto [from, to] : UNESCAPES) out = replace_all(out, from, to);
  return out;
}

}  // namespace e_tarvo_driver::driver
