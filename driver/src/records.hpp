// The bill to certify, as the cloud service sends it, and its strict reader.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json_reader.hpp"

namespace e_tarvo_driver {

// One line of a bill. The reader requires label, tax and price; every optional member is none when
// its key is absent or null.
struct ProductInput {
  std::string label;
  std::optional<std::string> internal_code;
  std::string tax;
  double price = 0;
  // None when absent or null.
  std::optional<double> quantity;
  std::optional<std::string> itype;
  std::optional<std::string> specific_tax_rate;
  std::optional<double> specific_tax_total;
  std::optional<std::string> specific_tax_desc;
  std::optional<double> original_price;
  std::optional<std::string> price_change_explanation;
  bool operator==(const ProductInput&) const = default;
};

// One payment; the reader requires both members.
struct PaymentInput {
  std::string mode;
  double amount = 0;
  bool operator==(const PaymentInput&) const = default;
};

// A supplementary line: lid is required and content may be absent or null.
struct AdditionalInfoEntryInput {
  std::string lid;
  std::optional<std::string> content;
  bool operator==(const AdditionalInfoEntryInput&) const = default;
};

// The reader requires only isf, invoice_number, products and payments; supplementary_info is left
// empty when it is absent. The defaulted comparison compares every member, list elements included.
struct BillInput {
  std::optional<std::string> operator_id;
  std::optional<std::string> operator_name;
  std::optional<std::string> client_type;
  std::optional<std::string> client_ifu;
  std::optional<std::string> client_name;
  std::optional<std::string> client_address;
  std::optional<std::string> client_phone;
  std::optional<std::string> client_email;
  std::optional<std::string> client_rccm;
  std::string isf;
  std::string invoice_number;
  std::optional<std::string> price_mode;
  std::optional<std::string> vt;
  std::optional<std::string> rt;
  std::optional<std::string> rn;
  std::optional<std::string> receipt_nature;
  std::optional<std::string> psvb;
  std::vector<ProductInput> products;
  std::vector<PaymentInput> payments;
  std::vector<AdditionalInfoEntryInput> supplementary_info;
  bool operator==(const BillInput&) const = default;
};

// Readers from a parsed value (object or array form); the error is the text
// of the first problem met, without position.
std::expected<BillInput, std::string> read_bill(const json::Value& value);
// Also used for each element of a bill's products list, so an element may itself be in object or
// array form.
std::expected<ProductInput, std::string> read_product(const json::Value& value);
std::expected<PaymentInput, std::string> read_payment(const json::Value& value);
std::expected<AdditionalInfoEntryInput, std::string> read_additional_info(const json::Value& value);

}  // namespace e_tarvo_driver
