// Status, transmission counters and taxpayer header lines of the QPA module,
// read through whichever ExchangeFn the caller gives (real or simulated).
#include "driver/queries.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "text.hpp"

namespace e_tarvo_driver::driver {

namespace {

// The piece at `index`, or the empty text when the answer is shorter.
std::string element(const std::vector<std::string_view>& pieces, std::size_t index) {
  // Missing trailing fields come back as empty strings rather than errors, so a short or empty
  // answer still yields a fully built structure.
  return index < pieces.size() ? std::string(pieces[index]) : std::string();
}

using Field = std::string ModuleStatus::*;

// The sixteen tax rates in letter order, A first.
constexpr std::array<Field, 16> TAX_RATES = {
    &ModuleStatus::tax_a, &ModuleStatus::tax_b, &ModuleStatus::tax_c, &ModuleStatus::tax_d,
    &ModuleStatus::tax_e, &ModuleStatus::tax_f, &ModuleStatus::tax_g, &ModuleStatus::tax_h,
    &ModuleStatus::tax_i, &ModuleStatus::tax_j, &ModuleStatus::tax_k, &ModuleStatus::tax_l,
    &ModuleStatus::tax_m, &ModuleStatus::tax_n, &ModuleStatus::tax_o, &ModuleStatus::tax_p};

constexpr std::array<Field, 4> PSVB_FIELDS = {&ModuleStatus::psvb_a, &ModuleStatus::psvb_b,
                                              &ModuleStatus::psvb_c, &ModuleStatus::psvb_d};

// Tax rates sit at pieces 11..26 (tax_a at 11, tax_p at 11+15=26) and PSVB values follow at
// 27..30; pieces 6..10 of the status answer are not stored anywhere.
constexpr std::size_t FIRST_TAX_ELEMENT = 11;
constexpr std::size_t FIRST_PSVB_ELEMENT = 27;

// Position i here must match position i of the `lines` array in read_device_info: I0 fills
// company_name and I4 fills email.
constexpr std::array<std::string_view, 5> HEADER_SELECTORS = {"I0", "I1", "I2", "I3", "I4"};

}  // namespace

// The returned pointer refers into `status` and is valid only while that object lives.
const std::string* tax_rate_of(const ModuleStatus& status, std::string_view letter) {
  // Only a single upper-case letter passes: "c", "Q" or "AB" return null.
  if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'P') return nullptr;
  // 'C' minus 'A' gives index 2, which selects tax_c.
  return &(status.*TAX_RATES[static_cast<std::size_t>(letter[0] - 'A')]);
}

// Sends CMD_STATUS with empty data and maps the comma-separated answer to fields purely by
// position.
Result<ModuleStatus> read_status(void* context, ExchangeFn exchange) {
  auto reply = exchange(context, CMD_STATUS, {});
  if (!reply) return std::unexpected(std::move(reply.error()));

  const auto pieces = text::split(reply->data, ',');
  ModuleStatus s;
  s.mid = element(pieces, 0);
  s.ifu = element(pieces, 1);
  s.datetime = element(pieces, 2);
  s.counter = element(pieces, 3);
  s.sell_bill_counter = element(pieces, 4);
  s.settlement_bill_counter = element(pieces, 5);
  for (std::size_t i = 0; i < TAX_RATES.size(); ++i) {
    s.*TAX_RATES[i] = element(pieces, FIRST_TAX_ELEMENT + i);
  }
  for (std::size_t i = 0; i < PSVB_FIELDS.size(); ++i) {
    s.*PSVB_FIELDS[i] = element(pieces, FIRST_PSVB_ELEMENT + i);
  }
  return s;
}

Result<std::string> read_header_line(void* context, ExchangeFn exchange,
                                     std::string_view selector) {
  auto reply = exchange(context, CMD_HEADER_LINE, selector);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Surrounding whitespace is trimmed from the answer data.
  return std::string(text::trim(reply->data));
}

// Runs seven exchanges in a fixed order: status, counters, then the five header lines. The first
// failure returns its error, and the fields gathered so far are discarded.
Result<DeviceInfo> read_device_info(void* context, ExchangeFn exchange) {
  DeviceInfo info;
  auto status = read_status(context, exchange);
  if (!status) return std::unexpected(std::move(status.error()));
  info.status = std::move(*status);

  auto counters = exchange(context, CMD_COUNTERS, {});
  if (!counters) return std::unexpected(std::move(counters.error()));
  const auto pieces = text::split(counters->data, ',');
  info.sent_count = element(pieces, 0);
  info.pending_count = element(pieces, 1);
  info.last_sync_date = element(pieces, 2);
  info.last_error = element(pieces, 3);

  // Each pointer targets a member of `info`, so the loop below fills those members in place.
  std::array<std::string*, 5> lines = {&info.company_name, &info.address_line1, &info.address_line2,
                                       &info.phone, &info.email};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = read_header_line(context, exchange, HEADER_SELECTORS[i]);
    if (!line) return std::unexpected(std::move(line.error()));
    *lines[i] = std::move(*line);
  }
  return info;
}

}  // namespace e_tarvo_driver::driver
