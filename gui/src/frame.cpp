// The window's frame, drawn every frame: header with the product name, the
// page tabs and the driver state; footer with the configuration folder; the
// message bar while there is a message; the page in a vertical scroll area.
// Texts of the edge panels that would run past their room are cut with "…".
#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app_state.hpp"
#include "pages.hpp"
#include "palette.hpp"
#include "text.hpp"
#include "widgets.hpp"

namespace e_tarvo::gui {

namespace {

constexpr float PANEL_MIN_HEIGHT = 20.0f;
constexpr float PANEL_SIDE_MARGIN = 16.0f;
constexpr float HEADER_TOP_MARGIN = 8.0f;
constexpr float FOOTER_MARGIN = 5.0f;
constexpr float MESSAGE_MARGIN = 8.0f;
constexpr float PAGE_MARGIN = 18.0f;

constexpr TextStyle PRODUCT_NAME{15.0f, palette::ACCENT, true};
constexpr TextStyle DRIVER_STATE_CAPTION{11.5f, palette::MUTED, false};
constexpr TextStyle FOLDER_SYMBOL{11.0f, palette::MUTED, false};
constexpr TextStyle FOLDER_PATH{10.5f, palette::MUTED, false};
constexpr TextStyle MESSAGE_TEXT{12.5f, 0, false};
constexpr TextStyle CLOSE_BUTTON{14.0f, palette::MUTED, false};

TextStyle tab_style(bool selected) {
  return {13.0f, selected ? palette::ACCENT : palette::MUTED, false};
}

// An edge panel's frame: fill, border, and the separator line on its inner
// edge (`inner_edge_y`).
void panel_frame(std::string_view name, const ImRect& rect, ImU32 fill, ImU32 border,
                 float inner_edge_y) {
#ifdef E_TARVO_TEST_HOOKS
  note_panel(name, rect.Min, rect.Max, fill);
#else
  (void)name;
#endif
  ImDrawList* draw_list = ImGui::GetWindowDrawList();
  draw_list->PushClipRect(rect.Min, rect.Max);
  draw_list->AddRectFilled(rect.Min, rect.Max, fill);
  draw_list->AddRect(rect.Min, rect.Max, border, 0.0f, 0, 1.0f);
  const float y = std::floor(inner_edge_y);  // lines are drawn through pixel centres
  draw_list->AddLine(ImVec2(rect.Min.x, y), ImVec2(rect.Max.x, y),
                     ImGui::GetColorU32(ImGuiCol_Separator));
  draw_list->PopClipRect();
}

float header_height() {
  const float row = std::max({text_extent("⬡  E-Tarvo", PRODUCT_NAME).y,
                              selectable_label_size("📊 Tableau de bord", tab_style(true)).y,
                              text_extent("Driver", DRIVER_STATE_CAPTION).y});
  return std::max(PANEL_MIN_HEIGHT, HEADER_TOP_MARGIN + row);
}

void draw_header(GuiApp& app, const ImRect& rect) {
  panel_frame("header", rect, palette::WHITE, palette::BORDER, rect.Max.y - 1.0f);
  ImGui::SetCursorScreenPos(ImVec2(rect.Min.x + PANEL_SIDE_MARGIN, rect.Min.y + HEADER_TOP_MARGIN));
  const float row_height = rect.GetHeight() - HEADER_TOP_MARGIN;
  Row row(row_height, rect.Max.x - PANEL_SIDE_MARGIN);

  row.at(text_extent("⬡  E-Tarvo", PRODUCT_NAME).y);
  label("⬡  E-Tarvo", PRODUCT_NAME);
  row.skip(20.0f);

  // A short vertical separator in a slot of the default separator spacing.
  constexpr float SEPARATOR_SLOT = 6.0f;
  row.at(row_height);
  const ImVec2 slot = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(SEPARATOR_SLOT, row_height));
  const float x = std::floor(slot.x + SEPARATOR_SLOT * 0.5f);
  ImGui::GetWindowDrawList()->AddLine(ImVec2(x, slot.y + 2.0f),
                                      ImVec2(x, slot.y + row_height - 2.0f),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
  row.skip(4.0f);

  const struct {
    const char* id;
    const char* text;
    Tab tab;
  } tabs[] = {{"tab_dashboard", "📊 Tableau de bord", Tab::Dashboard},
              {"tab_settings", "⚙️ Paramètres", Tab::Settings}};
  for (const auto& t : tabs) {
    const bool selected = app.tab == t.tab;
    row.at(selectable_label_size(t.text, tab_style(selected)).y);
    if (selectable_label(t.id, t.text, selected, tab_style(selected))) app.tab = t.tab;
  }

  const char* state = app.status.reachable ? "● En cours" : "○ Arrêté";
  const TextStyle state_style{11.5f, app.status.reachable ? palette::SUCCESS : palette::MUTED,
                              false};
  row.at_right(text_extent(state, state_style));
  label(state, state_style);
  row.at_right(text_extent("Driver", DRIVER_STATE_CAPTION));
  label("Driver", DRIVER_STATE_CAPTION);
  row.end();
}

float footer_height() {
  const float row = std::max(text_extent("📂", FOLDER_SYMBOL).y, text_extent(".", FOLDER_PATH).y);
  return std::max(PANEL_MIN_HEIGHT, FOOTER_MARGIN * 2.0f + row);
}

void draw_footer(const ImRect& rect) {
  panel_frame("footer", rect, palette::FOOTER_BACKGROUND, palette::BORDER, rect.Min.y);
  const std::string folder = e_tarvo_driver::text::lossy_utf8(config_dir().native());
  ImGui::SetCursorScreenPos(ImVec2(rect.Min.x + PANEL_SIDE_MARGIN, rect.Min.y + FOOTER_MARGIN));
  Row row(rect.GetHeight() - FOOTER_MARGIN * 2.0f, rect.Max.x - PANEL_SIDE_MARGIN);
  row.at(text_extent("📂", FOLDER_SYMBOL).y);
  label("📂", FOLDER_SYMBOL);
  row.at(text_extent(folder, FOLDER_PATH).y);
  // A long path keeps its start and its last folder.
  label(fit_text(folder, FOLDER_PATH, row.room(), Cut::Middle), FOLDER_PATH);
  row.end();
}

float message_bar_height() {
  const float row =
      std::max(text_extent("ok", MESSAGE_TEXT).y, frameless_button_size("×", CLOSE_BUTTON).y);
  return std::max(PANEL_MIN_HEIGHT, MESSAGE_MARGIN * 2.0f + row);
}

void draw_message_bar(GuiApp& app, const std::string& message, const ImRect& rect) {
  const bool error = app.message_is_error;
  panel_frame("message", rect, error ? palette::ERROR_BAR_FILL : palette::SUCCESS_BAR_FILL,
              error ? palette::ERROR_BAR_BORDER : palette::SUCCESS_BAR_BORDER, rect.Min.y);
  ImGui::SetCursorScreenPos(ImVec2(rect.Min.x + PANEL_SIDE_MARGIN, rect.Min.y + MESSAGE_MARGIN));
  Row row(rect.GetHeight() - MESSAGE_MARGIN * 2.0f, rect.Max.x - PANEL_SIDE_MARGIN);
  const std::string text = (error ? "! " : "ok ") + message;
  TextStyle style = MESSAGE_TEXT;
  style.color = error ? palette::ERROR_RED : palette::SUCCESS;
  // The close button first, so that the text knows the room left of it.
  row.at_right(frameless_button_size("×", CLOSE_BUTTON));
  const bool closed = frameless_button("message_close", "×", CLOSE_BUTTON);
  row.at(text_extent(text, style).y);
  label(fit_text(text, style, row.room(), Cut::End), style);
  row.end();
  if (closed) app.message.reset();
}

}  // namespace

void GuiApp::update(Frame& frame) {
#ifdef E_TARVO_TEST_HOOKS
  begin_frame_record();
#endif

  // 1. The newest snapshot wins.
  if (auto latest = status_rx.drain()) status = std::move(*latest);
  // 2. Keep showing new snapshots without input.
  frame.request_repaint_after(STATUS_REPAINT_INTERVAL);

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  // No padding: the panels place their content at their own insets, and the
  // page's scroll area (with its scroll bar) reaches the window's edges.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, palette::PAGE_BACKGROUND);
  ImGui::Begin("##window", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);

  const ImVec2 min = viewport->WorkPos;
  const ImVec2 max = viewport->WorkPos + viewport->WorkSize;
  float top = min.y;
  float bottom = max.y;

  // 3. Header.
  const float header = header_height();
  draw_header(*this, ImRect(ImVec2(min.x, top), ImVec2(max.x, top + header)));
  top += header;

  // 4. Footer.
  const float footer = footer_height();
  draw_footer(ImRect(ImVec2(min.x, bottom - footer), ImVec2(max.x, bottom)));
  bottom -= footer;

  // 5. Message bar, from a copy of the text taken now.
  if (message) {
    const std::string text = *message;
    const float bar = message_bar_height();
    draw_message_bar(*this, text, ImRect(ImVec2(min.x, bottom - bar), ImVec2(max.x, bottom)));
    bottom -= bar;
  }

  // 6. The page in a vertical scroll area.
  ImGui::SetCursorScreenPos(ImVec2(min.x, top));
#ifdef E_TARVO_TEST_HOOKS
  const ImRect host_clip = ImGui::GetCurrentWindow()->ClipRect;
#endif
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(PAGE_MARGIN, PAGE_MARGIN));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, palette::PAGE_BACKGROUND);
  ImGui::BeginChild("##page", ImVec2(max.x - min.x, std::max(1.0f, bottom - top)), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
#ifdef E_TARVO_TEST_HOOKS
  note_panel("central", ImGui::GetWindowPos(), ImGui::GetWindowPos() + ImGui::GetWindowSize(),
             palette::PAGE_BACKGROUND);
  // The scroll bar as it shows: its decorations are clipped by the host.
  if (ImGuiWindow* page = ImGui::GetCurrentWindow(); page->ScrollbarY) {
    ImRect bar = ImGui::GetWindowScrollbarRect(page, ImGuiAxis_Y);
    bar.ClipWithFull(host_clip);
    note_panel("scrollbar", bar.Min, bar.Max, ImGui::GetColorU32(ImGuiCol_ScrollbarBg));
  }
#endif
  if (tab == Tab::Settings)
    settings_page(*this);
  else
    dashboard_page(*this);
  ImGui::EndChild();

  ImGui::End();
}

}  // namespace e_tarvo::gui
