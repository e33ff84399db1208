// The window's building blocks: each one places itself with the toolkit's
// layout and draws with the theme of theme.hpp; test builds also note it in
// the frame's record of items.
#define IMGUI_DEFINE_MATH_OPERATORS
#include "widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>

#include "fonts.hpp"
#include "palette.hpp"
#include "theme.hpp"

namespace e_tarvo::gui {

namespace {

// Content starts this far in from a card's top-left corner, region_right stops this far before its
// right edge, and the same vertical margin is added below the content.
const ImVec2 CARD_MARGIN{14.0f, 10.0f};
const ImVec2 BADGE_MARGIN{8.0f, 3.0f};
// Clamped to half the badge's height when drawn, so a short badge gets fully round ends.
constexpr float BADGE_ROUNDING = 20.0f;
constexpr float BADGE_TEXT_SIZE = 12.5f;
// Inner space of text fields (the button padding would leave too little room
// for the narrow number fields).
const ImVec2 FIELD_PADDING{6.0f, 4.0f};

constexpr std::string_view ELLIPSIS = "…";

#ifdef E_TARVO_TEST_HOOKS
// The items noted this frame, in drawing order; begin_frame_record clears it and tests read it
// through drawn_items.
std::vector<DrawnItem>& record() {
  static std::vector<DrawnItem> items;
  return items;
}

DrawnItem& note(ItemKind kind, std::string_view text, const ImRect& rect) {
  DrawnItem item;
  item.kind = kind;
  item.text = std::string(text);
  item.min = rect.Min;
  item.max = rect.Max;
  // The returned reference is only good until the next note, so callers fill in the extra fields
  // at once.
  return record().emplace_back(std::move(item));
}
#endif

// Byte offsets of the character starts of `text`, and its end: the places
// where it may be cut without splitting a UTF-8 sequence.
std::vector<std::size_t> char_boundaries(std::string_view text) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) at.push_back(i);
  at.push_back(text.size());
  return at;
}

// The card between begin_card and end_card: its top-left corner, its width, its fill and the draw
// list whose channels were split for it.
struct OpenCard {
  ImVec2 min;
  float width = 0;
  ImU32 fill = 0;
  ImDrawList* draw_list = nullptr;
};

std::optional<OpenCard>& open_card() {
  // One slot for the whole program, so at most one card can be open at a time.
  static std::optional<OpenCard> card;
  return card;
}

ImVec2 extent(ImFont* font, std::string_view shown, float wrap_width = -1.0f) {
  // A wrap width of -1 means no wrapping; label passes its wrap width only when wrapping is asked
  // for.
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap_width, shown.data(),
                             shown.data() + shown.size());
}

void draw_text(ImFont* font, ImVec2 pos, ImU32 color, std::string_view shown,
               float wrap_width = 0.0f) {
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, pos, color, shown.data(),
                                      shown.data() + shown.size(), wrap_width);
}

// Draws a frame stroke inside `rect` (so wider strokes stay within it).
void draw_frame(const ImRect& rect, const Stroke& stroke, float rounding) {
  // A stroke centred on the edge would spill half its width outside the rectangle; moving it in by
  // half the width less half a pixel keeps it inside: width 1 gives 0, width 1.5 gives 0.25.
  const float inset = stroke.width * 0.5f - 0.5f;
  ImGui::GetWindowDrawList()->AddRect(rect.Min + ImVec2(inset, inset),
                                      rect.Max - ImVec2(inset, inset), stroke.color, rounding, 0,
                                      stroke.width);
}

// A clickable item of `size` at the cursor.
struct ButtonItem {
  ImRect rect;
  bool visible = false;
  bool clicked = false;
  WidgetState state = WidgetState::Idle;
};

