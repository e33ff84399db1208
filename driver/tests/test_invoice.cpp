// Certification of a bill against a scripted module: the exact data of every
// command, number forms, payment re-sends, the close mapping and every stop.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "driver/commands/invoice.hpp"
#include "driver/queries.hpp"
#include "script_exchange.hpp"

namespace e_tarvo_driver::driver {
namespace {

using namespace std::chrono_literals;
using scripted::Script;
using scripted::Sent;

// tax_a 0.00, tax_b 18.00, tax_c 10.00.
const std::string STATUS_ANSWER =
    "XX01000001-1,IFU42,20240101120000,7,3,1,x,x,x,x,x,0.00,18.00,10.00";
// The eight fields of the close answer map as the close tests trace them. F12 is the bill counter,
// T99 the total counter and FV the bill type, followed by the date-time and NIM01. IFU42 is the
// IFU, SEC-123 the security code and DGI-0001 the invoice number.
const std::string CLOSE_ANSWER = "F12,T99,FV,20240101120500,NIM01,IFU42,SEC-123,DGI-0001";

// A status answer whose only rates are tax_a 0.00 and tax_b as given.
std::string status_with_tax_b(const std::string& rate) {
  // Fields 0 and 1 are filler and nine empty fields follow. That puts the tax_a rate at index 11
  // and the tax_b rate at index 12, the same places these rates hold in STATUS_ANSWER.
  return "m,i,,,,,,,,,,0.00," + rate;
}

// A module that accepts everything.
Script module_script() {
  // Every answer set here is a default. Answers queued with `then` are consumed before it, and a
  // later `answer` on the returned copy replaces one default. The subtotal 1000.00 is what the
  // close sends unless a test changes it, and "R" accepts each payment on its first send.
  Script script;
  // STATUS_ANSWER carries the rates read after each tax letter; its second field, IFU42, reappears
  // in the open-invoice data.
  script.answer(CMD_STATUS, STATUS_ANSWER)
      .answer(CMD_CLIENT_INFO, "")
      .answer(CMD_OPEN_INVOICE, "")
      .answer(CMD_ADD_ARTICLE, "")
      .answer(CMD_EXTRA_LINE, "")
      .answer(CMD_SUBTOTAL, "1000.00")
      .answer(CMD_PAYMENT, "R")
      .answer(CMD_CLOSE_INVOICE, CLOSE_ANSWER);
  return script;
}

// Only the ISF and invoice number are set. The open-invoice fields the caller leaves out fall to
// their defaults, which the OpenInvoice "Defaults" case shows as operator 1, Caisse, FV and TTC.
BillInput simple_bill() {
  BillInput bill;
  bill.isf = "ISF01";
  bill.invoice_number = "FAC-001";
  return bill;
}

// Group B takes 18.00 from STATUS_ANSWER, and the quantity is left unset, so the line has no
// multiplier: "X\tLOCBIE,B18.00%1000.00\t1000.00".
ProductInput simple_product() {
  ProductInput p;
  p.label = "X";
  p.tax = "B";
  p.price = 1000;
  return p;
}

// Worked example: the line total is 1500 * 2 + 300 * 1.18 = 3354. Only the specific tax total is
// raised by the group's 18% rate. The accented label and the comma in the description exercise the
// encoding.
ProductInput biere() {
  ProductInput p;
  p.label = "Bière";
  p.internal_code = "BR-1";
  p.tax = "B";
  p.price = 1500;
  p.quantity = 2;
  p.specific_tax_rate = "10";
  p.specific_tax_total = 300;
  p.specific_tax_desc = "Taxe, boissons";
  return p;
}

// Records each requested pause instead of sleeping, so retry tests run at once and can check the
// 300 ms waits between payment sends. The returned Sleeper captures `this`, so the Pauses must
// outlive the certification that uses it.
struct Pauses {
  std::vector<std::chrono::milliseconds> taken;
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d) { taken.push_back(d); };
  }
};

// Runs the whole certification against the script. When the caller passes no Pauses, the pauses go
// into a function-local static that lives across tests.
Result<CertificationResult> certify(Script& script, BillInput bill, Pauses* pauses = nullptr) {
  static Pauses ignored;
  Pauses& p = pauses ? *pauses : ignored;
  return certify_invoice(script.context(), &Script::exchange, std::move(bill), p.sleeper());
}

template <class Param>
std::string case_name(const ::testing::TestParamInfo<Param>& info) {
  // The case's own name becomes the test name, e.g. Products/ArticleLine.Plain.
  return info.param.name;
}

// ---------------------------------------------------------------------------
// Number forms and field joining

struct NumberCase {
  const char* name;
  double value;
  std::string two_decimals;
  std::string shortest;
  // Prints only the name, so a failing case is reported by name and not as a byte dump of the
  // struct.
  friend void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }
};

class NumberForms : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberForms, PrintsBothForms) {
  EXPECT_EQ(format_two_decimals(GetParam().value), GetParam().two_decimals);
  EXPECT_EQ(format_shortest(GetParam().value), GetParam().shortest);
}

