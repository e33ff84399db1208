// Reading a bill from JSON: each record by exact keys (object form) or by
// position (array form); types and presence are checked, nothing else.
#include "records.hpp"

#include <array>

#include <fmt/format.h>

namespace e_tarvo_driver {

namespace {

using json::Value;
using Status = std::expected<void, std::string>;

// One member of a record: its key in the object form, whether the object form must contain it, and
// the reader that checks one value and stores it in the record. A table's order is also the order
// of positions in the array form.
template <class R>
struct Field {
  std::string_view name;
  bool required;
  Status (*read)(const Value&, R&);
};

// Takes a string only; null or any other type fails with an error that expects "a string", so a
// required text can never be left out by sending null.
template <class R, std::string R::*M>
Status required_text(const Value& v, R& r) {
  const std::string* s = v.as_string();
  if (!s) return std::unexpected(json::invalid_type(v, "a string"));
  r.*M = *s;
  return {};
}

// Null clears the member to none and a string sets it. A key absent from an object never reaches
// this reader, so the member keeps its value-initialised none.
template <class R, std::optional<std::string> R::*M>
Status optional_text(const Value& v, R& r) {
  if (v.is_null()) {
    (r.*M).reset();
    return {};
  }
  const std::string* s = v.as_string();
  if (!s) return std::unexpected(json::invalid_type(v, "a string"));
  r.*M = *s;
  return {};
}

// Any value that `as_number` yields is stored through its `as_double`; strings, booleans and null
// fail with an error that expects "f64".
template <class R, double R::*M>
Status required_number(const Value& v, R& r) {
  const json::Number* n = v.as_number();
  if (!n) return std::unexpected(json::invalid_type(v, "f64"));
  r.*M = n->as_double;
  return {};
}

// The same as the required reader, except that null resets the member to none instead of failing.
template <class R, std::optional<double> R::*M>
Status optional_number(const Value& v, R& r) {
  if (v.is_null()) {
    (r.*M).reset();
    return {};
  }
  const json::Number* n = v.as_number();
  if (!n) return std::unexpected(json::invalid_type(v, "f64"));
  r.*M = n->as_double;
  return {};
}

// A list of records; null is refused like any other value that is not an array.
template <class R, class E, std::vector<E> R::*M,
          std::expected<E, std::string> (*ReadElement)(const Value&)>
Status list(const Value& v, R& r) {
  // Elements are collected in a local vector and assigned only once all of them have read, and the
  // first failing element's error is returned unchanged, with no index.
  const std::vector<Value>* elements = v.as_array();
  if (!elements) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<E> out;
  out.reserve(elements->size());
  for (const Value& element : *elements) {
    auto e = ReadElement(element);
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  r.*M = std::move(out);
  return {};
}

// `min_positions`: the shortest array accepted (the trailing fields it may
// leave out keep their defaults).
template <class R, std::size_t N>
std::expected<R, std::string> read_record(const Value& value, const Field<R> (&fields)[N],
                                          std::string_view name, std::size_t min_positions) {
  // Value-initialised, so a field that is never read stays empty, zero or none.
  R record{};
  if (const auto* members = value.as_object()) {
    // One flag per table entry, used both to catch a repeated key and to check the required fields
    // afterwards.
    std::array<bool, N> seen{};
    for (const auto& [key, member] : *members) {
      std::size_t i = 0;
      while (i < N && fields[i].name != key) ++i;
      if (i == N) continue;
      // A repeated known key fails even when both values are valid; the first value has already
      // been stored by then.
      if (seen[i]) return std::unexpected(json::duplicate_field(key));
      seen[i] = true;
      if (auto s = fields[i].read(member, record); !s) return std::unexpected(std::move(s.error()));
    }
    // Presence is checked only after every member has been read, so a type error wins over a
    // missing field: for a bill such as {"isf": 1}, the error names the bad type, not the missing
    // invoice_number.
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) {
        return std::unexpected(json::missing_field(fields[i].name));
      }
    }
    return record;
  }
  if (const auto* elements = value.as_array()) {
    const std::size_t length = elements->size();
    // The array form ignores `required`: positions are read in table order, up to the shorter of
    // the table and the array, before the length is checked, so a bad type at an early position is
    // reported ahead of a length error.
    for (std::size_t i = 0; i < N && i < length; ++i) {
      if (auto s = fields[i].read((*elements)[i], record); !s) {
        return std::unexpected(std::move(s.error()));
      }
    }
    // Example for a bill: the table has 20 entries and the minimum is 19, so 19 or 20 elements are
    // accepted, 18 fails with "struct BillInput with 20 elements", and 21 fails at the next check.
    if (length < min_positions) {
      return std::unexpected(
          json::invalid_length(length, fmt::format("struct {} with {} elements", name, N)));
    }
    if (length > N) {
      return std::unexpected(
          json::invalid_length(length, fmt::format("{} elements in sequence", N)));
    }
    return record;
  }
  // Null, strings, numbers and booleans all fail here, with the record's name in the expected
  // type.
  return std::unexpected(json::invalid_type(value, fmt::format("struct {}", name)));
}

using P = ProductInput;
// Label, tax and price are required; in the array form all 11 positions must be present, with null
// for an optional field that has no value.
constexpr Field<P> PRODUCT_FIELDS[] = {
    {"label", true, required_text<P, &P::label>},
    {"internal_code", false, optional_text<P, &P::internal_code>},
    {"tax", true, required_text<P, &P::tax>},
    {"price", true, required_number<P, &P::price>},
    {"quantity", false, optional_number<P, &P::quantity>},
    {"itype", false, optional_text<P, &P::itype>},
    {"specific_tax_rate", false, optional_text<P, &P::specific_tax_rate>},
    {"specific_tax_total", false, optional_number<P, &P::specific_tax_total>},
    {"specific_tax_desc", false, optional_text<P, &P::specific_tax_desc>},
    {"original_price", false, optional_number<P, &P::original_price>},
    {"price_change_explanation", false, optional_text<P, &P::price_change_explanation>},
};

using Pay = PaymentInput;
// Both fields are required, so the array form is exactly [mode, amount].
constexpr Field<Pay> PAYMENT_FIELDS[] = {
    {"mode", true, required_text<Pay, &Pay::mode>},
    {"amount", true, required_number<Pay, &Pay::amount>},
};

using A = AdditionalInfoEntryInput;
// Only lid is required, but the array form still needs both positions.
constexpr Field<A> ADDITIONAL_INFO_FIELDS[] = {
    {"lid", true, required_text<A, &A::lid>},
    {"content", false, optional_text<A, &A::content>},
};

using B = BillInput;
// Only isf, invoice_number, products and payments are required in the object form; the order of
// entries fixes the 20 positions of the array form.
constexpr Field<B> BILL_FIELDS[] = {
    {"operator_id", false, optional_text<B, &B::operator_id>},
    {"operator_name", false, optional_text<B, &B::operator_name>},
    {"client_type", false, optional_text<B, &B::client_type>},
    {"client_ifu", false, optional_text<B, &B::client_ifu>},
    {"client_name", false, optional_text<B, &B::client_name>},
    {"client_address", false, optional_text<B, &B::client_address>},
    {"client_phone", false, optional_text<B, &B::client_phone>},
    {"client_email", false, optional_text<B, &B::client_email>},
    {"client_rccm", false, optional_text<B, &B::client_rccm>},
    {"isf", true, required_text<B, &B::isf>},
    {"invoice_number", true, required_text<B, &B::invoice_number>},
    {"price_mode", false, optional_text<B, &B::price_mode>},
    {"vt", false, optional_text<B, &B::vt>},
    {"rt", false, optional_text<B, &B::rt>},
    {"rn", false, optional_text<B, &B::rn>},
    {"receipt_nature", false, optional_text<B, &B::receipt_nature>},
    {"psvb", false, optional_text<B, &B::psvb>},
    {"products", true, list<B, ProductInput, &B::products, read_product>},
    {"payments", true, list<B, PaymentInput, &B::payments, read_payment>},
    // Optional: absent gives the empty list, but null is refused.
    {"supplementary_info", false,
     list<B, AdditionalInfoEntryInput, &B::supplementary_info, read_additional_info>},
};

}  // namespace

std::expected<BillInput, std::string> read_bill(const json::Value& value) {
  // An array may leave out the last position, the supplementary lines.
  return read_record(value, BILL_FIELDS, "BillInput", std::size(BILL_FIELDS) - 1);
}

// The minimum equals the table size, so a product array cannot be shorter than 11 elements.
std::expected<ProductInput, std::string> read_product(const json::Value& value) {
  return read_record(value, PRODUCT_FIELDS, "ProductInput", std::size(PRODUCT_FIELDS));
}

// Exactly two elements are accepted in the array form.
std::expected<PaymentInput, std::string> read_payment(const json::Value& value) {
  return read_record(value, PAYMENT_FIELDS, "PaymentInput", std::size(PAYMENT_FIELDS));
}

std::expected<AdditionalInfoEntryInput, std::string> read_additional_info(
    const json::Value& value) {
  // Exactly two elements are accepted in the array form, as [lid, content].
  return read_record(value, ADDITIONAL_INFO_FIELDS, "AdditionalInfoEntryInput",
                     std::size(ADDITIONAL_INFO_FIELDS));
}

}  // namespace e_tarvo_driver
