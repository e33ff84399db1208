// The window's building blocks on top of the toolkit: labels in a size,
// colour and weight, rows with vertically centred and right-aligned items,
// two equal columns, cards and information boxes, badges, filled and
// frameless buttons, selectable labels, text and number fields, tooltips.
// Test builds also note every block drawn in the frame's record of items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace e_tarvo::gui {

// How a label is written.
struct TextStyle {
  float size = 14.0f;
  ImU32 color = IM_COL32(0, 0, 0, 255);
  bool strong = false;
};

#ifdef E_TARVO_TEST_HOOKS
// ---- record of the frame (test builds only) ----

enum class ItemKind { Text, Button, Selectable, TextField, Badge, Tooltip, Panel, Card };

// One thing drawn in the current frame, in screen coordinates.
struct DrawnItem {
  ItemKind kind = ItemKind::Text;
  std::string text;  // as drawn (before symbols are mapped for the fonts); a field's id
  ImVec2 min;
  ImVec2 max;
  ImU32 color = 0;  // text colour
  ImU32 fill = 0;   // background (buttons, badges, panels, cards)
  float size = 0;   // text size
  bool strong = false;
  bool selected = false;  // selectable labels
  bool active = false;    // a text field with the keyboard focus
  bool masked = false;    // a password field
  std::string value;      // a field's text as shown (unmasked)
  std::string hint;       // a field's hint
};

// Starts a new record (called at the start of each frame).
void begin_frame_record();
// Everything recorded since the start of the frame, in drawing order.
const std::vector<DrawnItem>& drawn_items();
// Notes an area drawn outside the blocks below (the window's edge panels,
// the page's scroll bar).
void note_panel(std::string_view name, ImVec2 min, ImVec2 max, ImU32 fill);
#endif

// ---- text ----

// Size of `text` (symbols mapped) on one line.
ImVec2 text_extent(std::string_view text, const TextStyle& style);

// A label; `wrap` breaks it at the right edge of the region.
void label(std::string_view text, const TextStyle& style, bool wrap = false);

// Where a text too wide for its room loses characters.
enum class Cut { End, Middle };

// `text` as it fits on one line within `width`: the whole text when it fits,
// else cut at character boundaries, with "…" in place of what was cut (at
// the end, or in the middle so that both ends stay); empty when not even
// "…" fits.
std::string fit_text(std::string_view text, const TextStyle& style, float width, Cut cut);

// A section title: size 13, rgb(50,50,70), strong.
void section_title(std::string_view text);

// ---- layout ----

// Empty vertical room of `height`.
void space(float height);

// The right edge of the region being filled (the open card's content, else
// the window's work area).
float region_right();

// A horizontal line across the region, `spacing` high in all.
void separator(float spacing = 6.0f);

// One row of items of `height`, left to right from the cursor, each
// centred vertically; items placed with at_right() go from the region's
// right edge towards the left. Items are `ImGuiStyle::ItemSpacing.x` apart.
class Row {
 public:
  explicit Row(float height);
  // A row whose right-aligned items end at `right` rather than the region's
  // edge.
  Row(float height, float right);
  // Puts the cursor where the next item of `item_height` goes.
  void at(float item_height);
  // Empty horizontal room (on top of the item spacing).
  void skip(float width);
  // Puts the cursor where an item of `size` goes, right-aligned.
  void at_right(ImVec2 size);
  // The width left between the item placed by at() and the right-aligned
  // items (or the right edge).
  float room() const;
  // Moves the cursor below the row.
  void end();

 private:
  void finish_item();
  ImVec2 origin_;
  float height_;
  float x_;
  float right_;
  bool pending_ = false;
  bool first_ = true;
};

// Two columns of equal width `gap` apart, each filled top-down by its
// function with the column width; the cursor goes below the taller one.
template <typename Left, typename Right>
void two_columns(float gap, Left&& left, Right&& right);

// A frame with `fill`, a 1.0 border rgb(220,220,232), corner radius 8 and
// inner margins 14 left and right, 10 top and bottom, `width` wide (the
// region's width when 0). Cards do not nest.
void begin_card(float width = 0.0f, ImU32 fill = IM_COL32_WHITE);
void end_card();

// The card with the information fill rgb(245,245,250).
void begin_info_box(float width = 0.0f);
inline void end_info_box() {
  end_card();
}

// ---- widgets ----

// A rounded label in `color` on a faint fill of that colour.
void badge(std::string_view text, ImU32 color);
// Its size.
ImVec2 badge_size(std::string_view text);

// A button of fixed `size` with `fill`, corner radius 6 and white text;
// true in the frame it is clicked.
bool filled_button(std::string_view id, std::string_view text, ImVec2 size, ImU32 fill);

// A button drawn as its text only, sized to it. With `style.color` 0 the
// text follows the theme's idle, hovered and pressed text colours.
bool frameless_button(std::string_view id, std::string_view text, const TextStyle& style);
ImVec2 frameless_button_size(std::string_view text, const TextStyle& style);

// A label that shows the selection fill when `selected`; true when clicked.
bool selectable_label(std::string_view id, std::string_view text, bool selected,
                      const TextStyle& style);
ImVec2 selectable_label_size(std::string_view text, const TextStyle& style);

// A single-line text field `width` wide editing `value` as typed; the hint
// shows while it is empty. True in a frame where the text changed.
bool text_field(std::string_view id, std::string& value, std::string_view hint, float width,
                bool masked = false);
// Height of a text field.
float text_field_height();

// A field that edits an unsigned number through its decimal text: an edit
// that reads as a number up to `max` is stored at once, any other edit is
// undone and the stored number shown again.
bool number_field(std::string_view id, std::uint64_t& value, std::uint64_t max, float width);

// An unsigned decimal number: an optional "+", at least one digit, nothing
// else, at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// Shows `text` in a tooltip while the last item is hovered.
void tooltip_for_last_item(std::string_view text);

// ---- template ----

template <typename Left, typename Right>
void two_columns(float gap, Left&& left, Right&& right) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = region_right() - start.x;
  const float column = (width - gap) * 0.5f;
  ImGui::BeginGroup();
  left(column);
  ImGui::EndGroup();
  const float left_bottom = ImGui::GetItemRectMax().y;
  ImGui::SetCursorScreenPos(ImVec2(start.x + column + gap, start.y));
  ImGui::BeginGroup();
  right(column);
  ImGui::EndGroup();
  const float right_bottom = ImGui::GetItemRectMax().y;
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, (left_bottom > right_bottom ? left_bottom : right_bottom) - start.y));
}

}  // namespace e_tarvo::gui