// format_two_decimals rounds the binary value the double really holds. 2.675 is held just below
// the tie and gives 2.67, while the exact ties 0.125 and 0.375 go to the even neighbour, 0.12 and
// 0.38. format_shortest prints the fewest digits that read back as the same double. Neither form
// uses an exponent, however large or small the value.
INSTANTIATE_TEST_SUITE_P(
    Values, NumberForms,
    ::testing::Values(NumberCase{"Whole", 10, "10.00", "10"}, NumberCase{"Zero", 0, "0.00", "0"},
                      NumberCase{"OneDecimal", 1234.5, "1234.50", "1234.5"},
                      NumberCase{"HeldBelowTheTie", 2.675, "2.67", "2.675"},
                      NumberCase{"TieToEvenDown", 0.125, "0.12", "0.125"},
                      NumberCase{"TieToEvenUp", 0.375, "0.38", "0.375"},
                      NumberCase{"SumOfTenths", 0.1 + 0.2, "0.30", "0.30000000000000004"},
                      NumberCase{"Negative", -2.5, "-2.50", "-2.5"},
                      NumberCase{"NegativeTie", -0.125, "-0.12", "-0.125"},
                      NumberCase{"HugeWithoutExponent", 1e21, "1000000000000000000000.00",
                                 "1000000000000000000000"},
                      // Not exact as a float: the shortest digits, not the held value's.
                      NumberCase{"HugeInexact", 1e23, "99999999999999991611392.00",
                                 "100000000000000000000000"},
                      NumberCase{"NegativeSmall", -0.0625, "-0.06", "-0.0625"},
                      NumberCase{"TinyWithoutExponent", 1e-7, "0.00", "0.0000001"}),
    case_name<NumberCase>);

TEST(NumberForms, ExtremeValuesAreWrittenOutInFull) {
  // The largest double is written as its 17 significant digits and 292 zeros, 309 digits in all,
  // with no exponent.
  const std::string max = format_shortest(1.7976931348623157e308);
  EXPECT_EQ(max, "17976931348623157" + std::string(292, '0'));

  // The smallest subnormal is written with its single digit at the 324th decimal place.
  const std::string min = format_shortest(5e-324);
  EXPECT_EQ(min, "0." + std::string(323, '0') + "5");

  // 1e300 written in full has 301 integer digits, and ".00" brings it to 304 characters. Reading
  // it back must give the same double, so no digit is lost.
  const std::string big = format_two_decimals(1e300);
  ASSERT_EQ(big.size(), 304u);
  EXPECT_TRUE(big.ends_with(".00"));
  EXPECT_EQ(std::stod(big), 1e300);
}

// The C library's numeric locale must not reach the module's numbers: under a
// locale with a decimal comma the forms keep their point.
TEST(NumberForms, DecimalCommaLocaleChangesNothing) {
  // The name is copied because the string setlocale returns may be overwritten by the next
  // setlocale call.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  const char* comma_locale = nullptr;
  // Candidate names are tried in turn. The decimal_point check makes sure the chosen locale really
  // uses a comma, not merely that its name loaded.
  for (const char* name : {"fr_FR.UTF-8", "fr_FR.utf8", "de_DE.UTF-8", "de_DE.utf8", "fr_FR"}) {
    if (std::setlocale(LC_NUMERIC, name) && std::string(std::localeconv()->decimal_point) == ",") {
      comma_locale = name;
      break;
    }
  }
  if (!comma_locale) {
    // The saved locale is restored before skipping, so later tests do not run under a changed
    // locale.
    std::setlocale(LC_NUMERIC, saved.c_str());
    GTEST_SKIP() << "no locale with a decimal comma is installed";
  }
  // All three results are taken while the comma locale is active. The locale is restored before
  // any expectation runs, so a failed check cannot leave it in place.
  const std::string two = format_two_decimals(2.675);
  const std::string whole = format_two_decimals(1234.5);
  const std::string shortest = format_shortest(0.125);
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(two, "2.67") << comma_locale;
  EXPECT_EQ(whole, "1234.50") << comma_locale;
  EXPECT_EQ(shortest, "0.125") << comma_locale;
}

TEST(JoinFields, PutsOneCommaBetweenNeighbours) {
  using V = std::vector<std::string>;
  // No fields give an empty string and two empty fields give a lone comma, because a separator
  // goes only between neighbours.
  EXPECT_EQ(join_fields(V{}), "");
  EXPECT_EQ(join_fields(V{"a"}), "a");
  EXPECT_EQ(join_fields(V{"a", "b", "c"}), "a,b,c");
  EXPECT_EQ(join_fields(V{"", ""}), ",");
  // join_fields does no encoding. Free text is encoded before joining, as the "^x2c;" in the
  // command data shows.
  EXPECT_EQ(join_fields(V{"a,b", "&"}), "a,b,&") << "nothing is escaped";
}

// ---------------------------------------------------------------------------
// The whole sequence

