// Reading bills: both forms of every record, null and absence, unknown keys,
// and the exact text of the first read error.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "records.hpp"

namespace e_tarvo_driver {
namespace {

// JSON syntax failures get a "parse: " prefix, so they can never match an expected read_bill error
// text exactly.
std::expected<BillInput, std::string> read(const std::string& text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected("parse: " + value.error());
  return read_bill(*value);
}

// The smallest valid bill; cases splice their members in front of it.
const std::string MINIMAL_MEMBERS =
    R"("isf":"ISF1","invoice_number":"F-1","products":[],"payments":[])";
// For example, bill_with("\"isf\":\"ISF1\"") yields two isf members, and an empty argument adds no
// stray comma.
std::string bill_with(const std::string& members) {
  return "{" + members + (members.empty() ? "" : ",") + MINIMAL_MEMBERS + "}";
}

// Every field is given once. The second product has only the three required members, and the
// second supplementary line has no content.
const char* const FULL_BILL = R"({
  "operator_id": "OP1", "operator_name": "Awa",
  "client_type": "CC", "client_ifu": "IFU9", "client_name": "Client & Cie",
  "client_address": "Rue 1", "client_phone": "+226", "client_email": "c@x.bf",
  "client_rccm": "RC1", "isf": "ISF1", "invoice_number": "F-1",
  "price_mode": "TTC", "vt": "FV", "rt": "R", "rn": "N1", "receipt_nature": "V", "psvb": "B",
  "products": [
    {"label": "Pain", "internal_code": "P1", "tax": "B", "price": 250, "quantity": 2.5,
     "itype": "LOCBIE", "specific_tax_rate": "2", "specific_tax_total": 10,
     "specific_tax_desc": "TS", "original_price": 300, "price_change_explanation": "promo"},
    {"label": "Eau", "tax": "A", "price": 0.5}
  ],
  "payments": [{"mode": "ESPECES", "amount": 625.5}],
  "supplementary_info": [{"lid": "L1", "content": "merci"}, {"lid": "L2"}]
})";

// The positional ProductInput order used here (label, internal_code, tax, price, quantity, itype,
// specific tax rate/total/desc, original_price, explanation) is also the order the array form must
// follow.
BillInput full_bill() {
  BillInput b;
  b.operator_id = "OP1";
  b.operator_name = "Awa";
  b.client_type = "CC";
  b.client_ifu = "IFU9";
  b.client_name = "Client & Cie";
  b.client_address = "Rue 1";
  b.client_phone = "+226";
  b.client_email = "c@x.bf";
  b.client_rccm = "RC1";
  b.isf = "ISF1";
  b.invoice_number = "F-1";
  b.price_mode = "TTC";
  b.vt = "FV";
  b.rt = "R";
  b.rn = "N1";
  b.receipt_nature = "V";
  b.psvb = "B";
  b.products = {ProductInput{"Pain", "P1", "B", 250, 2.5, "LOCBIE", "2", 10, "TS", 300, "promo"},
                ProductInput{"Eau", {}, "A", 0.5, {}, {}, {}, {}, {}, {}, {}}};
  b.payments = {PaymentInput{"ESPECES", 625.5}};
  b.supplementary_info = {{"L1", "merci"}, {"L2", {}}};
  return b;
}

TEST(ReadBill, ObjectFormEveryField) {
  auto bill = read(FULL_BILL);
  ASSERT_TRUE(bill) << bill.error();
  EXPECT_EQ(*bill, full_bill());
}

// In the bill array, positions 0..8 are operator and client fields, 9..16 run from isf to psvb, 17
// is products, 18 is payments and 19 is supplementary_info. Array and object forms may be mixed,
// as in the second supplementary line.
TEST(ReadBill, ArrayFormsReadLikeObjects) {
  const std::string products = R"([["Pain","P1","B",250,2.5,"LOCBIE","2",10,"TS",300,"promo"],)"
                               R"(["Eau",null,"A",0.5,null,null,null,null,null,null,null]])";
  const std::string tail =
      R"("ISF1","F-1","TTC","FV","R","N1","V","B",)" + products + R"(,[["ESPECES",625.5]])";
  const std::string head =
      R"(["OP1","Awa","CC","IFU9","Client & Cie","Rue 1","+226","c@x.bf","RC1",)";

  auto twenty = read(head + tail + R"(,[["L1","merci"],{"lid":"L2"}]])");
  ASSERT_TRUE(twenty) << twenty.error();
  EXPECT_EQ(*twenty, full_bill());

  // 19 positions: the supplementary lines are left out and come back empty.
  auto nineteen = read(head + tail + "]");
  ASSERT_TRUE(nineteen) << nineteen.error();
  BillInput expected = full_bill();
  expected.supplementary_info.clear();
  EXPECT_EQ(*nineteen, expected);
}

