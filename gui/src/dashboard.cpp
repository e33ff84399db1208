// The dashboard: whether a driver answers on the configured address, whether
// it runs the simulated module or reaches the QPA module, the service state
// with its refresh button, and the service buttons.
#include <algorithm>

#include <fmt/format.h>

#include "pages.hpp"
#include "palette.hpp"
#include "service_actions.hpp"
#include "widgets.hpp"

namespace e_tarvo::gui {

namespace {

// Each style pairs a font size with a palette colour; the third field is true only for the page
// title.
constexpr TextStyle PAGE_TITLE{18.0f, palette::PAGE_TITLE, true};
constexpr TextStyle CAPTION{11.5f, palette::MUTED, false};
constexpr TextStyle VERSION_LINE{11.0f, palette::MUTED, false};
constexpr TextStyle INFO_LINE{12.0f, palette::INFO_TEXT, false};
// The refresh symbol follows the theme's text colour in each state.
constexpr TextStyle REFRESH{14.0f, 0, false};

// A badge's text and colour, so each state maps to its label in one place.
struct BadgeSpec {
  const char* text;
  ImU32 color;
};

BadgeSpec driver_badge(const StatusSnapshot& status) {
  // Depends only on whether the driver answered, so a stale module state never changes this badge.
  return status.reachable ? BadgeSpec{"● En cours", palette::SUCCESS}
                          : BadgeSpec{"○ Arrêté", palette::ERROR_RED};
}

BadgeSpec module_badge(const StatusSnapshot& status) {
  // The simulated mode is tested first, so a mock driver that also reports ready still shows the
  // mock badge.
  if (status.mock) return {"⚙ Mode mock (simulé)", palette::ACCENT};
  if (status.ready) return {"● Connecté", palette::SUCCESS};
  return {"○ Non connecté", palette::WARNING};
}

BadgeSpec service_badge(ServiceState state) {
  switch (state) {
    case ServiceState::Running:
      return {"● En cours", palette::SUCCESS};
    case ServiceState::Stopped:
      return {"⏸ Arrêté", palette::WARNING};
    case ServiceState::NotInstalled:
      // Falls through to the shared return below, which also covers any value outside the three
      // named states.
      break;
  }
  return {"○ Non installé", palette::MUTED};
}

void status_cards(float column_width, const StatusSnapshot& status, bool left) {
  begin_card(column_width);
  if (left) {
    label("Driver", CAPTION);
    space(4.0f);
    const BadgeSpec b = driver_badge(status);
    badge(b.text, b.color);
    // The version shows only for a driver that answers and sent a non-empty version.
    if (status.reachable && !status.version.empty()) {
      space(4.0f);
      label(fmt::format("v{}", status.version), VERSION_LINE);
    }
  } else {
    label("Appareil QPA", CAPTION);
    space(4.0f);
    const BadgeSpec b = module_badge(status);
    badge(b.text, b.color);
  }
  end_card();
}

void refresh_button(ServiceState& state) {
  // The state is re-queried only on the frame of the click; the tooltip must follow the button
  // because it attaches to the last item drawn.
  if (frameless_button("service_refresh", "🔄", REFRESH)) state = query_service_state();
  tooltip_for_last_item("Actualiser le statut");
}

void service_state_row(ServiceState& state) {
  const BadgeSpec b = service_badge(state);
  const ImVec2 badge_extent = badge_size(b.text);
  const ImVec2 refresh_extent = frameless_button_size("🔄", REFRESH);
  const float caption_height = text_extent("État du service", CAPTION).y;
  // The row is as tall as its tallest item, so caption, badge and refresh button share one line;
  // each item's height is given before it is drawn.
  Row row(std::max({caption_height, badge_extent.y, refresh_extent.y}));
  row.at(caption_height);
  label("État du service", CAPTION);
  row.skip(8.0f);
  row.at(badge_extent.y);
  badge(b.text, b.color);
  row.at_right(refresh_extent);
  refresh_button(state);
  row.end();
}

}  // namespace

void dashboard_page(GuiApp& app) {
  label("Statut en temps réel", PAGE_TITLE);
  label(fmt::format("http://{}:{}", app.config.driver_host, app.config.driver_port), CAPTION, true);
  space(14.0f);
  // Both columns draw from the same snapshot; the flag picks the driver card on the left and the
  // module card on the right.
  two_columns(
      8.0f, [&](float width) { status_cards(width, app.status, true); },
      [&](float width) { status_cards(width, app.status, false); });
  space(8.0f);
  space(16.0f);
  separator();
  space(10.0f);
  section_title("Service système");
  space(6.0f);
  label("systemd — service utilisateur", CAPTION, true);
  space(10.0f);
  begin_card();
  service_state_row(app.service_state);
  end_card();
  space(8.0f);
  // Decided once: a button that changes the state in this frame does not
  // change what the rest of this frame shows.
  const bool installed = app.service_state != ServiceState::NotInstalled;
  service_actions(installed, app);
  if (installed) {
    space(10.0f);
    begin_info_box();
    label("ℹ  Le service lit sa configuration depuis le fichier .env dans le répertoire de config.",
          INFO_LINE, true);
    end_info_box();
  }
}

}  // namespace e_tarvo::gui
