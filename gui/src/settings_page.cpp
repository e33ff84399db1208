// The settings form: the module's port, ids and speed, the driver's local
// address, the cloud API key, and the save row that writes the settings
// files.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "pages.hpp"
#include "palette.hpp"
#include "text.hpp"
#include "widgets.hpp"

namespace e_tarvo::gui {

namespace {

// Each style is a point size, a colour and whether the strong face is used; FIELD_CAPTION also
// decides how wide the grid's caption column is.
constexpr TextStyle PAGE_TITLE{17.0f, palette::PAGE_TITLE, true};
constexpr TextStyle FIELD_CAPTION{12.0f, palette::MUTED, false};
constexpr TextStyle SAAS_NOTE{11.0f, palette::MUTED, false};
constexpr TextStyle RESTART_HINT{11.5f, palette::WARNING, false};

// One row of a two-column grid: the caption and the function that draws the
// field (given the x where the field starts).
struct GridRow {
  const char* caption;
  std::function<void(float field_x)> field;
};

// Captions in the first column, fields in the second, `spacing` apart.
void grid(const std::vector<GridRow>& rows, ImVec2 spacing) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  float caption_width = 0.0f;
  // The caption column is as wide as the widest caption, so every field in one grid starts at the
  // same x.
  for (const GridRow& r : rows)
    caption_width = std::max(caption_width, text_extent(r.caption, FIELD_CAPTION).x);
  const float field_x = origin.x + caption_width + spacing.x;
  const float field_height = text_field_height();
  float y = origin.y;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const float caption_height = text_extent(rows[i].caption, FIELD_CAPTION).y;
    // A row is as tall as the taller of caption and field, and the shorter one is centred and
    // floored to whole pixels: for example, a 15-pixel caption beside a 20-pixel field sits
    // floor(2.5) = 2 pixels down.
    const float height = std::max(caption_height, field_height);
    ImGui::SetCursorScreenPos(ImVec2(origin.x, y + std::floor((height - caption_height) * 0.5f)));
    label(rows[i].caption, FIELD_CAPTION);
    ImGui::SetCursorScreenPos(ImVec2(field_x, y + std::floor((height - field_height) * 0.5f)));
    rows[i].field(field_x);
    // Spacing goes only between rows, so the grid's height ends at the last row's bottom.
    y += height + (i + 1 < rows.size() ? spacing.y : 0.0f);
  }
  // Rows are placed by absolute screen positions, so the cursor goes back to the origin and a
  // Dummy of the grid's total height makes the whole grid take space like one item.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(0.0f, y - origin.y));
}

template <typename T>
void number_field_of(const char* id, T& value, float width) {
  // number_field works on 64 bits; the limit passed is the maximum of the field's own type (65535
  // for driver_port), so the cast back cannot lose bits.
  std::uint64_t n = value;
  if (number_field(id, n, std::numeric_limits<T>::max(), width)) value = static_cast<T>(n);
}

void device_fields(DriverConfig& c) {
  grid({{"Port série",
         [&](float) { text_field("device_port", c.device_port, "COM3 / /dev/ttyUSB0", 140.0f); }},
        {"VID", [&](float) { text_field("device_vid", c.device_vid, "", 68.0f); }},
        {"PID", [&](float) { text_field("device_pid", c.device_pid, "", 68.0f); }},
        {"Baudrate", [&](float) { number_field_of("device_baud", c.device_baud, 80.0f); }}},
       ImVec2(8.0f, 5.0f));
}

void server_fields(DriverConfig& c) {
  grid({{"Adresse", [&](float) { text_field("driver_host", c.driver_host, "", 130.0f); }},
        {"Port", [&](float) { number_field_of("driver_port", c.driver_port, 70.0f); }}},
       ImVec2(8.0f, 5.0f));
}

void api_key_row(std::string& api_key) {
  grid({{"Clé API",
         [&](float field_x) {
           // The key field reaches the card's inner right edge less 8 pixels, and never goes below
           // 1 pixel wide.
           const float width = std::max(1.0f, region_right() - field_x - 8.0f);
           text_field("api_key", api_key, "Clé fournie par le SaaS", width, true);
         }}},
       ImVec2(8.0f, 6.0f));
}

void settings_cards(DriverConfig& c) {
  // Device and server cards side by side; each card takes the width given to its lambda.
  two_columns(
      8.0f,
      [&](float width) {
        begin_card(width);
        section_title("Appareil QPA");
        space(4.0f);
        device_fields(c);
        end_card();
      },
      [&](float width) {
        begin_card(width);
        section_title("Serveur HTTP");
        space(4.0f);
        server_fields(c);
        end_card();
      });
}

void save(GuiApp& app) {
  // On success the message names the configuration folder, its native path passed through
  // lossy_utf8 for display; on failure it shows save_config's error text.
  if (auto saved = save_config(app.config); saved) {
    app.message = fmt::format("Configuration enregistrée dans {}",
                              e_tarvo_driver::text::lossy_utf8(config_dir().native()));
    app.message_is_error = false;
  } else {
    app.message = fmt::format("Erreur : {}", saved.error());
    app.message_is_error = true;
  }
}

void save_row(GuiApp& app) {
  const ImVec2 SAVE_SIZE{160.0f, 30.0f};
  constexpr const char* HINT =
      "ℹ Les modifications prendront effet au prochain démarrage du driver";
  // The row is as tall as the taller of the button and the hint, and each is centred in it.
  Row row(std::max(SAVE_SIZE.y, text_extent(HINT, RESTART_HINT).y));
  row.at(SAVE_SIZE.y);
  // The click is only kept here; the save runs after row.end(), once the row's layout is done.
  const bool clicked = filled_button("save", "💾  Enregistrer", SAVE_SIZE, palette::ACCENT);
  // The restart hint is shown only while app.status.reachable is set.
  if (app.status.reachable) {
    row.at(text_extent(HINT, RESTART_HINT).y);
    label(HINT, RESTART_HINT);
  }
  row.end();
  if (clicked) save(app);
}

}  // namespace

void settings_page(GuiApp& app) {
  label("Configuration du driver", PAGE_TITLE);
  space(10.0f);
  // The API key card comes after the two cards and the save row comes last, each given its own
  // vertical space.
  settings_cards(app.config);
  space(24.0f);
  begin_card();
  section_title("Connexion SaaS");
  space(4.0f);
  api_key_row(app.config.api_key);
  space(4.0f);
  label("ℹ Le driver se connecte automatiquement au SaaS via WebSocket.", SAAS_NOTE, true);
  end_card();
  space(10.0f);
  save_row(app);
}

}  // namespace e_tarvo::gui
