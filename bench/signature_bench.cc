// Micro-benchmarks of sender signatures on the 25 KB push event: a Stripe
// signature verified through its rule beside the bare HMAC-SHA256 of the
// same body, the floor any verification pays. Run with `make bench-micro`
// or ./kestrum_bench --benchmark_filter=Signature.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "hook/hooks_file.h"
#include "hook/signature.h"
#include "request/request.h"

namespace kestrum {
namespace {

constexpr char kSecret[] = "whsec_bench_4b1d";

void BM_SignatureBareHmacSHA256(benchmark::State& state) {
  const std::string body = bench::ReadData("push_event.json");
  for (auto _ : state) {
    auto mac = hook::Hmac::New(hook::Digest::kSHA256, kSecret);
    if (!mac.ok() || !mac->Update(body).ok()) state.SkipWithError("no HMAC");
    auto sum = mac->Final();
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_SignatureBareHmacSHA256);

void BM_SignatureStripeRule(benchmark::State& state) {
  std::vector<hook::Hook> hooks;
  base::Error err = hook::ParseHooks(
      std::string(R"([{"id": "stripe", "trigger-rule": {"match": {
        "type": "signature", "scheme": "stripe", "secret": ")") +
          kSecret + R"("}}}])",
      hooks);
  if (!err.ok() || hooks.empty() || !hooks[0].TriggerRule) {
    state.SkipWithError("hooks file did not load");
    return;
  }
  request::Request req;
  req.Body = bench::ReadData("push_event.json");
  const std::string t = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  req.ParseHeaders(
      {{"Stripe-Signature",
        {"t=" + t + ",v1=" + bench::HmacSHA256Hex(kSecret, t + "." + req.Body)}}});
  bench::EvaluateRuleLoop(state, *hooks[0].TriggerRule, req);
}
BENCHMARK(BM_SignatureStripeRule);

}  // namespace
}  // namespace kestrum
