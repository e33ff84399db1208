// The simulated QPA module: fixed answers by command byte, invoice counters
// shared by the whole process, and a short pause before every answer.
#include "driver/mock.hpp"
#include "driver/number_forms.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "driver/commands/invoice.hpp"
#include "driver/queries.hpp"
#include "logging.hpp"
#include "text.hpp"

namespace e_tarvo_driver::driver::mock {

// These counters are incremented only by CMD_OPEN_INVOICE. The status, close and counters answers
// only read them.
std::atomic<std::uint32_t> mock_bill_counter{0};
std::atomic<std::uint32_t> mock_total_counter{0};

namespace {

constexpr std::string_view MODULE_ID = "XX01000001-1";
constexpr std::string_view TAXPAYER_ID = "0000000000001";
constexpr std::string_view INVOICE_TYPE = "FV";

std::string header_line(std::string_view selector) {
  selector = text::trim(selector);
  // The selector is trimmed before it is compared. An unknown selector gets an empty answer, not
  // an error.
  if (selector == "I0") return "SOCIÉTÉ DE TEST SARL";
  if (selector == "I1") return "1 RUE DU DÉVELOPPEUR";
  if (selector == "I2") return "QUARTIER DIGITAL";
  if (selector == "I3") return "+000 00 00 00 00";
  if (selector == "I4") return "test@qpa-mock.bj";
  return {};
}

// A finite decimal number filling the whole text, else 0.
double read_amount(std::string_view s) {
  // std::from_chars rejects a leading '+', so it is stripped here. "+-5" is refused so that a sign
  // is not accepted twice. "-5" still parses as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return 0;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Trailing text ("12.5x"), or an infinity or NaN that from_chars accepts, all give 0.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return 0;
  return value;
}

// The line total of an article line: the text after the first "%", up to the
// next "%" or tab.
double article_amount(std::string_view data) {
  auto pieces = text::split(data, '%');
  if (pieces.size() < 2) return 0;
  // Example: "x%250.5\ty" gives the piece "250.5\ty", its first tab piece "250.5", and the value
  // 250.5.
  return read_amount(text::split(pieces[1], '\t').front());
}

std::string status_answer() {
  const auto stamp = mock_timestamp();
  // The same stamp fills both time fields, and the total counter comes before the bill counter.
  std::string out =
      fmt::format("{},{},{},{},{},0,{},{},MOCKSIG000000,MOCK/0000,0.00", MODULE_ID, TAXPAYER_ID,
                  stamp, mock_total_counter.load(), mock_bill_counter.load(), stamp, INVOICE_TYPE);
  out += ",0.00,18.00,10.00";                   // tax_a to tax_c
  for (int i = 0; i < 13; ++i) out += ",0.00";  // tax_d to tax_p
  for (int i = 0; i < 4; ++i) out += ",0";      // psvb_a to psvb_d
  return out;
}

std::string close_answer() {
  const std::uint32_t bill = mock_bill_counter.load();
  const std::uint32_t total = mock_total_counter.load();
  // The bill number appears three times. With bill 7 the answer holds "7", "MOCKSIG000007" and
  // "KZUMOCK001/7".
  return fmt::format("{},{},{},{},{},{},MOCKSIG{:06},KZUMOCK001/{}", bill, total, INVOICE_TYPE,
                     mock_timestamp(), MODULE_ID, TAXPAYER_ID, bill, bill);
}

std::string subtotal_answer() {
  // The subtotal is fixed, whatever articles were added, and is followed by 34 zero fields.
  std::string out = "4072.00";
  for (int i = 0; i < 34; ++i) out += ",0";
  return out;
}

#ifdef E_TARVO_TEST_HOOKS
// Read before every answer with relaxed order. A new value takes effect from the next exchange on.
std::atomic<std::chrono::milliseconds::rep> reply_delay_ms{MOCK_REPLY_DELAY.count()};
std::chrono::milliseconds reply_delay() {
  return std::chrono::milliseconds(reply_delay_ms.load(std::memory_order_relaxed));
}
#else
constexpr std::chrono::milliseconds reply_delay() {
  return MOCK_REPLY_DELAY;
}
#endif

}  // namespace

#ifdef E_TARVO_TEST_HOOKS
void set_mock_reply_delay_for_testing(std::chrono::milliseconds delay) {
  reply_delay_ms.store(delay.count(), std::memory_order_relaxed);
}
#endif

std::string mock_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r writes into a local struct. Exchanges run on blocking-pool threads, where the
  // shared buffer of std::localtime could be overwritten.
  localtime_r(&now, &local);
  char buffer[32];
  // strftime returns 0 when the text does not fit, and the stamp is then empty. Fourteen
  // characters fit well within 32.
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &local);
  return std::string(buffer, n);
}

Result<DeviceReply> mock_exchange(void* /*context*/, std::uint8_t command, std::string_view data) {
  // The pause blocks the calling pool thread, as a real serial exchange would.
  if (const auto delay = reply_delay(); delay.count() > 0) std::this_thread::sleep_for(delay);
  std::string answer;
  switch (command) {
    case CMD_HEADER_LINE:
      answer = header_line(data);
      break;
    case CMD_ADD_ARTICLE: {
      const auto amount = format_two_decimals(article_amount(data));
      answer = fmt::format("{},{},0,0", amount, amount);
      break;
    }
    case CMD_SUBTOTAL:
      answer = subtotal_answer();
      break;
    case CMD_PAYMENT:
      answer = "R0";
      break;
    case CMD_EXTRA_LINE:
    case CMD_CLIENT_INFO:
      answer = "R";
      break;
    case CMD_CLOSE_INVOICE:
      answer = close_answer();
      break;
    case CMD_OPEN_INVOICE: {
      // fetch_add returns the old value, so the first invoice of the process answers 1,1.
      const std::uint32_t bill = mock_bill_counter.fetch_add(1) + 1;
      const std::uint32_t total = mock_total_counter.fetch_add(1) + 1;
      answer = fmt::format("{},{},,,,,, ", bill, total);
      break;
    }
    case CMD_STATUS:
      answer = status_answer();
      break;
    case CMD_COUNTERS:
      answer = fmt::format("{},0,{}", mock_total_counter.load(), mock_timestamp());
      break;
    // An unknown command is still answered with success and empty data.
    default:
      log_warn(target::MOCK, "[mock] Commande inconnue : 0x{:02X}", command);
      break;
  }
  DeviceReply reply;
  reply.data = std::move(answer);
  reply.seq = serial::SEQ_FIRST;
  reply.cmd = command;
  return reply;
}

}  // namespace e_tarvo_driver::driver::mock
