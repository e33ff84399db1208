// The window's theme on top of the toolkit's light style.
//
// How the theme's two kinds of widget background land in the style:
// - The fill of widgets that always draw a background goes to the frame
//   colours: FrameBgHovered and FrameBgActive take the hovered and pressed
//   fills. The toolkit's text fields draw only FrameBg, in every state, so
//   FrameBg takes the text-field background; the idle white of the other
//   framed widgets (check boxes, sliders, none of which the window shows)
//   has no colour of its own in the style.
// - The lighter, optional fill that buttons use is the Button family: it
//   keeps the light style's values. Header (a selected selectable label)
//   takes the selection tint, and so does TextSelectedBg. HeaderHovered and
//   HeaderActive, the fill of a tab label under the pointer, take the hovered
//   fill: the light style's strong blue there would hide the grey label.
// The style has one border colour and width for every frame: they take the
// idle frame. Hovered and pressed frames, the focus frame of a text field and
// the hovered and pressed text colours are drawn by the window's own widgets
// from widget_look() and selection_stroke(). The style has no shadows either:
// the tooltip helper draws POPUP_SHADOW itself. The toolkit has no hyperlinks,
// so the hyperlink colour has no place.
#include "theme.hpp"

#include "palette.hpp"

namespace e_tarvo::gui {

namespace {

ImVec4 color(ImU32 c) {
  return ImGui::ColorConvertU32ToFloat4(c);
}

}  // namespace

WidgetLook widget_look(WidgetState state) {
  switch (state) {
    case WidgetState::Hovered:
      return {{1.5f, palette::HOVERED_FRAME}, palette::HOVERED_TEXT, palette::HOVERED_FILL};
    case WidgetState::Pressed:
      return {{1.5f, palette::ACCENT}, palette::WHITE, palette::ACCENT};
    case WidgetState::Idle:
      break;
  }
  return {{1.0f, palette::IDLE_FRAME}, ImGui::GetColorU32(ImGuiCol_Text), palette::WHITE};
}

Stroke selection_stroke() {
  return {1.5f, palette::ACCENT};
}

void install_theme(ImGuiStyle& style) {
  // Visual settings: the light style, then the window's changes.
  ImGui::StyleColorsLight(&style);
  ImVec4* c = style.Colors;
  c[ImGuiCol_Border] = color(palette::IDLE_FRAME);
  c[ImGuiCol_FrameBg] = color(palette::TEXT_FIELD_BACKGROUND);
  c[ImGuiCol_FrameBgHovered] = color(palette::HOVERED_FILL);
  c[ImGuiCol_FrameBgActive] = color(palette::ACCENT);
  c[ImGuiCol_Header] = color(palette::SELECTION_FILL);
  c[ImGuiCol_HeaderHovered] = color(palette::HOVERED_FILL);
  c[ImGuiCol_HeaderActive] = color(palette::HOVERED_FILL);
  c[ImGuiCol_TextSelectedBg] = color(palette::SELECTION_FILL);
  c[ImGuiCol_NavHighlight] = color(palette::ACCENT);
  c[ImGuiCol_WindowBg] = color(palette::WHITE);
  c[ImGuiCol_PopupBg] = color(palette::WHITE);
  c[ImGuiCol_ChildBg] = color(palette::PAGE_BACKGROUND);

  style.FrameRounding = WIDGET_ROUNDING;
  style.GrabRounding = WIDGET_ROUNDING;
  style.FrameBorderSize = 1.0f;
  style.WindowRounding = FLOATING_ROUNDING;
  style.PopupRounding = FLOATING_ROUNDING;
  style.PopupBorderSize = 1.0f;

  // Spacing.
  style.ItemSpacing = ImVec2(8.0f, 7.0f);
  style.WindowPadding = ImVec2(16.0f, 16.0f);
  style.FramePadding = ImVec2(12.0f, 6.0f);
  style.IndentSpacing = 18.0f;
}

}  // namespace e_tarvo::gui
