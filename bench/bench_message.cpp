// Throughput of the cloud message path without the module: reading a typical
// "BILL" text (10 products) and writing its "BILL_RESULT" reply.
#include <benchmark/benchmark.h>

#include <string>

#include "ws_client/message.hpp"

namespace {

using namespace e_tarvo_driver;

// Ten products joined by commas, with no comma before the first one. For example, i = 2 gives the
// code "ART-1002", a price of 1270.5 and a quantity of 3.
std::string typical_bill_text() {
  std::string products;
  for (int i = 0; i < 10; ++i) {
    products += (i ? "," : "");
    products += R"({"label":"Article n°)" + std::to_string(i) +
                R"( — boîte","internal_code":"ART-)" + std::to_string(1000 + i) +
                R"(","tax":"B","price":)" + std::to_string(1250 + i * 10) + R"(.5,"quantity":)" +
                std::to_string(i + 1) + R"(,"itype":"LOCBIE"})";
  }
  // Adjacent raw literals concatenate into one envelope holding type, invoiceId and payload; the
  // products array is spliced in with +.
  return R"({"type":"BILL","invoiceId":"7f3c2a9e-1b4d-4c8e-9a21-5d6f7e8a9b0c","payload":{)"
         R"("operator_id":"OP-12","operator_name":"Awa Traoré","client_type":"CC",)"
         R"("client_ifu":"00012345A","client_name":"Société Générale de Commerce",)"
         R"("client_address":"Avenue Kwame Nkrumah, Ouagadougou","client_phone":"+22670000000",)"
         R"("isf":"ISF-0001","invoice_number":"FV-2024-000123","price_mode":"TTC","vt":"FV",)"
         R"("products":[)" +
         products +
         R"(],"payments":[{"mode":"ESPECES","amount":20000},{"mode":"MOBILEMONEY","amount":5125}],)"
         R"("supplementary_info":[{"lid":"L1","content":"Merci de votre visite"}]}})";
}

// Values are given by position, so their order must follow the member order of
// CertificationResult.
driver::CertificationResult typical_result() {
  return {"F;QPA0001;ISF-0001;20240102030405;ABCDEFGHIJKLMNOPQRSTUVWXYZ",
          "ABCD-EFGH-IJKL-MNOP-QRST-UVWX",
          "QPA0001",
          "00012345A",
          "FV-2024-000123",
          "02/01/2024 03:04:05",
          "123",
          "4567",
          "FV",
          "REF-0001"};
}

void BM_ParseIncomingBill(benchmark::State& state) {
  // Built once, so only parse_incoming is timed.
  const std::string text = typical_bill_text();
  for (auto _ : state) {
    auto msg = ws_client::parse_incoming(text);
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations());
  // The byte count lets the library report parsing throughput in bytes per second.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseIncomingBill);

void BM_BillResultJson(benchmark::State& state) {
  // The result is converted once, before the loop, into a successful Result, so only the JSON
  // writing is timed.
  const Result<driver::CertificationResult> result = typical_result();
  for (auto _ : state) {
    // The same invoice id as in typical_bill_text, so the reply matches the message that
    // BM_ParseAndReply reads.
    auto reply = ws_client::bill_result_json("7f3c2a9e-1b4d-4c8e-9a21-5d6f7e8a9b0c", result);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BillResultJson);

// The full cloud round without the module: read the BILL text, then answer it using the id taken
// from the parsed message.
void BM_ParseAndReply(benchmark::State& state) {
  const std::string text = typical_bill_text();
  const Result<driver::CertificationResult> result = typical_result();
  for (auto _ : state) {
    auto msg = ws_client::parse_incoming(text);
    // Dereferencing assumes the parse succeeded, and std::get assumes the message is a Certify;
    // any other alternative would throw std::bad_variant_access.
    const auto& bill = std::get<ws_client::Certify>(*msg);
    // The id comes from the parsed message rather than a literal, so this benchmark also covers
    // the access to the parse result.
    auto reply = ws_client::bill_result_json(bill.invoice_id, result);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndReply);

}  // namespace

BENCHMARK_MAIN();
