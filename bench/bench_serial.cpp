// Throughput of the serial link: whole exchanges over a pseudo-terminal with a
// module that answers at once, and frame building and parsing on their own.
#include <benchmark/benchmark.h>

#include "driver/serial.hpp"
#include "driver/serial_port.hpp"
#include "fake_module.hpp"

namespace {

namespace serial = e_tarvo_driver::driver::serial;
using e_tarvo_test::FakeModule;

// A status answer of the usual shape: identifiers, date, counters, sixteen
// tax rates and four levies, 31 fields in all.
const std::string STATUS_ANSWER =
    "QPA0012345,3201234567890,2024-05-01 10:15:00,000123,000120,000003,0,0,0,0,0,"
    "0.00,18.00,0.00,18.00,10.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,"
    "0.00,0.00,0.00,0.00";
// One article line of about 100 bytes.
const std::string ARTICLE_LINE =
    "PRD-000123,Riz parfume long grain sac 25 kg qualite superieure,B,17500.00,2,,,,"
    "35000.00,Prix promo";
const std::string ARTICLE_ANSWER = "OK";

std::string answer_for(std::uint8_t cmd, std::string_view) {
  return cmd == 0xC1 ? STATUS_ANSWER : ARTICLE_ANSWER;
}

void exchange_loop(benchmark::State& state, std::uint8_t cmd, const std::string& data) {
  FakeModule module(answer_for);
  auto port = module.port();
  serial::reset_seq();
  for (auto _ : state) {
    auto r = serial::exchange_frame(port, cmd, data);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ExchangeStatus(benchmark::State& state) {
  exchange_loop(state, 0xC1, "");
}
BENCHMARK(BM_ExchangeStatus)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ExchangeArticleLine(benchmark::State& state) {
  exchange_loop(state, 0x31, ARTICLE_LINE);
}
BENCHMARK(BM_ExchangeArticleLine)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BuildRequestFrame(benchmark::State& state) {
  const std::string& data = state.range(0) ? ARTICLE_LINE : std::string();
  for (auto _ : state) benchmark::DoNotOptimize(serial::build_request_frame(0x20, 0x31, data));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildRequestFrame)->Arg(0)->Arg(1)->ArgName("article");

void BM_ParseAnswerFrame(benchmark::State& state) {
  const auto frame = e_tarvo_test::build_answer_frame(
      {.data = state.range(0) ? STATUS_ANSWER : ARTICLE_ANSWER, .seq = 0x20, .cmd = 0xC1});
  for (auto _ : state) benchmark::DoNotOptimize(serial::parse_answer_frame(frame));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAnswerFrame)->Arg(0)->Arg(1)->ArgName("status");

// A large answer whose DATA is full of BRK ... AMB stretches with a wrong
// checksum after each: every one is a candidate the parser must pass over
// before the real end. Time should grow with the size, not with its square.
void BM_ParseLargeAnswer(benchmark::State& state) {
  const std::string decoy(
      "\x04"
      "ABCDEF"
      "\x05"
      "0000",
      12);
  std::string data;
  while (data.size() + decoy.size() <= static_cast<std::size_t>(state.range(0))) data += decoy;
  const auto frame = e_tarvo_test::build_answer_frame({.data = data, .seq = 0x20, .cmd = 0xC1});
  for (auto _ : state) {
    auto reply = serial::parse_answer_frame(frame);
    if (!reply) {
      state.SkipWithError(reply.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(reply->data);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_ParseLargeAnswer)
    ->RangeMultiplier(8)
    ->Range(4 << 10, 256 << 10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
