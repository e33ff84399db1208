// Number forms of module data: two decimals rounded from the exact binary
// value, and the shortest text that reads back as the same float.
#include "driver/number_forms.hpp"

#include <array>
#include <charconv>
#include <string_view>
#include <system_error>

namespace e_tarvo_driver::driver {

std::string format_two_decimals(double value) {
  // Rounded from the exact binary value, ties to even, and never with the
  // decimal comma of a locale. 1.8e308 needs 309 digits before the point.
  std::array<char, 330> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 2);
  if (ec != std::errc()) return {};
  return std::string(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

std::string format_shortest(double value) {
  // The shortest round-trip digits come from the scientific form ("1e+23",
  // "-3.0000000000000004e-01"); they are then written out without exponent,
  // padded with zeros. The fixed form of the C++ library would instead give
  // every exact digit of a large value (99999999999999991611392 for 1e23).
  std::array<char, 32> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const auto e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // inf, nan

  std::string out;
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // The decimal point falls after `point` digits.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace e_tarvo_driver::driver
