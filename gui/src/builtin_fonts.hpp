// The font files built into the program (generated at configure time from the
// Debian font packages): the bytes of each TrueType file, whole.
#pragma once

#include <span>

namespace e_tarvo::gui::builtin_fonts {

extern const std::span<const unsigned char> DEJAVU_SANS;
extern const std::span<const unsigned char> DEJAVU_SANS_BOLD;
extern const std::span<const unsigned char> SYMBOLA;

}  // namespace e_tarvo::gui::builtin_fonts
