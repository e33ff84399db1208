// The window's fonts, built into the program: DejaVu Sans (regular and bold)
// baked at every text size the pages use, Symbola merged in for the symbols
// DejaVu lacks, and the symbols beyond 16-bit code points drawn as glyphs of
// their own at private-use code points.
#pragma once

#include <string>
#include <string_view>

#include <imgui.h>

namespace e_tarvo::gui {

// Adds the window's fonts to `atlas` and builds it (the first font, regular
// at the body size, is the toolkit's default). The sizes that draw names and
// messages from outside the program also carry the Latin extensions, Greek
// and Cyrillic. Replaces the fonts of an earlier call.
void load_fonts(ImFontAtlas& atlas);

// The baked font closest to `size` points in that weight ("strong" is bold).
ImFont* font_for(float size, bool strong);

// `utf8` as the fonts can draw it: characters beyond U+FFFF that the window
// shows are moved to their private-use code points (others become U+FFFD)
// and variation selectors, which draw nothing, are left out.
std::string display_text(std::string_view utf8);

}  // namespace e_tarvo::gui
