// The window's colours and the text sizes its pages share, as 32-bit
// colours of the GUI toolkit (straight alpha).
#pragma once

#include <cstdint>

#include <imgui.h>

namespace e_tarvo::gui {

// An opaque colour.
constexpr ImU32 rgb(int r, int g, int b) {
  return IM_COL32(r, g, b, 255);
}

// The same colour with another alpha byte, blended as straight alpha: the
// faint tints of the selection and of the badges.
constexpr ImU32 with_alpha(ImU32 color, int alpha) {
  return (color & ~IM_COL32_A_MASK) | (static_cast<ImU32>(alpha) << IM_COL32_A_SHIFT);
}

namespace palette {

inline constexpr ImU32 ACCENT = rgb(74, 80, 214);
inline constexpr ImU32 SUCCESS = rgb(34, 168, 80);
inline constexpr ImU32 ERROR_RED = rgb(220, 60, 60);
inline constexpr ImU32 WARNING = rgb(204, 148, 0);
inline constexpr ImU32 MUTED = rgb(120, 120, 130);
inline constexpr ImU32 DANGER_FILL = rgb(185, 50, 50);
inline constexpr ImU32 PAGE_TITLE = rgb(30, 30, 50);
inline constexpr ImU32 SECTION_TITLE = rgb(50, 50, 70);
inline constexpr ImU32 INFO_TEXT = rgb(60, 60, 90);
inline constexpr ImU32 BORDER = rgb(220, 220, 232);
inline constexpr ImU32 PAGE_BACKGROUND = rgb(248, 248, 252);
inline constexpr ImU32 FOOTER_BACKGROUND = rgb(242, 242, 248);
inline constexpr ImU32 INFO_BACKGROUND = rgb(245, 245, 250);
inline constexpr ImU32 WHITE = rgb(255, 255, 255);

// Message bar frames.
inline constexpr ImU32 SUCCESS_BAR_FILL = rgb(240, 255, 245);
inline constexpr ImU32 SUCCESS_BAR_BORDER = rgb(160, 220, 185);
inline constexpr ImU32 ERROR_BAR_FILL = rgb(255, 243, 243);
inline constexpr ImU32 ERROR_BAR_BORDER = rgb(240, 180, 180);

// Widget states of the theme.
inline constexpr ImU32 IDLE_FRAME = rgb(220, 220, 230);
inline constexpr ImU32 HOVERED_FRAME = rgb(90, 96, 228);
inline constexpr ImU32 HOVERED_TEXT = rgb(30, 30, 60);
inline constexpr ImU32 HOVERED_FILL = rgb(230, 231, 248);
inline constexpr ImU32 TEXT_FIELD_BACKGROUND = rgb(242, 242, 248);
// The selection tint (74,80,214) at alpha 30.
inline constexpr ImU32 SELECTION_FILL = with_alpha(ACCENT, 30);
// A badge's fill: its colour at alpha 24.
inline constexpr int BADGE_FILL_ALPHA = 24;

}  // namespace palette

// Text sizes in points.
namespace text_size {
inline constexpr float BODY = 14.0f;  // text fields, buttons, tooltips
inline constexpr float SECTION_TITLE = 13.0f;
}  // namespace text_size

}  // namespace e_tarvo::gui
