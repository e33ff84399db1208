// Status and information reads of the QPA module, written against ExchangeFn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/serial.hpp"
#include "error.hpp"

namespace e_tarvo_driver::driver {

inline constexpr std::uint8_t CMD_STATUS = 0xC1;
inline constexpr std::uint8_t CMD_COUNTERS = 0xC2;
inline constexpr std::uint8_t CMD_HEADER_LINE = 0x2B;

struct ModuleStatus {
  std::string mid, ifu, datetime, counter, sell_bill_counter, settlement_bill_counter;
  std::string tax_a, tax_b, tax_c, tax_d, tax_e, tax_f, tax_g, tax_h, tax_i, tax_j, tax_k, tax_l,
      tax_m, tax_n, tax_o, tax_p;
  std::string psvb_a, psvb_b, psvb_c, psvb_d;
  bool operator==(const ModuleStatus&) const = default;
};

struct DeviceInfo {
  ModuleStatus status;
  std::string sent_count, pending_count, last_sync_date, last_error;
  std::string company_name, address_line1, address_line2, phone, email;
  bool operator==(const DeviceInfo&) const = default;
};

// The 26 status fields by name, in declaration order (also the JSON keys).
template <class F>
void for_each_field(const ModuleStatus& s, F&& f) {
  f("mid", s.mid);
  f("ifu", s.ifu);
  f("datetime", s.datetime);
  f("counter", s.counter);
  f("sell_bill_counter", s.sell_bill_counter);
  f("settlement_bill_counter", s.settlement_bill_counter);
  f("tax_a", s.tax_a);
  f("tax_b", s.tax_b);
  f("tax_c", s.tax_c);
  f("tax_d", s.tax_d);
  f("tax_e", s.tax_e);
  f("tax_f", s.tax_f);
  f("tax_g", s.tax_g);
  f("tax_h", s.tax_h);
  f("tax_i", s.tax_i);
  f("tax_j", s.tax_j);
  f("tax_k", s.tax_k);
  f("tax_l", s.tax_l);
  f("tax_m", s.tax_m);
  f("tax_n", s.tax_n);
  f("tax_o", s.tax_o);
  f("tax_p", s.tax_p);
  f("psvb_a", s.psvb_a);
  f("psvb_b", s.psvb_b);
  f("psvb_c", s.psvb_c);
  f("psvb_d", s.psvb_d);
}

// The 35 information fields by name, in declaration order.
template <class F>
void for_each_field(const DeviceInfo& i, F&& f) {
  for_each_field(i.status, f);
  f("sent_count", i.sent_count);
  f("pending_count", i.pending_count);
  f("last_sync_date", i.last_sync_date);
  f("last_error", i.last_error);
  f("company_name", i.company_name);
  f("address_line1", i.address_line1);
  f("address_line2", i.address_line2);
  f("phone", i.phone);
  f("email", i.email);
}

// The tax rate text of a group letter "A".."P", or null for any other text.
const std::string* tax_rate_of(const ModuleStatus& status, std::string_view letter);

Result<ModuleStatus> read_status(void* context, ExchangeFn exchange);
Result<DeviceInfo> read_device_info(void* context, ExchangeFn exchange);
Result<std::string> read_header_line(void* context, ExchangeFn exchange, std::string_view selector);

}  // namespace e_tarvo_driver::driver
