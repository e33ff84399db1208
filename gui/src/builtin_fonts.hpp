// The font files built into the program (embedded at build time from the
// Debian font packages): the bytes of each TrueType file, whole.
#pragma once

#include <span>

namespace e_tarvo::gui::builtin_fonts {

std::span<const unsigned char> dejavu_sans();
std::span<const unsigned char> dejavu_sans_bold();
std::span<const unsigned char> symbola();

}  // namespace e_tarvo::gui::builtin_fonts
