// Arena blocks.
#include "request/arena.h"

#include <algorithm>
#include <new>

namespace kestrum::request {
namespace {

constexpr size_t kMinBlock = 4096;
// Regular blocks double up to this size, so that a large payload takes a
// few dozen blocks, not thousands.
constexpr size_t kMaxBlock = size_t{1} << 20;
constexpr size_t kHeader =
    (sizeof(void*) + alignof(std::max_align_t) - 1) &
    ~(alignof(std::max_align_t) - 1);

}  // namespace

Arena::Arena(size_t first_block) noexcept
    : next_block_(std::clamp(first_block, kMinBlock, kMaxBlock)) {}

Arena::~Arena() {
  while (last_ != nullptr) {
    Block* prev = last_->prev;
    ::operator delete(last_);
    last_ = prev;
  }
}

void* Arena::AllocateSlow(size_t size, size_t align) {
  // A request larger than a quarter of a regular block gets a block of its
  // own, and the current block stays in use for the small ones after it.
  const bool own = size > next_block_ / 4;
  const size_t payload = own ? size + align : next_block_;
  // An impossible size still goes to the heap, which fails as it does.
  const size_t total = payload > SIZE_MAX - kHeader ? SIZE_MAX : kHeader + payload;
  void* raw = ::operator new(total);
  reserved_ += total;
  Block* block = static_cast<Block*>(raw);
  char* begin = static_cast<char*>(raw) + kHeader;
  char* end = begin + payload;
  uintptr_t at = (reinterpret_cast<uintptr_t>(begin) + (align - 1)) &
                 ~static_cast<uintptr_t>(align - 1);
  if (own) {
    // Behind the newest block in the chain, which stays the one bumped.
    if (last_ != nullptr) {
      block->prev = last_->prev;
      last_->prev = block;
    } else {
      block->prev = nullptr;
      last_ = block;
      next_ = end;
      end_ = end;
    }
    return reinterpret_cast<void*>(at);
  }
  block->prev = last_;
  last_ = block;
  next_ = reinterpret_cast<char*>(at + size);
  end_ = end;
  next_block_ = std::min(next_block_ * 2, kMaxBlock);
  return reinterpret_cast<void*>(at);
}

}  // namespace kestrum::request
