// Tests that memory freed on a thread other than the main one, kept at its
// heap's top by the raised thresholds, goes back to the system when that
// thread trims its heap, and only then.
#include "base/heap.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace kestrum::base {
namespace {

// Bytes the heaps hold from the system.
int64_t HeapBytes() { return static_cast<int64_t>(mallinfo2().arena); }

TEST(HeapTest, ThreadTrimsWhatItsHeapKept) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's heaps";
#endif
  KeepFreedMemory();
  // Blocks larger than any hole earlier work may have left in the heap.
  constexpr int64_t kBlock = 3 << 20, kBlocks = 8;
  int64_t grown = 0, kept = 0, trimmed = 0;
  std::thread([&] {
    // Nothing else is allocated among the blocks, so that once freed they
    // all join the heap's top.
    std::vector<void*> blocks;
    blocks.reserve(kBlocks);
    int64_t before = HeapBytes();
    for (int64_t i = 0; i < kBlocks; ++i) {
      void* p = std::malloc(kBlock);
      static_cast<volatile char*>(p)[0] = 1;
      blocks.push_back(p);
    }
    grown = HeapBytes() - before;
    for (void* p : blocks) std::free(p);
    TrimHeaps();
    kept = HeapBytes() - before;
    TrimThreadHeap();
    trimmed = HeapBytes() - before;
  }).join();
  EXPECT_GE(grown, kBlock * kBlocks * 9 / 10);
  // Neither the frees nor a trim from outside the thread hand the top back.
  EXPECT_GE(kept, kBlock * kBlocks * 9 / 10);
  EXPECT_LT(trimmed, 1 << 20);
}

}  // namespace
}  // namespace kestrum::base