ButtonItem button_item(std::string_view id, ImVec2 size) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ButtonItem item;
  const ImVec2 pos = window->DC.CursorPos;
  item.rect = ImRect(pos, pos + size);
  // The layout space is reserved even when the item is clipped; then ItemAdd fails and the item
  // stays invisible, unclicked and Idle.
  ImGui::ItemSize(size);
  const ImGuiID gid = window->GetID(id.data(), id.data() + id.size());
  if (!ImGui::ItemAdd(item.rect, gid)) return item;
  item.visible = true;
  bool hovered = false, held = false;
  item.clicked = ImGui::ButtonBehavior(item.rect, gid, &hovered, &held);
  // Held takes precedence over hovered, so a pressed button keeps its pressed look even while the
  // pointer is outside it.
  item.state = held ? WidgetState::Pressed : hovered ? WidgetState::Hovered : WidgetState::Idle;
  return item;
}

// The soft shadow under a floating window: layers growing to the blur
// radius, fading out.
void draw_shadow(ImDrawList* draw_list, const ImRect& rect, float rounding, const Shadow& shadow) {
  // Eight rectangles are drawn from the largest down, each with an eighth of the shadow's alpha,
  // so their overlaps add up to the full alpha near the window; with blur 16 the outer layer grows
  // 8 pixels and the inner one 1.
  constexpr int LAYERS = 8;
  const ImVec4 base = ImGui::ColorConvertU32ToFloat4(shadow.color);
  const ImVec2 offset(shadow.offset_x, shadow.offset_y);
  for (int i = LAYERS; i >= 1; --i) {
    const float grow = shadow.blur * 0.5f * static_cast<float>(i) / LAYERS;
    ImVec4 layer = base;
    layer.w = base.w / LAYERS;
    draw_list->AddRectFilled(rect.Min + offset - ImVec2(grow, grow),
                             rect.Max + offset + ImVec2(grow, grow),
                             ImGui::ColorConvertFloat4ToU32(layer), rounding + grow);
  }
}

// Text field input with a std::string buffer.
struct FieldCallbackData {
  // text is always set by input_field; number and max are set only by number_field, and max is the
  // largest value accepted.
  std::string* text = nullptr;
  std::uint64_t* number = nullptr;
  std::uint64_t max = 0;
};

void replace_buffer(ImGuiInputTextCallbackData* data, const std::string& text) {
  const int cursor = data->CursorPos;
  data->DeleteChars(0, data->BufTextLen);
  data->InsertChars(0, text.c_str());
  // The old cursor is kept but limited to the new length, and any selection is removed.
  data->CursorPos = std::min(cursor, data->BufTextLen);
  data->SelectionStart = data->SelectionEnd = data->CursorPos;
}

int field_callback(ImGuiInputTextCallbackData* data) {
  auto* field = static_cast<FieldCallbackData*>(data->UserData);
  // The toolkit asks for more room; resizing the string and handing back its data keeps the string
  // itself as the edit buffer.
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    field->text->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = field->text->data();
    return 0;
  }
  if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit && field->number) {
    const std::string_view typed(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    // With max 65535, typing "+80" stores 80 and shows "80", while "70000" or an emptied field is
    // refused, and the field shows the stored number again, selected.
    const auto n = parse_unsigned(typed, field->max);
    if (n) *field->number = *n;
    // The field always shows the stored number: an accepted edit is shown in
    // its plain decimal form; a refused one brings the number back selected
    // whole, so that what is typed next replaces it (select all, Backspace,
    // then the new number).
    const std::string shown = std::to_string(*field->number);
    if (typed != shown) replace_buffer(data, shown);
    if (!n) data->SelectAll();
  }
  return 0;
}

bool input_field(std::string_view id, std::string& text, std::string_view hint, float width,
                 ImGuiInputTextFlags flags, FieldCallbackData& callback_data, bool masked) {
  ImGui::PushFont(font_for(text_size::BODY, false));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, FIELD_PADDING);
  ImGui::SetNextItemWidth(width);
  // The "##" prefix gives the field an id and no visible label.
  const std::string label = "##" + std::string(id);
  const std::string hint_shown = display_text(hint);
  callback_data.text = &text;
  flags |= ImGuiInputTextFlags_CallbackResize;
  if (masked) flags |= ImGuiInputTextFlags_Password;
  // The string's capacity plus its terminator is the buffer size, so the toolkit can fill the
  // whole capacity before it asks for a resize.
  const bool changed =
      ImGui::InputTextWithHint(label.c_str(), hint_shown.c_str(), text.data(), text.capacity() + 1,
                               flags, field_callback, &callback_data);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  const ImRect rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  const bool active = ImGui::IsItemActive();
  // The style draws only the idle border; the focus frame or the hover frame is drawn over it
  // after the widget.
  if (active)
    draw_frame(rect, selection_stroke(), WIDGET_ROUNDING);
  else if (ImGui::IsItemHovered())
    draw_frame(rect, widget_look(WidgetState::Hovered).frame, WIDGET_ROUNDING);
