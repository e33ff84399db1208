// The command sequence that certifies one bill on the QPA module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include "driver/number_forms.hpp"

#include "driver/serial.hpp"
#include "error.hpp"
#include "records.hpp"

namespace e_tarvo_driver::driver {

// Command bytes passed to exchange, one for each step of certify_invoice.
inline constexpr std::uint8_t CMD_CLIENT_INFO = 0xC3;
inline constexpr std::uint8_t CMD_OPEN_INVOICE = 0xC0;
inline constexpr std::uint8_t CMD_ADD_ARTICLE = 0x31;
inline constexpr std::uint8_t CMD_EXTRA_LINE = 0x36;
inline constexpr std::uint8_t CMD_SUBTOTAL = 0x33;
inline constexpr std::uint8_t CMD_PAYMENT = 0x35;
inline constexpr std::uint8_t CMD_CLOSE_INVOICE = 0x38;

// A payment gets at most ten sends, so up to nine pauses of 300 ms, about 2.7 s, before the
// module-not-ready error.
inline constexpr unsigned PAYMENT_ATTEMPTS = 10;
inline constexpr std::chrono::milliseconds PAYMENT_RETRY_DELAY{300};

struct CertificationResult {
  std::string qr_code, security_code, nim, ifu, invoice_number, datetime, bill_counter,
      total_counter, bill_type, qpa_reference;
  // Equality compares all ten strings.
  bool operator==(const CertificationResult&) const = default;
};

// The ten fields by name, in declaration order (also the reply's order).
template <class F>
void for_each_field(const CertificationResult& r, F&& f) {
  // `f` is called once for each field, with a name literal and a const reference to the string.
  f("qr_code", r.qr_code);
  f("security_code", r.security_code);
  f("nim", r.nim);
  f("ifu", r.ifu);
  f("invoice_number", r.invoice_number);
  f("datetime", r.datetime);
  f("bill_counter", r.bill_counter);
  f("total_counter", r.total_counter);
  f("bill_type", r.bill_type);
  f("qpa_reference", r.qpa_reference);
}

// Joins the fields with commas, with none before the first field or after the last.
std::string join_fields(std::span<const std::string> fields);

// The pause between payment re-sends; tests replace it.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_monotonic(std::chrono::milliseconds duration);

// The pause defaults to sleep_monotonic; tests pass their own Sleeper so that retries do not wait.
Result<CertificationResult> certify_invoice(void* context, ExchangeFn exchange, BillInput bill,
                                            const Sleeper& pause = sleep_monotonic);
Result<CertificationResult> close_invoice(void* context, ExchangeFn exchange, double amount);

}  // namespace e_tarvo_driver::driver