// Absent optional members become nullopt and the absent supplementary list becomes empty, so the
// result equals a default BillInput except for the two required texts.
TEST(ReadBill, MinimalBillAndAbsentOptionals) {
  auto bill = read(bill_with(""));
  ASSERT_TRUE(bill) << bill.error();
  BillInput expected;
  expected.isf = "ISF1";
  expected.invoice_number = "F-1";
  EXPECT_EQ(*bill, expected);
}

// An empty string is kept as a present value, while null and absence both give nullopt for text
// and numbers alike.
TEST(ReadBill, NullAbsentAndEmptyOptionals) {
  auto bill =
      read(R"({"isf":"I","invoice_number":"N","client_type":"","operator_id":null,)"
           R"("products":[{"label":"A","tax":"B","price":1,"quantity":null}],"payments":[],)"
           R"("supplementary_info":[{"lid":"L","content":null}]})");
  ASSERT_TRUE(bill) << bill.error();
  EXPECT_EQ(bill->client_type, std::optional<std::string>(""));  // empty counts as present
  EXPECT_EQ(bill->operator_id, std::nullopt);
  ASSERT_EQ(bill->products.size(), 1u);
  EXPECT_EQ(bill->products[0].quantity, std::nullopt);
  EXPECT_EQ(bill->products[0].original_price, std::nullopt);
  ASSERT_EQ(bill->supplementary_info.size(), 1u);
  EXPECT_EQ(bill->supplementary_info[0].content, std::nullopt);
}

// The ignored members nest objects, arrays and known key names such as "isf" and "label" with
// wrong types. They still cause no error, and neither does "Label", which differs from "label"
// only in case.
TEST(ReadBill, UnknownKeysIgnoredAtEveryLevel) {
  const std::string junk = R"("extra":{"deep":[1,{"isf":5}],"label":null})";
  auto bill =
      read("{" + junk + R"(,"isf":"I","invoice_number":"N","Label":7,)" + R"("products":[{)" +
           junk + R"(,"label":"A","tax":"B","price":1}],)" + R"("payments":[{"mode":"M",)" + junk +
           R"(,"amount":2}],)" + R"("supplementary_info":[{"lid":"L",)" + junk + "}]}");
  ASSERT_TRUE(bill) << bill.error();
  EXPECT_EQ(bill->products[0].label, "A");
  EXPECT_EQ(bill->payments[0], (PaymentInput{"M", 2}));
  EXPECT_EQ(bill->supplementary_info[0], (AdditionalInfoEntryInput{"L", {}}));
}

// Integers, negative exponents and decimals all read as double. The integer quantity 3 becomes
// 3.0.
TEST(ReadBill, NumbersFromAnyJsonNumber) {
  auto bill = read(R"({"isf":"I","invoice_number":"N","payments":[],"products":[)"
                   R"({"label":"A","tax":"B","price":1000},{"label":"A","tax":"B","price":-1.5e2},)"
                   R"({"label":"A","tax":"B","price":0.1,"quantity":3}]})");
  ASSERT_TRUE(bill) << bill.error();
  EXPECT_EQ(bill->products[0].price, 1000.0);
  EXPECT_EQ(bill->products[1].price, -150.0);
  EXPECT_EQ(bill->products[2].price, 0.1);
  EXPECT_EQ(bill->products[2].quantity, 3.0);
}

// A magnitude past the double range becomes plus or minus infinity instead of an error, for
// required and optional numbers alike.
TEST(ReadBill, NumbersBeyondTheFloatRangeReadAsInfinity) {
  auto bill = read(R"({"isf":"I","invoice_number":"N","products":[)"
                   R"({"label":"A","tax":"B","price":1e400,"quantity":-1e400}],)"
                   R"("payments":[{"mode":"M","amount":-1e400}]})");
  ASSERT_TRUE(bill) << bill.error();
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(bill->products[0].price, inf);
  EXPECT_EQ(bill->products[0].quantity, -inf);
  EXPECT_EQ(bill->payments[0].amount, -inf);
}