#ifdef E_TARVO_TEST_HOOKS
  DrawnItem& item = note(ItemKind::TextField, id, rect);
  item.value = text;
  item.hint = std::string(hint);
  item.masked = masked;
  item.active = active;
  item.size = text_size::BODY;
#endif
  return changed;
}

}  // namespace

#ifdef E_TARVO_TEST_HOOKS
// ---- record ----

void begin_frame_record() {
  record().clear();
}

const std::vector<DrawnItem>& drawn_items() {
  return record();
}

void note_panel(std::string_view name, ImVec2 min, ImVec2 max, ImU32 fill) {
  note(ItemKind::Panel, name, ImRect(min, max)).fill = fill;
}
#endif

// ---- text ----

ImVec2 text_extent(std::string_view text, const TextStyle& style) {
  return extent(font_for(style.size, style.strong), display_text(text));
}

void label(std::string_view text, const TextStyle& style, bool wrap) {
  ImFont* font = font_for(style.size, style.strong);
  const std::string shown = display_text(text);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // Wrapping runs from the cursor to the card's or window's right edge, never less than 1 pixel.
  const float wrap_width = wrap ? std::max(1.0f, region_right() - pos.x) : 0.0f;
  const ImVec2 size = extent(font, shown, wrap ? wrap_width : -1.0f);
  const ImRect rect(pos, pos + size);
  ImGui::ItemSize(size);
  // Id 0 makes the label inert; its space is always reserved, but it is drawn only when not
  // clipped.
  if (ImGui::ItemAdd(rect, 0)) draw_text(font, pos, style.color, shown, wrap_width);
#ifdef E_TARVO_TEST_HOOKS
  DrawnItem& item = note(ItemKind::Text, text, rect);
  item.color = style.color;
  item.size = style.size;
  item.strong = style.strong;
#endif
}

std::string fit_text(std::string_view text, const TextStyle& style, float width, Cut cut) {
  // Text that already fits is returned whole, without any ellipsis.
  if (text_extent(text, style).x <= width) return std::string(text);
  const std::vector<std::size_t> at = char_boundaries(text);
  const std::size_t chars = at.size() - 1;
  // A non-empty text that does not fit always has at least one character, so only an empty text
  // that does not fit ends here, as an empty result.
  if (chars == 0) return {};
  // The text keeping `kept` of its characters.
  const auto shortened = [&](std::size_t kept) {
    // Cut::End keeps every kept character at the front; the other cut gives the front the odd one:
    // with kept 5, the head is 3 and the tail 2.
    const std::size_t head = cut == Cut::End ? kept : (kept + 1) / 2;
    const std::size_t tail = kept - head;
    std::string out(text.substr(0, at[head]));
    out += ELLIPSIS;
    out += text.substr(at[chars - tail]);
    return out;
  };
  // The most characters that still fit (widths grow with what is kept).
  std::size_t lo = 0, hi = chars - 1;
  // Binary search over how many characters to keep, from 0 to chars - 1 (keeping all of them is
  // the full text, which did not fit); the rounded-up midpoint stops the loop once lo + 1 == hi.
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (text_extent(shortened(mid), style).x <= width)
      lo = mid;
    else
      hi = mid - 1;
  }
  std::string out = shortened(lo);
  // lo may be 0, leaving the ellipsis alone; if even that is too wide, the result is empty.
  if (text_extent(out, style).x > width) return {};  // not even the mark fits
  return out;
}

