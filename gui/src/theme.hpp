// The window's theme: the toolkit's light style with the window's colours,
// corner radii and spacing, and the per-state frame and text strokes that the
// window's own widgets draw.
#pragma once

#include <imgui.h>

namespace e_tarvo::gui {

// A line: its width and colour.
struct Stroke {
  float width = 1.0f;
  ImU32 color = 0;
};

// How a widget is drawn in one interaction state.
struct WidgetLook {
  Stroke frame;  // the frame around the widget
  ImU32 text;    // text and icon colour
  ImU32 fill;    // background of widgets that always draw one
};

enum class WidgetState { Idle, Hovered, Pressed };

// The look of a widget in `state`; the idle text colour is the style's.
WidgetLook widget_look(WidgetState state);

// The stroke of selected labels and of a text field with the keyboard focus.
Stroke selection_stroke();

// Corner radius of widgets, cards and floating windows.
inline constexpr float WIDGET_ROUNDING = 6.0f;
inline constexpr float FLOATING_ROUNDING = 10.0f;
inline constexpr float CARD_ROUNDING = 8.0f;

// The shadow under tooltips.
struct Shadow {
  float offset_x = 0.0f;
  float offset_y = 4.0f;
  float blur = 16.0f;
  ImU32 color = IM_COL32(0, 0, 0, 24);
};
inline constexpr Shadow POPUP_SHADOW{};

// Replaces the visual settings of `style` with the window's theme, then sets
// its spacing (item spacing, window margin, button padding, indentation).
void install_theme(ImGuiStyle& style);

}  // namespace e_tarvo::gui
