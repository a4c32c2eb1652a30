// How the process's heaps (glibc malloc) keep freed memory for reuse and
// hand it back to the system.
#ifndef KESTRUM_BASE_HEAP_H_
#define KESTRUM_BASE_HEAP_H_

namespace kestrum::base {

// Lets freed memory stay in the heaps for the next requests: blocks up to
// 4 MiB come from the heaps instead of mappings of their own, and a heap
// keeps up to 64 MiB free at its top instead of 128 KiB. Without this,
// every large request costs mappings, trims and page faults afresh. Call
// once, at start-up.
void KeepFreedMemory();

// Hands free memory back to the system: every heap's free pages, but not
// the free top of the heaps of threads other than the main one, which
// only TrimThreadHeap on those threads returns. Safe on any thread.
void TrimHeaps();

// Hands the free top of the calling thread's heap back to the system.
// Safe on any thread.
void TrimThreadHeap();

}  // namespace kestrum::base

#endif  // KESTRUM_BASE_HEAP_H_