TEST(CertifyInvoice, SendsTheWholeSequenceAndBuildsTheResult) {
  Script script = module_script();
  // The subtotal answer has two fields, and only the first, 3354.00, becomes the amount sent with
  // the close.
  script.answer(CMD_SUBTOTAL, "3354.00,3354.00");
  BillInput bill = simple_bill();
  bill.client_type = "1";
  bill.client_name = "Société Générale, SA";
  bill.invoice_number = "FAC-É1";
  bill.products = {biere()};
  bill.supplementary_info = {{"L1", "Merci & à bientôt"}};
  bill.payments = {{"ESP", 3354}};

  auto result = certify(script, bill);
  ASSERT_TRUE(result.has_value()) << result.error().text();

  // This order is the whole sequence: status, client, open, one article per product, extra lines,
  // subtotal, payments, close. In every free-text field accents are stripped, commas become
  // "^x2c;" and "&" becomes "^amp;".
  EXPECT_EQ(script.sent(), (std::vector<Sent>{
                               {CMD_STATUS, ""},
                               {CMD_CLIENT_INFO, "1,,Societe Generale^x2c; SA,,,,"},
                               {CMD_OPEN_INVOICE, "1,Caisse,IFU42,FV,TTC,ISF01,FAC-E1"},
                               {CMD_ADD_ARTICLE,
                                "Biere\nBR-1\tLOCBIE,B18.00%3354.00\t1500.00*2;T10,300,Taxe^x2c; "
                                "boissons"},
                               {CMD_EXTRA_LINE, "L1,Merci ^amp; a bientot"},
                               {CMD_SUBTOTAL, ""},
                               {CMD_PAYMENT, "ESP3354.00"},
                               {CMD_CLOSE_INVOICE, "3354.00"},
                           }));

  CertificationResult expected;
  // The QR code joins the fixed prefix with NIM, security code, IFU and date-time, in that order.
  // The QPA reference joins NIM and the total counter with a dash.
  expected.qr_code = "BFVORAL01;NIM01;SEC-123;IFU42;20240101120500";
  expected.security_code = "SEC-123";
  expected.nim = "NIM01";
  expected.ifu = "IFU42";
  expected.invoice_number = "DGI-0001";
  expected.datetime = "20240101120500";
  expected.bill_counter = "F12";
  expected.total_counter = "T99";
  expected.bill_type = "FV";
  expected.qpa_reference = "NIM01-T99";
  EXPECT_EQ(*result, expected);
}

TEST(CertifyInvoice, EmptyBillStillOpensTotalsAndCloses) {
  Script script = module_script();
  auto result = certify(script, simple_bill());
  ASSERT_TRUE(result.has_value());
  // With no products, extra lines or payments, only the five fixed commands are sent.
  EXPECT_EQ(script.commands(),
            (std::vector<std::uint8_t>{CMD_STATUS, CMD_CLIENT_INFO, CMD_OPEN_INVOICE, CMD_SUBTOTAL,
                                       CMD_CLOSE_INVOICE}));
  // A bill with no client type still sends the client command, with empty data.
  EXPECT_EQ(script.data_of(CMD_CLIENT_INFO), std::vector<std::string>{""});
}

// ---------------------------------------------------------------------------
// Article lines

struct ArticleCase {
  const char* name;
  ProductInput product;
  std::string line;
  std::string status = STATUS_ANSWER;
  friend void PrintTo(const ArticleCase& c, std::ostream* os) { *os << c.name; }
};

// Starts from simple_product, and the lambda may change the product or the status answer before
// the case is returned.
ArticleCase article(const char* name, std::string line, auto&& change) {
  ArticleCase c{name, simple_product(), std::move(line)};
  change(c);
  return c;
}

class ArticleLine : public ::testing::TestWithParam<ArticleCase> {};

TEST_P(ArticleLine, IsWrittenExactly) {
  Script script = module_script();
  // The status answer is replaced first because the rate written after each tax letter is read
  // from it.
  script.answer(CMD_STATUS, GetParam().status);
  BillInput bill = simple_bill();
  bill.products = {GetParam().product};
  ASSERT_TRUE(certify(script, bill).has_value());
  // Exactly one article line is expected per case, since the bill holds a single product.
  EXPECT_EQ(script.data_of(CMD_ADD_ARTICLE), std::vector<std::string>{GetParam().line});
}

// This is the gap between 1.0 and the next double, so 1 + EPSILON and 1 + 2 * EPSILON are the two
// doubles just above 1.
const double EPSILON = 2.220446049250313e-16;