void section_title(std::string_view text) {
  label(text, {text_size::SECTION_TITLE, palette::SECTION_TITLE, true});
}

// ---- layout ----

void space(float height) {
  // Moves the cursor down without adding an item.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + height);
}

float region_right() {
  // Inside a card, the right edge is the card's right side less CARD_MARGIN.x; otherwise it is the
  // window's work area.
  if (open_card()) return open_card()->min.x + open_card()->width - CARD_MARGIN.x;
  return ImGui::GetCurrentWindow()->WorkRect.Max.x;
}

void separator(float spacing) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float right = region_right();
  ImGui::ItemSize(ImVec2(right - pos.x, spacing));
  const float y = std::floor(pos.y + spacing * 0.5f);  // lines are drawn through pixel centres
  ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x, y), ImVec2(right, y),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
}

// Items go left to right from the cursor, or right to left from `right` with at_right, each
// centred vertically in `height`.
Row::Row(float height) : Row(height, region_right()) {}

Row::Row(float height, float right)
    : origin_(ImGui::GetCursorScreenPos()), height_(height), x_(origin_.x), right_(right) {}

float Row::room() const {
  return std::max(0.0f, right_ - x_);
}

// The previous item has been submitted since at(), so its real right edge plus the item spacing
// gives the next x.
void Row::finish_item() {
  if (!pending_) return;
  x_ = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
  pending_ = false;
}

void Row::at(float item_height) {
  finish_item();
  // The item is centred vertically and floored to whole pixels: with a row of 30 and an item of
  // 17, it sits 6 pixels down.
  ImGui::SetCursorScreenPos(ImVec2(x_, origin_.y + std::floor((height_ - item_height) * 0.5f)));
  pending_ = true;
}

void Row::skip(float width) {
  finish_item();
  x_ += width;
}

void Row::at_right(ImVec2 size) {
  finish_item();
  // The item's width is taken off the right edge first, then the spacing, so the next at_right
  // item lands further left.
  right_ -= size.x;
  ImGui::SetCursorScreenPos(ImVec2(right_, origin_.y + std::floor((height_ - size.y) * 0.5f)));
  right_ -= ImGui::GetStyle().ItemSpacing.x;
}

// Going back to the origin and adding a Dummy of the row's height makes the whole row count as one
// item, so the next one starts below it.
void Row::end() {
  pending_ = false;
  ImGui::SetCursorScreenPos(origin_);
  ImGui::Dummy(ImVec2(0.0f, height_));
}

void begin_card(float width, ImU32 fill) {
  IM_ASSERT(!open_card() && "cards do not nest");
  const ImVec2 min = ImGui::GetCursorScreenPos();
  // A width of zero or less stretches the card to the region's right edge; no card is open yet
  // here, so that edge is the window's.
  if (width <= 0.0f) width = region_right() - min.x;
  ImDrawList* draw_list = ImGui::GetWindowDrawList();
  // Content is drawn into channel 1; end_card draws the background into channel 0 once the height
  // is known, and merging puts it under the content.
  draw_list->ChannelsSplit(2);
  draw_list->ChannelsSetCurrent(1);
  open_card() = OpenCard{min, width, fill, draw_list};
  ImGui::SetCursorScreenPos(min + CARD_MARGIN);
  ImGui::BeginGroup();
}

void end_card() {
  IM_ASSERT(open_card());
  const OpenCard card = *open_card();
  // The slot is cleared before anything else, so region_right is back to the window's edge for
  // whatever follows the card.
  open_card().reset();
  ImGui::EndGroup();
  // An empty card still gets its top and bottom margins, 20 pixels in all.
  const float bottom = std::max(ImGui::GetItemRectMax().y, card.min.y + CARD_MARGIN.y);
  const ImRect rect(card.min, ImVec2(card.min.x + card.width, bottom + CARD_MARGIN.y));
  card.draw_list->ChannelsSetCurrent(0);
  card.draw_list->AddRectFilled(rect.Min, rect.Max, card.fill, CARD_ROUNDING);
  card.draw_list->AddRect(rect.Min, rect.Max, palette::BORDER, CARD_ROUNDING, 0, 1.0f);
  card.draw_list->ChannelsMerge();
  // The card was drawn by absolute position; a Dummy of its full size reserves its space in the
  // layout.
  ImGui::SetCursorScreenPos(card.min);
  ImGui::Dummy(rect.GetSize());
#ifdef E_TARVO_TEST_HOOKS
  note(ItemKind::Card, "", rect).fill = card.fill;
#endif
}

