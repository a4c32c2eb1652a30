// The heap thresholds, and trimming that reaches what they keep.
#include "base/heap.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

namespace kestrum::base {
namespace {

// Bodies, parts and command output of a few MiB; beyond that a block of its
// own costs little beside what fills it, and blocks that grew by doubling
// do not pile up in the heaps on their way to it.
constexpr int kMmapThreshold = 4 << 20;
constexpr int kKeptTop = 64 << 20;
constexpr int kDefaultTop = 128 << 10;  // glibc's own default
// glibc looks at a heap's top when a block at least this large is freed.
constexpr size_t kTrimTrigger = 64 << 10;

std::mutex mu;
bool keeping = false;  // Guarded by mu.

}  // namespace

void KeepFreedMemory() {
  // By default glibc hands a heap's free top back past 128 KiB at once
  // (each time a TLB flush on every CPU, and page faults when the next
  // request takes the memory again), and maps blocks from 128 KiB up (a
  // body, a command's output) afresh for each request.
  std::lock_guard lock(mu);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kKeptTop);
  keeping = true;
}

void TrimHeaps() { malloc_trim(0); }

void TrimThreadHeap() {
  std::lock_guard lock(mu);
  // With glibc's own threshold the top is trimmed whenever it grows past
  // it. Otherwise: glibc trims the top of a thread's heap only when a
  // large block is freed there and the top then passes the threshold
  // (malloc_trim leaves it), so the threshold is lowered for one such
  // free. Frees on other threads meanwhile may trim too, as by default.
  if (!keeping) return;
  mallopt(M_TRIM_THRESHOLD, kDefaultTop);
  // Volatile: the compiler must not drop the pair.
  void* volatile block = std::malloc(kTrimTrigger);
  std::free(block);
  mallopt(M_TRIM_THRESHOLD, kKeptTop);
}

}  // namespace kestrum::base