// An article line reads: label, then a newline and the encoded internal code when one is given,
// then a tab, item type, comma and tax letter. The rate, "%" and line total come next, then a tab
// and the unit price, with "*quantity" unless the quantity is 1. An optional ";T" specific tax and
// an optional tab with the original price close the line. The letter is copied as given, and a
// letter that is lower case, doubled, past P or without a rate in the status gets 0.00.
INSTANTIATE_TEST_SUITE_P(
    Products, ArticleLine,
    ::testing::Values(
        ArticleCase{"WorkedExample", biere(),
                    "Biere\nBR-1\tLOCBIE,B18.00%3354.00\t1500.00*2;T10,300,Taxe^x2c; boissons"},
        article("Plain", "X\tLOCBIE,B18.00%1000.00\t1000.00", [](auto&) {}),
        article("LowerCaseLetter", "X\tLOCBIE,a0.00%1000.00\t1000.00",
                [](auto& c) { c.product.tax = "a"; }),
        article("TwoLetters", "X\tLOCBIE,AB0.00%1000.00\t1000.00",
                [](auto& c) { c.product.tax = "AB"; }),
        article("LetterBeyondP", "X\tLOCBIE,Z0.00%1000.00\t1000.00",
                [](auto& c) { c.product.tax = "Z"; }),
        article("LetterWithoutRateInStatus", "X\tLOCBIE,P0.00%1000.00\t1000.00",
                [](auto& c) { c.product.tax = "P"; }),
        // " 18.00" does not read as a number: rate 0, also for the specific tax.
        article("RateWithLeadingBlank", "X\tLOCBIE,B0.00%1100.00\t1000.00",
                [](auto& c) {
                  // With the blank the rate cannot be read, so both the group rate and the raise
                  // of the specific tax fall to 0. The total is 1000 + 100 = 1100.
                  c.status = status_with_tax_b(" 18.00");
                  c.product.specific_tax_total = 100;
                }),
        article("RateWithoutDecimals", "X\tLOCBIE,B18.00%1000.00\t1000.00",
                [](auto& c) { c.status = status_with_tax_b("18"); }),
        article("QuantityOne", "X\tLOCBIE,B18.00%1000.00\t1000.00",
                [](auto& c) { c.product.quantity = 1; }),
        article("QuantityHalf", "X\tLOCBIE,B18.00%500.00\t1000.00*0.5",
                [](auto& c) { c.product.quantity = 0.5; }),
        article("QuantityZero", "X\tLOCBIE,B18.00%0.00\t1000.00*0",
                [](auto& c) { c.product.quantity = 0; }),
        article("QuantityWithinTolerance", "X\tLOCBIE,B18.00%1000.00\t1000.00",
                [](auto& c) { c.product.quantity = 1 + EPSILON; }),
        article("QuantityBeyondTolerance", "X\tLOCBIE,B18.00%1000.00\t1000.00*1.0000000000000004",
                [](auto& c) { c.product.quantity = 1 + 2 * EPSILON; }),
        article("TiesInPriceAndTotal", "X\tLOCBIE,A0.00%0.38\t0.12*3",
                [](auto& c) {
                  // Group A is 0.00, so the total is just 0.125 * 3 = 0.375, an exact tie written
                  // 0.38. The unit price 0.125 is itself a tie and is written 0.12.
                  c.product.tax = "A";
                  c.product.price = 0.125;
                  c.product.quantity = 3;
                }),
        article("EmptyInternalCode", "X\n\tLOCBIE,B18.00%1000.00\t1000.00",
                [](auto& c) { c.product.internal_code = ""; }),
        article("EncodedNameAndCode", "Cafe ^lt;noir^gt;\nC^x2c;1\tLOCSER,C10.00%1000.00\t1000.00",
                [](auto& c) {
                  // The accent is stripped and "<" and ">" become "^lt;" and "^gt;". The comma in
                  // the internal code becomes "^x2c;".
                  c.product.label = "Café <noir>";
                  c.product.internal_code = "C,1";
                  // A given item type replaces the default LOCBIE, and group C takes its 10.00
                  // from the status answer.
                  c.product.itype = "LOCSER";
                  c.product.tax = "C";
                }),
        // The group's rate applies to the specific tax: 1000 + 100 * 1.18.
        article("SpecificTaxTotalWithoutRate", "X\tLOCBIE,B18.00%1118.00\t1000.00",
                [](auto& c) { c.product.specific_tax_total = 100; }),
        article("SpecificTaxRateWithoutTotal", "X\tLOCBIE,B18.00%1000.00\t1000.00;T5,0",
                [](auto& c) { c.product.specific_tax_rate = "5"; }),
        article("SpecificTaxWithEmptyDescription", "X\tLOCBIE,A0.00%1012.50\t1000.00;T5,12.5",
                [](auto& c) {
                  // With group A at 0.00, the specific total is added unraised: 1000 + 12.5 =
                  // 1012.50. Specific-tax numbers use the shortest form, and an empty description
                  // drops its field together with the comma before it.
                  c.product.tax = "A";
                  c.product.specific_tax_rate = "5";
                  c.product.specific_tax_total = 12.5;
                  c.product.specific_tax_desc = "";
                }),
        article("OriginalPriceWithoutExplanation", "X\tLOCBIE,B18.00%1000.00\t1000.00\t2000.00,",
                [](auto& c) { c.product.original_price = 2000; }),
        article("OriginalPriceWithExplanation",
                "X\tLOCBIE,B18.00%1000.00\t1000.00\t2000.00,Remise fidelite^x2c; -50%",
                [](auto& c) {
                  // An original price adds a tab, the price with two decimals and a comma, then
                  // the encoded explanation. The field stays empty, after the comma, when no
                  // explanation is given.
                  c.product.original_price = 2000;
                  c.product.price_change_explanation = "Remise fidélité, -50%";
                })),
    case_name<ArticleCase>);

TEST(CertifyInvoice, SendsOneArticleLinePerProductInOrder) {
  Script script = module_script();
  BillInput bill = simple_bill();
  ProductInput second = simple_product();
  second.label = "Y";
  bill.products = {simple_product(), second};
  ASSERT_TRUE(certify(script, bill).has_value());
  // Each product gets its own command, sent in the bill's order.
  EXPECT_EQ(script.data_of(CMD_ADD_ARTICLE),
            (std::vector<std::string>{"X\tLOCBIE,B18.00%1000.00\t1000.00",
                                      "Y\tLOCBIE,B18.00%1000.00\t1000.00"}));
}

