// The bare library work beside each payload decoder of micro_bench.cc, on
// the same bytes: a split-and-unescape loop beside BM_DecodeForm and expat
// with no handlers beside BM_DecodeXML. The ratio of decoder to anchor is
// the figure to watch; absolute times move with the machine.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kestrum {
namespace {

std::string ReadBenchData(const std::string& name) {
  std::ifstream in(std::string(KESTRUM_SOURCE_DIR) + "/bench/data/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hex digit values, -1 for other bytes.
constexpr std::array<signed char, 256> kHex = [] {
  std::array<signed char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                  : -1;
  }
  return t;
}();

int Hex(char c) { return kHex[static_cast<unsigned char>(c)]; }

// Percent-decodes with "+" as a space into `out`, which keeps its capacity
// from pair to pair; false on a malformed escape.
bool Unescape(std::string_view in, std::string& out) {
  out.resize(in.size());
  char* o = out.data();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      int hi = i + 1 < in.size() ? Hex(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? Hex(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      *o++ = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      *o++ = c == '+' ? ' ' : c;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return true;
}

// Splits at "&" and ";", then at the first "=", and unescapes both halves:
// what any form decoder must do before it stores anything.
void BM_FormSplitUnescapeAnchor(benchmark::State& state) {
  static const std::string body = ReadBenchData("push_event.form");
  std::string key, value;
  for (auto _ : state) {
    std::string_view rest = body;
    size_t pairs = 0;
    while (!rest.empty()) {
      // Bodies rarely hold ";", so memchr for "&" then for ";" before it.
      const void* amp = std::memchr(rest.data(), '&', rest.size());
      size_t end = amp == nullptr ? rest.size()
                                  : static_cast<size_t>(
                                        static_cast<const char*>(amp) -
                                        rest.data());
      const void* semi = std::memchr(rest.data(), ';', end);
      if (semi != nullptr) {
        end = static_cast<size_t>(static_cast<const char*>(semi) - rest.data());
      }
      std::string_view pair = rest.substr(0, end);
      rest.remove_prefix(end == rest.size() ? end : end + 1);
      if (pair.empty()) continue;
      const void* eq = std::memchr(pair.data(), '=', pair.size());
      size_t split = eq == nullptr
                         ? pair.size()
                         : static_cast<size_t>(static_cast<const char*>(eq) -
                                               pair.data());
      if (!Unescape(pair.substr(0, split), key)) state.SkipWithError("key");
      if (!Unescape(split < pair.size() ? pair.substr(split + 1)
                                        : std::string_view(),
                    value)) {
        state.SkipWithError("value");
      }
      benchmark::DoNotOptimize(key.data());
      benchmark::DoNotOptimize(value.data());
      ++pairs;
    }
    benchmark::DoNotOptimize(pairs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_FormSplitUnescapeAnchor);

// A fresh expat parser over the whole document, no handlers set.
void BM_ExpatAnchor(benchmark::State& state) {
  static const std::string body = ReadBenchData("push_event.xml");
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_Status status = XML_Parse(parser, body.data(),
                                  static_cast<int>(body.size()), XML_TRUE);
    if (status != XML_STATUS_OK) state.SkipWithError("expat parse error");
    XML_ParserFree(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ExpatAnchor);

}  // namespace
}  // namespace kestrum
