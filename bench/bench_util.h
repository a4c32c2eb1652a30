// What the micro-benchmarks share: the sample bodies under bench/data,
// signing a body as a sender does, and the loop that times one trigger rule.
#ifndef KESTRUM_BENCH_BENCH_UTIL_H_
#define KESTRUM_BENCH_BENCH_UTIL_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "base/hex.h"
#include "hook/rules.h"
#include "hook/signature.h"
#include "request/request.h"

namespace kestrum::bench {

// The whole of bench/data/<name>.
inline std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(KESTRUM_SOURCE_DIR) + "/bench/data/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The HMAC-SHA256 of `data` under `key` in lower-case hex; empty on failure.
inline std::string HmacSHA256Hex(const std::string& key,
                                 const std::string& data) {
  auto mac = hook::Hmac::New(hook::Digest::kSHA256, key);
  if (!mac.ok() || !mac->Update(data).ok()) return "";
  auto sum = mac->Final();
  return sum.ok() ? base::HexEncode(*sum) : "";
}

// Evaluates `rule` over `req` once per iteration; the benchmark fails when
// the rule does not hold, since a refusal would take a shorter path.
inline void EvaluateRuleLoop(benchmark::State& state, const hook::Rules& rule,
                             const request::Request& req) {
  for (auto _ : state) {
    auto [holds, rule_err] = hook::Evaluate(rule, req);
    if (!holds) state.SkipWithError("rule did not hold");
    benchmark::DoNotOptimize(rule_err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(req.Body.size()));
}

}  // namespace kestrum::bench

#endif  // KESTRUM_BENCH_BENCH_UTIL_H_