// ---------------------------------------------------------------------------
// Client block and open invoice

struct BillCase {
  const char* name;
  BillInput bill;
  std::string data;
  friend void PrintTo(const BillCase& c, std::ostream* os) { *os << c.name; }
};

BillCase bill_case(const char* name, std::string data, auto&& change) {
  // Only the bill is changed by the lambda; the expected data is taken as given.
  BillCase c{name, simple_bill(), std::move(data)};
  change(c.bill);
  return c;
}

class ClientBlock : public ::testing::TestWithParam<BillCase> {};

TEST_P(ClientBlock, IsSentWithItsData) {
  Script script = module_script();
  // The default script is used, so the status gives IFU42 and every command is accepted.
  ASSERT_TRUE(certify(script, GetParam().bill).has_value());
  EXPECT_EQ(script.data_of(CMD_CLIENT_INFO), std::vector<std::string>{GetParam().data});
}

INSTANTIATE_TEST_SUITE_P(
    Bills, ClientBlock,
    ::testing::Values(bill_case("NoClientType", "", [](auto&) {}),
                      bill_case("ClientFieldsWithoutType", "",
                                [](auto& b) {
                                  // While the client type is unset the client data stays empty,
                                  // even though other client fields are filled.
                                  b.client_name = "Dupont";
                                  b.client_ifu = "123";
                                }),
                      bill_case("EmptyClientType", ",,,,,,", [](auto& b) { b.client_type = ""; }),
                      bill_case("AllFieldsEncoded",
                                "PM,00012345X,Societe d'OEuvres^x2c; SARL,Rue 5 ^amp; 6,+226 70,"
                                "a@b.c,BF-OUA-2024",
                                [](auto& b) {
                                  // The seven fields go in the order type, IFU, name, address,
                                  // phone, email, RCCM. In the name "Œ" becomes "OE" and the comma
                                  // is encoded, and "&" in the address becomes "^amp;".
                                  b.client_type = "PM";
                                  b.client_ifu = "00012345X";
                                  b.client_name = "Société d'Œuvres, SARL";
                                  b.client_address = "Rue 5 & 6";
                                  b.client_phone = "+226 70";
                                  b.client_email = "a@b.c";
                                  b.client_rccm = "BF-OUA-2024";
                                })),
    case_name<BillCase>);

class OpenInvoice : public ::testing::TestWithParam<BillCase> {};

TEST_P(OpenInvoice, IsSentWithItsFields) {
  Script script = module_script();
  ASSERT_TRUE(certify(script, GetParam().bill).has_value());
  EXPECT_EQ(script.data_of(CMD_OPEN_INVOICE), std::vector<std::string>{GetParam().data});
}

INSTANTIATE_TEST_SUITE_P(
    Bills, OpenInvoice,
    ::testing::Values(
        bill_case("Defaults", "1,Caisse,IFU42,FV,TTC,ISF01,FAC-001", [](auto&) {}),
        bill_case("GivenFieldsEncodedWhereFree",
                  "7,Elodie^x2c; caisse 2,IFU42,FA,HT,ISF^x2c;1,Fac-1",
                  [](auto& b) {
                    // The operator id, price mode and receipt nature pass as given. The operator
                    // name, ISF and invoice number are encoded, so É becomes E, à becomes a, and a
                    // comma becomes "^x2c;".
                    b.operator_id = "7";
                    b.operator_name = "Élodie, caisse 2";
                    b.price_mode = "FA";
                    b.receipt_nature = "HT";
                    b.isf = "ISF,1";
                    b.invoice_number = "Fàc-1";
                  }),
        bill_case("Psvb", "1,Caisse,IFU42,FV,TTC,ISF01,FAC-001,PSVB-A",
                  [](auto& b) { b.psvb = "PSVB-A"; }),
        bill_case("EmptyPsvb", "1,Caisse,IFU42,FV,TTC,ISF01,FAC-001", [](auto& b) { b.psvb = ""; }),
        bill_case("ReferenceForm",
                  "1,Caisse,IFU42,FA,ORIG-9,Erreur de prix^x2c; client,TTC,ISF01,FAC-001",
                  [](auto& b) {
                    // With vt, rt and rn all set, the reference form puts vt where the price mode
                    // stood and inserts rt and the encoded reason after it. psvb is not sent in
                    // this form.
                    b.vt = "FA";
                    b.rt = "ORIG-9";
                    b.rn = "Erreur de prix, client";
                    b.price_mode = "FV";
                    b.psvb = "P1";
                  }),
        bill_case("ReferenceFormRRR", "1,Caisse,IFU42,FA,RRR,RRR,HT,ISF01,FAC-001",
                  [](auto& b) {
                    // When rt is RRR, the reason field also carries RRR, whatever rn holds.
                    b.vt = "FA";
                    b.rt = "RRR";
                    b.rn = "motif é";
                    b.receipt_nature = "HT";
                  }),
        bill_case("ReferenceWithoutReason", "1,Caisse,IFU42,FV,TTC,ISF01,FAC-001,P1",
                  [](auto& b) {
                    // Without rn the ordinary form is used: the price mode keeps its FV default,
                    // vt and rt are not sent, and psvb is appended.
                    b.vt = "FA";
                    b.rt = "RRR";
                    b.psvb = "P1";
                  })),
    case_name<BillCase>);

