// Micro-benchmarks of sender signatures on the 25 KB push event: a Stripe
// signature verified through its rule beside the bare HMAC-SHA256 of the
// same body, the floor any verification pays. Run with `make bench-micro`
// or ./kestrum_bench --benchmark_filter=Signature.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "hook/hooks_file.h"
#include "hook/rules.h"
#include "hook/signature.h"
#include "request/request.h"

namespace kestrum {
namespace {

constexpr char kSecret[] = "whsec_bench_4b1d";

std::string PushBody() {
  std::ifstream in(std::string(KESTRUM_SOURCE_DIR) +
                       "/bench/data/push_event.json",
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string HmacHex(const std::string& key, const std::string& data) {
  auto mac = hook::Hmac::New(hook::Digest::kSHA256, key);
  if (!mac.ok() || !mac->Update(data).ok()) return "";
  auto sum = mac->Final();
  return sum.ok() ? base::HexEncode(*sum) : "";
}

void BM_SignatureBareHmacSHA256(benchmark::State& state) {
  const std::string body = PushBody();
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
  req.Body = PushBody();
  const std::string t = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  req.ParseHeaders(
      {{"Stripe-Signature",
        {"t=" + t + ",v1=" + HmacHex(kSecret, t + "." + req.Body)}}});
  for (auto _ : state) {
    auto [holds, rule_err] = hook::Evaluate(*hooks[0].TriggerRule, req);
    if (!holds) state.SkipWithError("rule did not hold");
    benchmark::DoNotOptimize(rule_err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(req.Body.size()));
}
BENCHMARK(BM_SignatureStripeRule);

}  // namespace
}  // namespace kestrum
