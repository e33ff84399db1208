// Cost of the certification sequence itself: a 10-article bill certified
// against a module that answers every command at once with a canned text.
#include <benchmark/benchmark.h>

#include <string>

#include "driver/commands/invoice.hpp"
#include "driver/queries.hpp"

namespace {

using namespace e_tarvo_driver;
using namespace e_tarvo_driver::driver;

// The status reply text, fixed for every iteration so each certification starts from the same
// module state.
const std::string STATUS =
    "XX01000001-1,00012345X,20240101120000,7,3,1,x,x,x,x,x,0.00,18.00,10.00,,,,,,,,,,,,,,A,B,C,D";
const std::string SUBTOTAL = "45230.00";
const std::string ACCEPTED = "R";
const std::string CLOSE = "F12,T99,FV,20240101120500,NIM01,00012345X,SEC-123,DGI-0001";
// Reply data for any command the switch below does not match.
const std::string NOTHING;

// Answers every command at once, with no I/O and never with an error. It ignores the context
// pointer and the request data, echoes the command code and picks the reply text by command, so
// the benchmark times only the certification sequence.
Result<DeviceReply> instant_module(void*, std::uint8_t command, std::string_view) {
  DeviceReply reply;
  reply.cmd = command;
  switch (command) {
    case CMD_STATUS:
      reply.data = STATUS;
      break;
    case CMD_SUBTOTAL:
      reply.data = SUBTOTAL;
      break;
    case CMD_PAYMENT:
      reply.data = ACCEPTED;
      break;
    case CMD_CLOSE_INVOICE:
      reply.data = CLOSE;
      break;
    default:
      reply.data = NOTHING;
      break;
  }
  return reply;
}

BillInput ten_article_bill() {
  BillInput bill;
  bill.client_type = "PM";
  bill.client_ifu = "00098765Y";
  bill.client_name = "Société Générale d'Équipement, SARL";
  bill.client_address = "Avenue Kwamé N'Krumah, Ouagadougou";
  bill.isf = "ISF01";
  bill.invoice_number = "FAC-2024-0001";
  for (int i = 0; i < 10; ++i) {
    ProductInput p;
    const std::string number = std::to_string(i);
    p.label = std::string("Bière pression n°").append(number);
    p.internal_code = std::string("BR-").append(number);
    // One-letter tax group: 'C' for even articles and 'B' for odd ones. For example, i = 3 gives
    // 'B', a price of 1500 + 76.5 = 1576.5 and a quantity of 1 + 0 = 1.
    p.tax.assign(1, i % 2 ? 'B' : 'C');
    p.price = 1500 + 25.5 * i;
    p.quantity = 1 + i % 3;
    // Every fourth article (0, 4 and 8, so three of the ten) carries a specific tax.
    if (i % 4 == 0) {
      p.specific_tax_rate = "10";
      p.specific_tax_total = 150;
      p.specific_tax_desc = "Taxe, boissons";
    }
    bill.products.push_back(std::move(p));
  }
  bill.supplementary_info = {{"L1", "Merci de votre visite"}};
  bill.payments = {{"ESP", 40000}, {"MOMO", 5230}};
  return bill;
}

void BM_CertifyTenArticleBill(benchmark::State& state) {
  // Built once, outside the timed loop.
  const BillInput bill = ten_article_bill();
  // Any pause the sequence asks for returns at once, so waits never count in the timing.
  const Sleeper no_pause = [](std::chrono::milliseconds) {};
  for (auto _ : state) {
    auto result = certify_invoice(nullptr, &instant_module, bill, no_pause);
    // A failed certification marks the run as errored.
    if (!result) state.SkipWithError(result.error().text().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  // kIsRate divides the iteration count by the elapsed time, giving certifications per second.
  state.counters["certifications_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CertifyTenArticleBill);

}  // namespace

BENCHMARK_MAIN();