// ---------------------------------------------------------------------------
// Supplementary lines

TEST(CertifyInvoice, SendsSupplementaryLinesAndIgnoresTheirAnswers) {
  Script script = module_script();
  // The answer looks like a refusal yet does not stop the bill, because extra-line answers are not
  // checked.
  script.answer(CMD_EXTRA_LINE, "E:ligne refusée");
  BillInput bill = simple_bill();
  // A missing text sends the key alone, and an empty text also sends the key with no trailing
  // comma.
  bill.supplementary_info = {{"L1", std::nullopt}, {"L2", ""}, {"L3", "Merci, à bientôt"}};
  ASSERT_TRUE(certify(script, bill).has_value());
  EXPECT_EQ(script.data_of(CMD_EXTRA_LINE),
            (std::vector<std::string>{"L1", "L2", "L3,Merci^x2c; a bientot"}));
}

// ---------------------------------------------------------------------------
// Subtotal

struct SubtotalCase {
  const char* name;
  std::string answer;
  std::string closed;
  friend void PrintTo(const SubtotalCase& c, std::ostream* os) { *os << c.name; }
};

class Subtotal : public ::testing::TestWithParam<SubtotalCase> {};

TEST_P(Subtotal, IsTheAmountClosed) {
  Script script = module_script();
  script.answer(CMD_SUBTOTAL, GetParam().answer);
  BillInput bill = simple_bill();
  // A payment of 5000 unlike the 1500.50 closed: the close amount comes from the subtotal answer
  // alone.
  bill.payments = {{"ESP", 5000}};
  ASSERT_TRUE(certify(script, bill).has_value());
  EXPECT_EQ(script.data_of(CMD_CLOSE_INVOICE), std::vector<std::string>{GetParam().closed});
  EXPECT_EQ(script.data_of(CMD_PAYMENT), std::vector<std::string>{"ESP5000.00"})
      << "the bill's payments do not change the amount closed";
}

// The first comma field of the answer is read as a number and written with two decimals.
// Surrounding blanks, an exponent and a sign are accepted, and the tie 0.125 becomes 0.12.
INSTANTIATE_TEST_SUITE_P(Answers, Subtotal,
                         ::testing::Values(SubtotalCase{"Plain", "1500.5", "1500.50"},
                                           SubtotalCase{"FirstOfSeveral", " 12.5 ,99,x", "12.50"},
                                           SubtotalCase{"Exponent", "1e3", "1000.00"},
                                           SubtotalCase{"PlusSign", "+7", "7.00"},
                                           SubtotalCase{"Negative", "-3.5", "-3.50"},
                                           SubtotalCase{"Tie", "0.125", "0.12"}),
                         case_name<SubtotalCase>);

// ---------------------------------------------------------------------------
// Payments

struct PaymentCase {
  const char* name;
  // These answers are queued before the default "R" that ends the retries.
  std::vector<std::string> answers;  // then "R"
  std::size_t sends;
  bool gives_up;
  friend void PrintTo(const PaymentCase& c, std::ostream* os) { *os << c.name; }
};

class Payment : public ::testing::TestWithParam<PaymentCase> {};

TEST_P(Payment, IsSentAgainUntilTheAnswerBeginsWithR) {
  Script script = module_script();
  // Each queued answer serves one send, and once the queue is empty the default "R" accepts.
  for (const auto& a : GetParam().answers) script.then(CMD_PAYMENT, {a});
  BillInput bill = simple_bill();
  bill.payments = {{"ESP", 5000}};
  Pauses pauses;
  auto result = certify(script, bill, &pauses);

  const auto sent = script.data_of(CMD_PAYMENT);
  // Every send carries the same data, so a re-send never changes the payment.
  EXPECT_EQ(sent, std::vector<std::string>(GetParam().sends, "ESP5000.00"));
  // A 300 ms pause comes between sends and none after the last, so n sends give n - 1 pauses.
  EXPECT_EQ(pauses.taken, std::vector<std::chrono::milliseconds>(GetParam().sends - 1, 300ms));
  if (GetParam().gives_up) {
    ASSERT_FALSE(result.has_value());
    // After the tenth send without an R the sequence ends with this module error, and the close is
    // never sent.
    EXPECT_EQ(result.error(), DriverError::module("QPA non prêt à accepter le paiement après "
                                                  "plusieurs tentatives"));
    EXPECT_EQ(script.sent().back().command, CMD_PAYMENT) << "nothing is sent after the give-up";
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(script.sent().back().command, CMD_CLOSE_INVOICE);
  }
}

std::vector<std::string> times(std::size_t n, const std::string& s) {
  return std::vector<std::string>(n, s);
}

// Only an answer whose first character is an upper-case R accepts. "r0", an empty answer, a
// refusal or " R" each cost one re-send, and ten sends is the limit.
INSTANTIATE_TEST_SUITE_P(
    Answers, Payment,
    ::testing::Values(PaymentCase{"R", {"R"}, 1, false}, PaymentCase{"R0", {"R0"}, 1, false},
                      PaymentCase{"LowerCase", {"r0"}, 2, false},
                      PaymentCase{"Empty", {""}, 2, false},
                      PaymentCase{"Refusal", {"E:pas prêt"}, 2, false},
                      PaymentCase{"LeadingBlank", {" R"}, 2, false},
                      PaymentCase{"NinePausesThenAccepted", times(9, "E:busy"), 10, false},
                      PaymentCase{"TenRefusals", times(10, "r"), 10, true}),
    case_name<PaymentCase>);

