// The service buttons under the service state card: install alone while the
// service is not installed, otherwise uninstall and then stop or start.
#include <vector>

#include "pages.hpp"
#include "palette.hpp"
#include "widgets.hpp"

namespace e_tarvo::gui {

namespace {

constexpr float BUTTON_GAP = 8.0f;

struct ServiceButton {
  const char* id;
  const char* text;
  ImVec2 size;
  ImU32 fill;
  void (*action)(GuiApp&);
};

std::vector<ServiceButton> buttons_for(bool installed, ServiceState state) {
  if (!installed)
    return {{"service_install",
             "📦  Installer le service",
             {190, 32},
             palette::ACCENT,
             install_service}};
  std::vector<ServiceButton> buttons{{"service_uninstall",
                                      "🗑  Désinstaller",
                                      {150, 32},
                                      palette::DANGER_FILL,
                                      uninstall_service}};
  if (state == ServiceState::Running)
    buttons.push_back(
        {"service_stop", "■  Arrêter", {110, 32}, palette::DANGER_FILL, stop_service});
  else
    buttons.push_back({"service_start", "▶  Démarrer", {120, 32}, palette::SUCCESS, start_service});
  return buttons;
}

}  // namespace

void service_actions(bool installed, GuiApp& app) {
  const std::vector<ServiceButton> buttons = buttons_for(installed, app.service_state);
  void (*clicked)(GuiApp&) = nullptr;
  float previous_right = 0.0f;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const ServiceButton& b = buttons[i];
    // Side by side while they fit, else on the next line.
    if (i > 0 && previous_right + BUTTON_GAP + b.size.x <= region_right())
      ImGui::SameLine(0.0f, BUTTON_GAP);
    if (filled_button(b.id, b.text, b.size, b.fill)) clicked = b.action;
    previous_right = ImGui::GetItemRectMax().x;
  }
  if (clicked) clicked(app);
}

}  // namespace e_tarvo::gui