// Uses each case's name field as the generated test name.
auto case_name_of = [](const auto& info) { return std::string(info.param.name); };

struct ErrorCase {
  const char* name;
  std::string text;
  const char* error;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class ReadBillError : public ::testing::TestWithParam<ErrorCase> {};

// The whole message must match, so wording, backticks and quotes are part of what is checked.
TEST_P(ReadBillError, FirstProblemNamed) {
  auto bill = read(GetParam().text);
  ASSERT_FALSE(bill);
  EXPECT_EQ(bill.error(), GetParam().error);
}

const std::string PRODUCT = R"({"label":"A","tax":"B","price":1})";
// Places one product inside an otherwise valid bill.
std::string with_product(const std::string& product) {
  return R"({"isf":"I","invoice_number":"N","payments":[],"products":[)" + product + "]}";
}
std::string with_payment(const std::string& payment) {
  return R"({"isf":"I","invoice_number":"N","products":[],"payments":[)" + payment + "]}";
}
// Unlike the two helpers above, the argument is the whole supplementary_info value, not one
// element.
std::string with_info(const std::string& info) {
  return R"({"isf":"I","invoice_number":"N","products":[],"payments":[],"supplementary_info":)" +
         info + "}";
}
// For example, positions(2) gives "[null,null]".
std::string positions(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ",null" : "null");
  return out + "]";
}

// A missing field is reported in declaration order (isf, invoice_number, products, payments, and
// for a product tax before price), not text order. A duplicate is caught even when the two values
// are equal or null, and before the repeated value's type is checked. A type error met while
// reading wins over any missing field, and among type errors the first in the text is reported.
INSTANTIATE_TEST_SUITE_P(
    Presence, ReadBillError,
    ::testing::Values(
        ErrorCase{"MissingFirstRequiredInDeclarationOrder",
                  R"({"payments":[],"invoice_number":"N"})", "missing field `isf`"},
        ErrorCase{"MissingInvoiceNumber", R"({"isf":"I","products":[],"payments":[]})",
                  "missing field `invoice_number`"},
        ErrorCase{"MissingProducts", R"({"isf":"I","invoice_number":"N","payments":[]})",
                  "missing field `products`"},
        ErrorCase{"MissingPayments", R"({"isf":"I","invoice_number":"N","products":[]})",
                  "missing field `payments`"},
        ErrorCase{"KeysAreCaseSensitive", with_product(R"({"Label":"A","tax":"B","price":1})"),
                  "missing field `label`"},
        ErrorCase{"ProductMissingTaxBeforePrice", with_product(R"({"label":"A"})"),
                  "missing field `tax`"},
        ErrorCase{"PaymentMissingAmount", with_payment(R"({"mode":"M"})"),
                  "missing field `amount`"},
        ErrorCase{"InfoMissingLid", with_info(R"([{"content":"x"}])"), "missing field `lid`"},
        ErrorCase{"DuplicateEvenWhenEqual", bill_with(R"("isf":"ISF1")"), "duplicate field `isf`"},
        ErrorCase{
            "DuplicateNullOptional",
            with_product(R"({"label":"A","tax":"B","price":1,"quantity":null,"quantity":null})"),
            "duplicate field `quantity`"},
        ErrorCase{"DuplicateBeforeItsValueIsRead",
                  with_payment(R"({"mode":"M","amount":1,"mode":5})"), "duplicate field `mode`"},
        ErrorCase{"TypeErrorBeforeMissingField", R"({"isf":5})",
                  "invalid type: integer `5`, expected a string"},
        ErrorCase{"FirstProblemInTextOrder",
                  R"({"products":[{"label":true}],"isf":null,"invoice_number":"N","payments":[]})",
                  "invalid type: boolean `true`, expected a string"}),
    case_name_of);