TEST(Payments, EachPaymentHasItsOwnAttempts) {
  Script script = module_script();
  // The first payment gets "x" then "R", so two sends. The nine "busy" answers then meet the
  // second payment, whose count starts again at one, so it accepts on its tenth send through the
  // default "R".
  script.then(CMD_PAYMENT, {"x", "R"});
  for (int i = 0; i < 9; ++i) script.then(CMD_PAYMENT, {"busy"});
  BillInput bill = simple_bill();
  bill.payments = {{"ESP", 1000}, {"MOMO", 0.125}};
  Pauses pauses;
  ASSERT_TRUE(certify(script, bill, &pauses).has_value());
  auto expected = times(2, "ESP1000.00");
  for (int i = 0; i < 10; ++i) expected.push_back("MOMO0.12");
  EXPECT_EQ(script.data_of(CMD_PAYMENT), expected);
  // One pause falls between the two sends of the first payment, and nine between the ten sends of
  // the second.
  EXPECT_EQ(pauses.taken.size(), 1u + 9u);
}

// ---------------------------------------------------------------------------
// Close

struct CloseCase {
  const char* name;
  std::string answer;
  CertificationResult result;
  friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
};

class CloseInvoice : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseInvoice, MapsTheAnswerElements) {
  // A script with only a close answer shows that close_invoice can run alone and sends no other
  // command.
  Script script;
  script.answer(CMD_CLOSE_INVOICE, GetParam().answer);
  // The amount 1234.5 is sent as "1234.50".
  auto result = close_invoice(script.context(), &Script::exchange, 1234.5);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, GetParam().result);
  EXPECT_EQ(script.sent(), (std::vector<Sent>{{CMD_CLOSE_INVOICE, "1234.50"}}));
}

// Missing elements become empty strings, elements past the eighth are ignored and blanks are kept.
// The reference is still built, so an answer without a NIM yields "-b" or just "-".
INSTANTIATE_TEST_SUITE_P(
    Answers, CloseInvoice,
    ::testing::Values(
        CloseCase{"EightElements",
                  "a,b,c,d,e,f,g,h",
                  {"BFVORAL01;e;g;f;d", "g", "e", "f", "h", "d", "a", "b", "c", "e-b"}},
        CloseCase{"ExtraElementsIgnored",
                  "a,b,c,d,e,f,g,h,i,j",
                  {"BFVORAL01;e;g;f;d", "g", "e", "f", "h", "d", "a", "b", "c", "e-b"}},
        CloseCase{"BlanksKept",
                  " a , b ,c,d,e,f,g,",
                  {"BFVORAL01;e;g;f;d", "g", "e", "f", "", "d", " a ", " b ", "c", "e- b "}},
        CloseCase{"TwoElements", "a,b", {"BFVORAL01;;;;", "", "", "", "", "", "a", "b", "", "-b"}},
        CloseCase{"Empty", "", {"BFVORAL01;;;;", "", "", "", "", "", "", "", "", "-"}}),
    case_name<CloseCase>);

TEST(CertifyInvoice, FallsBackToTheBillsOwnInvoiceNumber) {
  // An eighth element that is empty or missing, and an answer of one element, all make the result
  // take the bill's own invoice number. That number comes back as given, accents and comma
  // included, not encoded.
  for (const char* answer : {"a,b,c,d,e,f,g,", "a,b,c,d,e,f,g", "a"}) {
    Script script = module_script();
    script.answer(CMD_CLOSE_INVOICE, answer);
    BillInput bill = simple_bill();
    bill.invoice_number = "Fâcture, n°É1";
    auto result = certify(script, bill);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->invoice_number, "Fâcture, n°É1") << answer;
  }
}

// ---------------------------------------------------------------------------
// Stops: refusals, unreadable subtotal, status and exchange errors

