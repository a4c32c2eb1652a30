// Delimiter search: a filter on each starting position's first and last
// bytes, SSE2 or AVX2, with a full compare behind it.
#include "request/delimiter_search.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrum::request {
namespace {

// Whether the `m` - 2 bytes between the first and last of a candidate at
// `p` are the delimiter's.
inline bool MiddleMatches(const char* p, std::string_view d) {
  return std::memcmp(p + 1, d.data() + 1, d.size() - 2) == 0;
}

#if defined(__SSE2__)
// Scans the starting positions [*i, last] 16 at a time, while a whole step
// fits; *i is left at the first position not looked at.
size_t ScanSSE2(const char* p, size_t last, std::string_view d, size_t* i) {
  const size_t m = d.size();
  const __m128i first = _mm_set1_epi8(d.front());
  const __m128i tail = _mm_set1_epi8(d.back());
  size_t at = *i;
  for (; at + 16 <= last + 1; at += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + m - 1));
    auto mask = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, tail))));
    while (mask != 0) {
      const size_t pos = at + static_cast<size_t>(__builtin_ctz(mask));
      if (MiddleMatches(p + pos, d)) return pos;
      mask &= mask - 1;
    }
  }
  *i = at;
  return std::string_view::npos;
}
#endif

#if defined(__x86_64__)
// As ScanSSE2, 32 or 64 positions a step; only called where the CPU has
// AVX2.
__attribute__((target("avx2"))) size_t ScanAVX2(const char* p, size_t last,
                                                std::string_view d,
                                                size_t* i) {
  const size_t m = d.size();
  const __m256i first = _mm256_set1_epi8(d.front());
  const __m256i tail = _mm256_set1_epi8(d.back());
  size_t at = *i;
  // Two steps at once, with one test for both while nothing matches.
  for (; at + 64 <= last + 1; at += 64) {
    const char* q = p + at;
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i a1 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    const __m256i b0 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + m - 1));
    const __m256i b1 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + m + 31));
    const __m256i e0 = _mm256_and_si256(_mm256_cmpeq_epi8(a0, first),
                                        _mm256_cmpeq_epi8(b0, tail));
    const __m256i e1 = _mm256_and_si256(_mm256_cmpeq_epi8(a1, first),
                                        _mm256_cmpeq_epi8(b1, tail));
    const __m256i either = _mm256_or_si256(e0, e1);
    if (_mm256_testz_si256(either, either)) continue;
    uint64_t mask =
        static_cast<uint32_t>(_mm256_movemask_epi8(e0)) |
        static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(e1)))
            << 32;
    while (mask != 0) {
      const size_t pos = at + static_cast<size_t>(__builtin_ctzll(mask));
      if (MiddleMatches(p + pos, d)) return pos;
      mask &= mask - 1;
    }
  }
  for (; at + 32 <= last + 1; at += 32) {
    const __m256i a =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    const __m256i b =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + m - 1));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, tail))));
    while (mask != 0) {
      const size_t pos = at + static_cast<size_t>(__builtin_ctz(mask));
      if (MiddleMatches(p + pos, d)) return pos;
      mask &= mask - 1;
    }
  }
  *i = at;
  return std::string_view::npos;
}

const bool kHaveAVX2 = [] {
  // Static initialisers may run before the runtime's own CPU probe.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

size_t FindDelimiter(std::string_view data, std::string_view delimiter) {
  const size_t m = delimiter.size();
  if (m < 2 || data.size() < m) return FindDelimiterPlain(data, delimiter);
  const char* p = data.data();
  const size_t last = data.size() - m;  // the last position a match can start
  size_t i = 0;
  size_t found = std::string_view::npos;
#if defined(__x86_64__)
  if (kHaveAVX2) found = ScanAVX2(p, last, delimiter, &i);
#endif
#if defined(__SSE2__)
  if (found == std::string_view::npos) found = ScanSSE2(p, last, delimiter, &i);
#endif
  if (found != std::string_view::npos) return found;
  // The last positions, fewer than a step.
  size_t rest = FindDelimiterPlain(data.substr(i), delimiter);
  return rest == std::string_view::npos ? rest : i + rest;
}

size_t FindDelimiterPlain(std::string_view data, std::string_view delimiter) {
  return data.find(delimiter);
}

}  // namespace kestrum::request