void begin_info_box(float width) {
  begin_card(width, palette::INFO_BACKGROUND);
}

// ---- widgets ----

ImVec2 badge_size(std::string_view text) {
  // Computed as badge computes it; colour 0 only fills the style, since size does not depend on
  // it.
  return text_extent(text, {BADGE_TEXT_SIZE, 0, true}) + BADGE_MARGIN * 2.0f;
}

void badge(std::string_view text, ImU32 color) {
  ImFont* font = font_for(BADGE_TEXT_SIZE, true);
  const std::string shown = display_text(text);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 size = extent(font, shown) + BADGE_MARGIN * 2.0f;
  const ImRect rect(pos, pos + size);
  ImGui::ItemSize(size);
  // The fill is the badge's colour at BADGE_FILL_ALPHA, while the text keeps the full colour.
  const ImU32 fill = with_alpha(color, palette::BADGE_FILL_ALPHA);
  if (ImGui::ItemAdd(rect, 0)) {
    ImGui::GetWindowDrawList()->AddRectFilled(rect.Min, rect.Max, fill,
                                              std::min(BADGE_ROUNDING, size.y * 0.5f));
    draw_text(font, pos + BADGE_MARGIN, color, shown);
  }
#ifdef E_TARVO_TEST_HOOKS
  DrawnItem& item = note(ItemKind::Badge, text, rect);
  item.color = color;
  item.fill = fill;
  item.size = BADGE_TEXT_SIZE;
  item.strong = true;
#endif
}

bool filled_button(std::string_view id, std::string_view text, ImVec2 size, ImU32 fill) {
  const ButtonItem button = button_item(id, size);
  ImFont* font = font_for(text_size::BODY, false);
  const std::string shown = display_text(text);
  if (button.visible) {
    ImGui::GetWindowDrawList()->AddRectFilled(button.rect.Min, button.rect.Max, fill,
                                              WIDGET_ROUNDING);
    draw_frame(button.rect, widget_look(button.state).frame, WIDGET_ROUNDING);
    const ImVec2 text_size = extent(font, shown);
    // The label is centred in the button and floored to whole pixels, always in white over the
    // given fill.
    draw_text(font, ImFloor(button.rect.GetCenter() - text_size * 0.5f), palette::WHITE, shown);
  }
#ifdef E_TARVO_TEST_HOOKS
  DrawnItem& item = note(ItemKind::Button, text, button.rect);
  item.color = palette::WHITE;
  item.fill = fill;
  item.size = text_size::BODY;
#endif
  return button.clicked;
}

ImVec2 frameless_button_size(std::string_view text, const TextStyle& style) {
  return text_extent(text, style);
}

bool frameless_button(std::string_view id, std::string_view text, const TextStyle& style) {
  ImFont* font = font_for(style.size, style.strong);
  const std::string shown = display_text(text);
  const ButtonItem button = button_item(id, extent(font, shown));
  // A style colour of 0 means the text takes the colour of the button's state from widget_look.
  const ImU32 color = style.color ? style.color : widget_look(button.state).text;
  if (button.visible) draw_text(font, button.rect.Min, color, shown);
#ifdef E_TARVO_TEST_HOOKS
  DrawnItem& item = note(ItemKind::Button, text, button.rect);
  item.color = color;
  item.size = style.size;
  item.strong = style.strong;
#endif
  return button.clicked;
}

ImVec2 selectable_label_size(std::string_view text, const TextStyle& style) {
  return text_extent(text, style) + ImGui::GetStyle().FramePadding * 2.0f;
}

