// Certification of one bill on the QPA module: status, client block, open
// invoice, article lines, supplementary lines, subtotal, payments and close.
#include "driver/commands/invoice.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <locale.h>

#include "driver/encoding.hpp"
#include "driver/queries.hpp"
#include "text.hpp"

namespace e_tarvo_driver::driver {

namespace {

// A quantity closer to 1 than this is written without its "*q" part.
constexpr double QUANTITY_TOLERANCE = 2.220446049250313e-16;

const std::string DEFAULT_OPERATOR_ID = "1";
const std::string DEFAULT_OPERATOR_NAME = "Caisse";
const std::string DEFAULT_PRICE_MODE = "FV";
const std::string DEFAULT_RECEIPT_NATURE = "TTC";
const std::string DEFAULT_ITYPE = "LOCBIE";
const std::string NO_TAX_RATE = "0.00";
const std::string NO_TEXT;

// The whole text read as a decimal floating-point number ("18.00", "-1e3",
// "+5", "inf"); leading or trailing blanks and any other character refuse it.
std::optional<double> read_decimal(std::string_view text) {
  std::string_view digits = text;
  // Only a single leading '+' is removed, because from_chars refuses a plus sign; "+-5" and "++5"
  // keep it and are refused, and a lone "+" is kept and refused too.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+') {
    digits.remove_prefix(1);
  }
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  double value = 0;
  // from_chars does not depend on the locale, and chars_format::general accepts both plain
  // ("18.00") and exponent ("-1e3") forms.
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // from_chars skips no blanks and stops at the first character it cannot use, so " 5" or "5x"
  // leave `end` short of `last`. An out-of-range match still consumes the whole text and reaches
  // the next branch.
  if (end != last || digits.empty()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Well formed but beyond the float's range: the C library gives the
    // nearest value (an infinity or zero) without the locale's decimal point.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const std::string copy(digits);
    return ::strtod_l(copy.c_str(), nullptr, c_locale);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// The refusal text when the answer is a refusal ("E:" and what follows).
std::optional<std::string_view> refusal_of(const DeviceReply& reply) {
  std::string_view data = reply.data;
  // Any answer beginning with "E:" is a refusal; "E:" on its own gives an empty refusal text.
  if (data.size() >= 2 && data.starts_with("E:")) return data.substr(2);
  return std::nullopt;
}

// Sends one command; a refusal ends the step with `context` filled with the
// refusal text.
Result<DeviceReply> send_checked(void* context, ExchangeFn exchange, std::uint8_t command,
                                 std::string_view data,
                                 fmt::format_string<std::string_view> refused) {
  // Transport failures pass through unchanged; only a delivered "E:" answer becomes
  // DriverError::module, with the refusal text put into `refused`.
  auto reply = exchange(context, command, data);
  if (!reply) return reply;
  if (auto text = refusal_of(*reply)) {
    return std::unexpected(DriverError::module(fmt::format(refused, std::string_view(*text))));
  }
  return reply;
}

// Without a client type the block is empty, yet certify_invoice still sends it. Otherwise seven
// encoded fields go in a fixed order, and each absent one becomes an empty field.
std::string client_block(const BillInput& bill) {
  if (!bill.client_type) return {};
  const std::array<std::string, 7> fields = {
      encode_text(*bill.client_type),
      encode_text(bill.client_ifu.value_or(NO_TEXT)),
      encode_text(bill.client_name.value_or(NO_TEXT)),
      encode_text(bill.client_address.value_or(NO_TEXT)),
      encode_text(bill.client_phone.value_or(NO_TEXT)),
      encode_text(bill.client_email.value_or(NO_TEXT)),
      encode_text(bill.client_rccm.value_or(NO_TEXT)),
  };
  return join_fields(fields);
}

// With no refund fields and no psvb, seven fields are joined: operator id, operator name, the
// module's IFU as the status gave it, price mode, receipt nature, isf and invoice number.
std::string open_invoice_data(const BillInput& bill, const ModuleStatus& status) {
  std::vector<std::string> fields;
  fields.reserve(9);
  fields.push_back(encode_text(bill.operator_id.value_or(DEFAULT_OPERATOR_ID)));
  fields.push_back(encode_text(bill.operator_name.value_or(DEFAULT_OPERATOR_NAME)));
  fields.push_back(status.ifu);
  // The refund form needs all three of vt, rt and rn; if any is missing, the price mode is sent
  // and the others are dropped.
  const bool refund_form = bill.vt && bill.rt && bill.rn;
  if (refund_form) {
    fields.push_back(*bill.vt);
    fields.push_back(*bill.rt);
    // When rt is "RRR", that literal takes the place of the encoded rn.
    fields.push_back(*bill.rt == "RRR" ? std::string("RRR") : encode_text(*bill.rn));
  } else {
    fields.push_back(bill.price_mode.value_or(DEFAULT_PRICE_MODE));
  }
  fields.push_back(bill.receipt_nature.value_or(DEFAULT_RECEIPT_NATURE));
  fields.push_back(encode_text(bill.isf));
  fields.push_back(encode_text(bill.invoice_number));
  if (!refund_form && bill.psvb && !bill.psvb->empty()) fields.push_back(*bill.psvb);
  return join_fields(fields);
}

// name TAB itype,tax{rate}%{total} TAB price[*q][;Trate,s[,desc]][TAB original,explanation]
std::string article_line(const ProductInput& product, const ModuleStatus& status) {
  std::string line = encode_text(product.label);
  if (product.internal_code) {
    // The internal code goes into the same tab-separated name field as the label, after a newline.
    line += '\n';
    line += encode_text(*product.internal_code);
  }

  // The rate comes from the module's status for the product's tax group; a missing or unreadable
  // rate is read as 0.
  const std::string* rate_text = tax_rate_of(status, product.tax);
  const double rate = read_decimal(rate_text ? *rate_text : NO_TAX_RATE).value_or(0);
  const double quantity = product.quantity.value_or(1);
  const double specific_tax = product.specific_tax_total.value_or(0);
  // The group's rate applies to the specific tax amount, not to the price.
  const double total = product.price * quantity + specific_tax * (rate / 100 + 1);

  // With price 1000, quantity 2, specific tax 50 and rate 18, the total is 2000 + 50 × 1.18 =
  // 2059.
  line += '\t';
  line += product.itype.value_or(DEFAULT_ITYPE);
  line += ',';
  line += product.tax;
  line += format_two_decimals(rate);
  line += '%';
  line += format_two_decimals(total);

  line += '\t';
  line += format_two_decimals(product.price);
  // The default quantity of 1 leaves out "*q", so a price written alone stands for one unit.
  if (std::fabs(quantity - 1) > QUANTITY_TOLERANCE) {
    line += '*';
    line += format_shortest(quantity);
  }
  // The specific tax block needs only its rate; the amount is written even when it defaults to 0,
  // and the description only when it is non-empty.
  if (product.specific_tax_rate) {
    line += ";T";
    line += *product.specific_tax_rate;
    line += ',';
    line += format_shortest(specific_tax);
    if (product.specific_tax_desc && !product.specific_tax_desc->empty()) {
      line += ',';
      line += encode_text(*product.specific_tax_desc);
    }
  }

  // An original price brings its explanation field, which is empty when no explanation is given.
  if (product.original_price) {
    line += '\t';
    line += format_two_decimals(*product.original_price);
    line += ',';
    line += encode_text(product.price_change_explanation.value_or(NO_TEXT));
  }
  return line;
}

std::string extra_line(const AdditionalInfoEntryInput& entry) {
  // The lid is sent as given, without encoding; only the content is encoded, and it is added only
  // when present and non-empty.
  if (!entry.content || entry.content->empty()) return entry.lid;
  return entry.lid + ',' + encode_text(*entry.content);
}

// The module's subtotal: its answer up to the first ",", trimmed, as a number.
Result<double> read_subtotal(const DeviceReply& reply) {
  // The refusal check comes before parsing. "1500.00,…" reads as 1500, and an answer with no comma
  // is read whole. The trim lets blanks around the number through, which read_decimal alone would
  // refuse.
  if (auto text = refusal_of(reply)) {
    return std::unexpected(DriverError::module(fmt::format("Sous-total refusé : {}", *text)));
  }
  std::string_view data = reply.data;
  auto value = read_decimal(text::trim(data.substr(0, data.find(','))));
  if (!value) {
    return std::unexpected(DriverError::module(fmt::format("Sous-total illisible : {}", data)));
  }
  return *value;
}

}  // namespace

// The reservation is exact: all field lengths plus one comma between each pair. Fields are joined
// as given, so callers encode text first.
std::string join_fields(std::span<const std::string> fields) {
  std::size_t size = fields.empty() ? 0 : fields.size() - 1;
  for (const auto& f : fields) size += f.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    out += fields[i];
  }
  return out;
}

void sleep_monotonic(std::chrono::milliseconds duration) {
  if (duration <= std::chrono::milliseconds::zero()) return;
  // The deadline is taken from CLOCK_MONOTONIC, so changes to the wall clock neither shorten nor
  // stretch the pause.
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto ms = duration.count();
  deadline.tv_sec += static_cast<time_t>(ms / 1000);
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1'000'000L;
  // Carry example: a current 0.9 s part plus 300 ms gives 1,200,000,000 ns, which becomes one more
  // second and 200,000,000 ns, keeping tv_nsec below one second as clock_nanosleep requires.
  if (deadline.tv_nsec >= 1'000'000'000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000L;
  }
  // An absolute deadline: a signal only resumes the wait for what remains.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

Result<CertificationResult> close_invoice(void* context, ExchangeFn exchange, double amount) {
  // The amount is sent as two-decimal text; a refusal becomes a module error carrying its text.
  auto reply = send_checked(context, exchange, CMD_CLOSE_INVOICE, format_two_decimals(amount),
                            "Clôture facture refusée : {}");
  if (!reply) return std::unexpected(std::move(reply.error()));

  // The answer is read by position: 0 bill counter, 1 total counter, 2 bill type, 3 datetime, 4
  // nim, 5 ifu, 6 security code, 7 invoice number. A missing position gives an empty string rather
  // than an error.
  const auto pieces = text::split(reply->data, ',');
  auto e = [&](std::size_t i) {
    return i < pieces.size() ? std::string(pieces[i]) : std::string();
  };
  CertificationResult r;
  // The QR text orders nim, security code, ifu and datetime after the fixed prefix; the QPA
  // reference is nim, '-', total counter.
  r.qr_code = fmt::format("BFVORAL01;{};{};{};{}", e(4), e(6), e(5), e(3));
  r.security_code = e(6);
  r.nim = e(4);
  r.ifu = e(5);
  r.invoice_number = e(7);
  r.datetime = e(3);
  r.bill_counter = e(0);
  r.total_counter = e(1);
  r.bill_type = e(2);
  r.qpa_reference = fmt::format("{}-{}", e(4), e(1));
  return r;
}

Result<CertificationResult> certify_invoice(void* context, ExchangeFn exchange, BillInput bill,
                                            const Sleeper& pause) {
  // Status comes first because its IFU and tax rates feed the open-invoice and article lines; if
  // it fails, nothing else is sent.
  auto status = read_status(context, exchange);
  if (!status) return std::unexpected(std::move(status.error()));

  if (auto r = send_checked(context, exchange, CMD_CLIENT_INFO, client_block(bill),
                            "Erreur informations client : {}");
      !r) {
    return std::unexpected(std::move(r.error()));
  }

  if (auto r = send_checked(context, exchange, CMD_OPEN_INVOICE, open_invoice_data(bill, *status),
                            "Ouverture facture refusée : {}");
      !r) {
    return std::unexpected(std::move(r.error()));
  }

  // Articles go in bill order; the first refusal ends certification without any close being sent.
  for (const auto& product : bill.products) {
    if (auto r = send_checked(context, exchange, CMD_ADD_ARTICLE, article_line(product, *status),
                              "Ajout article refusé : {}");
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  // The module's answers to supplementary lines are not examined.
  for (const auto& entry : bill.supplementary_info) {
    // Refusals here pass unnoticed, but a transport failure still stops the sequence.
    if (auto r = exchange(context, CMD_EXTRA_LINE, extra_line(entry)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  // The subtotal is requested with no data, and it is this value, not the sum of the payments,
  // that close_invoice sends.
  auto subtotal_reply = exchange(context, CMD_SUBTOTAL, {});
  if (!subtotal_reply) return std::unexpected(std::move(subtotal_reply.error()));
  auto subtotal = read_subtotal(*subtotal_reply);
  if (!subtotal) return std::unexpected(std::move(subtotal.error()));

  // A payment is sent again after a pause until the module answers "R…".
  for (const auto& payment : bill.payments) {
    // The payment data is the mode followed directly by the two-decimal amount, with no separator.
    const std::string data = payment.mode + format_two_decimals(payment.amount);
    // `sends` counts attempts: at most PAYMENT_ATTEMPTS sends, with a pause between two sends and
    // none after the last. An empty answer or an "E:" answer counts as not ready and is sent
    // again.
    for (unsigned sends = 1;; ++sends) {
      auto reply = exchange(context, CMD_PAYMENT, data);
      if (!reply) return std::unexpected(std::move(reply.error()));
      if (!reply->data.empty() && reply->data.front() == 'R') break;
      if (sends >= PAYMENT_ATTEMPTS) {
        return std::unexpected(
            DriverError::module("QPA non prêt à accepter le paiement après plusieurs tentatives"));
      }
      // An empty Sleeper falls back to the monotonic sleep.
      if (pause) {
        pause(PAYMENT_RETRY_DELAY);
      } else {
        sleep_monotonic(PAYMENT_RETRY_DELAY);
      }
    }
  }

  // The amount closed is the module's own subtotal.
  auto result = close_invoice(context, exchange, *subtotal);
  if (!result) return result;
  // When the close answer has no invoice number at position 7, the bill's own number is returned;
  // the bill was taken by value, so it can be moved.
  if (result->invoice_number.empty()) result->invoice_number = std::move(bill.invoice_number);
  return result;
}

}  // namespace e_tarvo_driver::driver