// The message names the expected kind: "a string" for text, "f64" for numbers, "a sequence" for
// lists and "struct X" for records. Null is rejected wherever the value is required, and for a
// list even when the whole list is optional. Integers appear in backticks, strings in quotes, and
// objects as "map".
INSTANTIATE_TEST_SUITE_P(
    Types, ReadBillError,
    ::testing::Values(
        ErrorCase{"RequiredTextNull",
                  R"({"isf":null,"invoice_number":"N","products":[],"payments":[]})",
                  "invalid type: null, expected a string"},
        ErrorCase{"OptionalTextNumber", bill_with(R"("operator_id":12)"),
                  "invalid type: integer `12`, expected a string"},
        ErrorCase{"PriceAsString", with_product(R"({"label":"A","tax":"B","price":"1000"})"),
                  R"(invalid type: string "1000", expected f64)"},
        ErrorCase{"RequiredNumberNull", with_product(R"({"label":"A","tax":"B","price":null})"),
                  "invalid type: null, expected f64"},
        ErrorCase{"OptionalNumberBoolean",
                  with_product(R"({"label":"A","tax":"B","price":1,"quantity":true})"),
                  "invalid type: boolean `true`, expected f64"},
        ErrorCase{"ListAsObject", R"({"isf":"I","invoice_number":"N","products":{},"payments":[]})",
                  "invalid type: map, expected a sequence"},
        ErrorCase{"RequiredListNull",
                  R"({"isf":"I","invoice_number":"N","products":[],"payments":null})",
                  "invalid type: null, expected a sequence"},
        ErrorCase{"SupplementaryNull", with_info("null"),
                  "invalid type: null, expected a sequence"},
        ErrorCase{"BillAsString", R"("bill")",
                  R"(invalid type: string "bill", expected struct BillInput)"},
        ErrorCase{"BillNull", "null", "invalid type: null, expected struct BillInput"},
        ErrorCase{"ProductAsNumber", with_product("5"),
                  "invalid type: integer `5`, expected struct ProductInput"},
        ErrorCase{"PaymentNull", with_payment("null"),
                  "invalid type: null, expected struct PaymentInput"},
        ErrorCase{"InfoAsFloat", with_info("[1.5]"),
                  "invalid type: floating point `1.5`, expected struct AdditionalInfoEntryInput"}),
    case_name_of);

// A short array says "expected struct X with N elements" and a long one says "expected N elements
// in sequence". Each element is type-checked as it is read, so "[5]" fails on its type before its
// length. In positions(18) the nine leading optional nulls pass and the required isf at position 9
// fails. A bill may drop only its 20th position; 18 positions fail, and an explicit null there is
// a type error.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ReadBillError,
    ::testing::Values(
        ErrorCase{"ProductTen", with_product(R"(["A",null,"B",1,null,null,null,null,null,null])"),
                  "invalid length 10, expected struct ProductInput with 11 elements"},
        ErrorCase{"ProductTwelve",
                  with_product(R"(["A",null,"B",1,null,null,null,null,null,null,null,null])"),
                  "invalid length 12, expected 11 elements in sequence"},
        ErrorCase{"ProductElementTypeBeforeLength", with_product("[5]"),
                  "invalid type: integer `5`, expected a string"},
        ErrorCase{"ProductOptionalPositionWrongType",
                  with_product(R"(["A",7,"B",1,null,null,null,null,null,null,null])"),
                  "invalid type: integer `7`, expected a string"},
        ErrorCase{"BillNullInRequiredPosition", positions(18),
                  "invalid type: null, expected a string"},
        ErrorCase{
            "BillShort",
            R"([null,null,null,null,null,null,null,null,null,"I","N",null,null,null,null,null,null,[]])",
            "invalid length 18, expected struct BillInput with 20 elements"},
        ErrorCase{
            "BillTwentyOne",
            R"([null,null,null,null,null,null,null,null,null,"I","N",null,null,null,null,null,null,[],[],[],0])",
            "invalid length 21, expected 20 elements in sequence"},
        ErrorCase{
            "BillTwentiethNull",
            R"([null,null,null,null,null,null,null,null,null,"I","N",null,null,null,null,null,null,[],[],null])",
            "invalid type: null, expected a sequence"},
        ErrorCase{"PaymentEmpty", with_payment("[]"),
                  "invalid length 0, expected struct PaymentInput with 2 elements"},
        ErrorCase{"PaymentThree", with_payment(R"(["M",1,2])"),
                  "invalid length 3, expected 2 elements in sequence"},
        ErrorCase{"InfoOne", with_info(R"([["L"]])"),
                  "invalid length 1, expected struct AdditionalInfoEntryInput with 2 elements"}),
    case_name_of);

}  // namespace
}  // namespace e_tarvo_driver