bool selectable_label(std::string_view id, std::string_view text, bool selected,
                      const TextStyle& style) {
  ImFont* font = font_for(style.size, style.strong);
  const std::string shown = display_text(text);
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  const ButtonItem button = button_item(id, extent(font, shown) + padding * 2.0f);
  if (button.visible) {
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    // A background is drawn only when the label is selected or under the pointer; selected wins
    // over the pressed and hovered fills.
    if (selected || button.state != WidgetState::Idle) {
      const ImU32 fill = selected ? ImGui::GetColorU32(ImGuiCol_Header)
                         : button.state == WidgetState::Pressed
                             ? ImGui::GetColorU32(ImGuiCol_HeaderActive)
                             : ImGui::GetColorU32(ImGuiCol_HeaderHovered);
      draw_list->AddRectFilled(button.rect.Min, button.rect.Max, fill, WIDGET_ROUNDING);
      draw_frame(button.rect, widget_look(button.state).frame, WIDGET_ROUNDING);
    }
    // The text keeps the style's colour in every state.
    draw_text(font, button.rect.Min + padding, style.color, shown);
  }
#ifdef E_TARVO_TEST_HOOKS
  DrawnItem& item = note(ItemKind::Selectable, text, button.rect);
  item.color = style.color;
  item.size = style.size;
  item.strong = style.strong;
  item.selected = selected;
#endif
  return button.clicked;
}

float text_field_height() {
  // Body text size plus FIELD_PADDING above and below, the height that grid uses to centre rows.
  return text_size::BODY + FIELD_PADDING.y * 2.0f;
}

bool text_field(std::string_view id, std::string& value, std::string_view hint, float width,
                bool masked) {
  FieldCallbackData data;
  return input_field(id, value, hint, width, 0, data, masked);
}

bool number_field(std::string_view id, std::uint64_t& value, std::uint64_t max, float width) {
  // The text is only a decimal copy; field_callback writes accepted numbers straight into `value`,
  // so the result compares `value` before and after instead of the toolkit's changed flag.
  std::string text = std::to_string(value);
  FieldCallbackData data;
  data.number = &value;
  data.max = max;
  const std::uint64_t before = value;
  input_field(id, text, "", width, ImGuiInputTextFlags_CallbackEdit, data, false);
  return value != before;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // One leading '+' is allowed; from_chars refuses a sign of '-', leading spaces and any trailing
  // bytes, so "+" and "12a" give none, and so does any value above max.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size() || n > max) return std::nullopt;
  return n;
}

void tooltip_for_last_item(std::string_view text) {
  if (!ImGui::IsItemHovered()) return;
  // The window's own background, so that the shadow can go under it.
  ImGui::PushStyleColor(ImGuiCol_PopupBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(0, 0, 0, 0));
  ImGui::BeginTooltip();
  ImGui::PopStyleColor(2);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImDrawList* draw_list = window->DrawList;
  const ImRect rect = window->Rect();
  // The clip rectangle is widened to the whole screen so that the shadow can reach past the
  // tooltip window's edges.
  draw_list->PushClipRectFullScreen();
  draw_shadow(draw_list, rect, FLOATING_ROUNDING, POPUP_SHADOW);
  draw_list->AddRectFilled(rect.Min, rect.Max, palette::WHITE, FLOATING_ROUNDING);
  draw_list->AddRect(rect.Min, rect.Max, palette::IDLE_FRAME, FLOATING_ROUNDING, 0,
                     ImGui::GetStyle().PopupBorderSize);
  draw_list->PopClipRect();
  const TextStyle style{text_size::BODY, ImGui::GetColorU32(ImGuiCol_Text), false};
  label(text, style);
#ifdef E_TARVO_TEST_HOOKS
  const ImRect text_rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  // The label just noted as Text is turned into the tooltip's entry, using the label's own
  // rectangle.
  record().back().kind = ItemKind::Tooltip;
  record().back().min = text_rect.Min;
  record().back().max = text_rect.Max;
#endif
  ImGui::EndTooltip();
}

}  // namespace e_tarvo::gui