struct StopCase {
  const char* name;
  std::uint8_t command;  // the command whose answer stops the sequence
  std::string answer;
  std::string text;  // the Module error's own text
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class Refusal : public ::testing::TestWithParam<StopCase> {};

// The bill reaches every command: a client type, two products, one extra line and two payments.
BillInput full_bill() {
  BillInput bill = simple_bill();
  bill.client_type = "PP";
  bill.products = {simple_product(), biere()};
  bill.supplementary_info = {{"L1", "x"}};
  bill.payments = {{"ESP", 1000}, {"MOMO", 2000}};
  return bill;
}

TEST_P(Refusal, EndsTheSequenceAtThatCommand) {
  Script script = module_script();
  // Only the first answer to that one command is replaced; every other command keeps its accepting
  // default.
  script.then(GetParam().command, {GetParam().answer});
  auto result = certify(script, full_bill());
  ASSERT_FALSE(result.has_value());
  // The error text is the command's own prefix, " : ", and the remainder after "E:" exactly as
  // received.
  EXPECT_EQ(result.error(), DriverError::module(GetParam().text));
  EXPECT_EQ(script.sent().back().command, GetParam().command);
  // A single send of the command also shows, for articles, that the second product was never sent.
  EXPECT_EQ(script.data_of(GetParam().command).size(), 1u) << "nothing is sent after it";
}

// A refusal is an answer that starts with "E:", and its remainder is kept untrimmed, even when
// empty. The subtotal also stops on any answer whose first field is not a number, and then quotes
// the whole answer.
INSTANTIATE_TEST_SUITE_P(
    Answers, Refusal,
    ::testing::Values(
        StopCase{"ClientBlock", CMD_CLIENT_INFO, "E:IFU client invalide",
                 "Erreur informations client : IFU client invalide"},
        StopCase{"OpenInvoiceUntrimmed", CMD_OPEN_INVOICE, "E: déjà ouverte ",
                 "Ouverture facture refusée :  déjà ouverte "},
        StopCase{"FirstArticle", CMD_ADD_ARTICLE, "E:taxe inconnue",
                 "Ajout article refusé : taxe inconnue"},
        StopCase{"CloseWithEmptyText", CMD_CLOSE_INVOICE, "E:", "Clôture facture refusée : "},
        StopCase{"SubtotalRefused", CMD_SUBTOTAL, "E:plus de papier",
                 "Sous-total refusé : plus de papier"},
        StopCase{"SubtotalNotANumber", CMD_SUBTOTAL, "abc", "Sous-total illisible : abc"},
        StopCase{"SubtotalEmpty", CMD_SUBTOTAL, "", "Sous-total illisible : "},
        StopCase{"SubtotalEmptyBeforeComma", CMD_SUBTOTAL, " ,12", "Sous-total illisible :  ,12"},
        StopCase{"SubtotalLoneE", CMD_SUBTOTAL, "E", "Sous-total illisible : E"}),
    case_name<StopCase>);

TEST(CertifyInvoice, AnswersThatOnlyLookLikeRefusalsPass) {
  Script script = module_script();
  // Only "E:" at the very start marks a refusal. A lone E, a lower-case e or a leading blank lets
  // these commands pass.
  script.answer(CMD_CLIENT_INFO, "E")
      .answer(CMD_OPEN_INVOICE, "e:x")
      .answer(CMD_ADD_ARTICLE, " E:x");
  ASSERT_TRUE(certify(script, full_bill()).has_value());
}

TEST(CertifyInvoice, StatusFailureSendsNothingElse) {
  Script script = module_script();
  // fail_at(0) makes the very first exchange, the status query, return this error. The failed call
  // still counts in sent().
  script.fail_at(0, DriverError::device_not_connected("/dev/ttyACM0"));
  auto result = certify(script, full_bill());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), DriverError::device_not_connected("/dev/ttyACM0"));
  // A failed status query stops everything, so the one recorded call is the failed status query
  // itself.
  EXPECT_EQ(script.sent().size(), 1u);
}

class ExchangeError : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ExchangeError, EndsTheSequenceAtOnce) {
  // Calls: status, client, open, two articles, extra line, subtotal, payment
  // (re-sent once), payment, close.
  Script script = module_script();
  // One "busy" forces a re-send of the first payment, which makes eleven calls in all, numbered 0
  // to 10 for the range below.
  script.then(CMD_PAYMENT, {"busy"});
  script.fail_at(GetParam(), DriverError::nak());
  auto result = certify(script, full_bill());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), DriverError::nak());
  // The failing call is itself recorded, and nothing follows it.
  EXPECT_EQ(script.sent().size(), GetParam() + 1);
}

// Range(0, 11) makes each of the eleven calls, from status to close, fail once.
INSTANTIATE_TEST_SUITE_P(Calls, ExchangeError, ::testing::Range<std::size_t>(0, 11),
                         [](const auto& info) { return "Call" + std::to_string(info.param); });

// ---------------------------------------------------------------------------
// The pause itself

std::atomic<bool> signal_seen{false};
void on_signal(int) {
  // The handler only stores to an atomic flag, so the test can later check that the signal
  // arrived.
  signal_seen = true;
}

TEST(SleepMonotonic, AnInterruptedPauseLastsItsWholeDuration) {
  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: the wait sees EINTR
  sigemptyset(&action.sa_mask);
  // The previous action is kept so it can be restored at the end.
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

  // pthread_kill targets this thread, so the signal interrupts the thread that is sleeping.
  const pthread_t sleeper = pthread_self();
  const auto start = std::chrono::steady_clock::now();
  std::thread interrupter([&] {
    // The 20 ms head start lets sleep_monotonic begin its wait before the signal arrives.
    std::this_thread::sleep_for(20ms);
    pthread_kill(sleeper, SIGUSR2);
  });
  sleep_monotonic(150ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  interrupter.join();
  // The earlier handler is put back so later tests see SIGUSR2 as before.
  sigaction(SIGUSR2, &previous, nullptr);

  EXPECT_TRUE(signal_seen);
  // The elapsed time, measured on the steady clock, must cover the full 150 ms despite the
  // interruption at about 20 ms.
  EXPECT_GE(elapsed, 150ms);
}

}  // namespace
}  // namespace e_tarvo_driver::driver
