// The JSON decoder's strictest anchor: RapidJSON's SAX reader over the push
// body with its SSE2 white-space and string scanning turned on and a
// handler that does nothing. RapidJSON lives in a namespace of its own here,
// so that this build of it cannot mix with the plain one the server uses.
#define RAPIDJSON_NAMESPACE rapidjson_sse2
#define RAPIDJSON_SSE2
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kestrum {
namespace {

void BM_RapidJSONSAXSSE2Anchor(benchmark::State& state) {
  std::ifstream in(
      std::string(KESTRUM_SOURCE_DIR) + "/bench/data/push_event.json",
      std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  for (auto _ : state) {
    rapidjson_sse2::Reader reader;
    rapidjson_sse2::StringStream stream(body.c_str());
    rapidjson_sse2::BaseReaderHandler<> handler;
    rapidjson_sse2::ParseResult result = reader.Parse(stream, handler);
    if (result.IsError()) state.SkipWithError("RapidJSON parse error");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_RapidJSONSAXSSE2Anchor);

}  // namespace
}  // namespace kestrum
