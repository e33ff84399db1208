// The window's service actions, which report in the message bar, and the
// service buttons under the service state card: install alone while the
// service is not installed, otherwise uninstall and then stop or start.
#include "service_actions.hpp"

#include <string_view>
#include <vector>

#include "executable_path.hpp"
#include "palette.hpp"
#include "service.hpp"
#include "settings.hpp"
#include "widgets.hpp"

namespace e_tarvo::gui {

namespace {

namespace fs = std::filesystem;

// The horizontal gap in pixels between two buttons, also counted in the fit test.
constexpr float BUTTON_GAP = 8.0f;

void set_message(GuiApp& app, std::string text, bool is_error) {
  app.message = std::move(text);
  app.message_is_error = is_error;
}

// On failure the service state is kept as it was. On success it is queried again, so the next
// frame shows the matching start or stop button.
void run_start_or_stop(GuiApp& app, std::expected<void, std::string> (*step)(),
                       std::string_view done_message) {
  if (auto ran = step(); !ran) {
    set_message(app, "Erreur : " + ran.error(), true);
    return;
  }
  app.service_state = query_service_state();
  set_message(app, std::string(done_message), false);
}

struct ServiceButton {
  const char* id;
  const char* text;
  ImVec2 size;
  ImU32 fill;
  void (*action)(GuiApp&);
};

// When not installed, only the install button is shown, whatever the state. When installed,
// uninstall comes with stop for Running, and with start for any other state.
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

void install_service(GuiApp& app) {
  install_service_for(app, current_executable_path());
}

void install_service_for(GuiApp& app, const std::expected<fs::path, std::string>& executable) {
  (void)save_config(app.config);  // the unit works with whatever was saved before
  // On failure the service state is not queried again.
  if (auto installed = install_unit(executable); !installed) {
    set_message(app, "Erreur installation : " + installed.error(), true);
    return;
  }
  app.service_state = query_service_state();
  set_message(app, "Service installé et activé.", false);
}

void uninstall_service(GuiApp& app) {
  if (auto removed = uninstall_unit(); !removed) {
    set_message(app, "Erreur désinstallation : " + removed.error(), true);
    return;
  }
  // The state is set directly rather than queried, because the unit file has just been removed.
  app.service_state = ServiceState::NotInstalled;
  set_message(app, "Service désinstallé.", false);
}

void start_service(GuiApp& app) {
  run_start_or_stop(app, start_unit, "Service démarré.");
}

void stop_service(GuiApp& app) {
  run_start_or_stop(app, stop_unit, "Service arrêté.");
}

// The click is only recorded, and its action runs after the loop, so the whole row is drawn from
// the state as it was before the click. For the fit test: with the previous right edge at 300, a
// gap of 8 and a width of 110, the button stays on the same line only if region_right() is at
// least 418.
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
