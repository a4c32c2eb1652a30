// Arena: the memory of a decoded payload's strings and arrays, handed out
// by bumping a pointer and given back all at once with the request.
#ifndef KESTRUM_REQUEST_ARENA_H_
#define KESTRUM_REQUEST_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestrum::request {

// A bump allocator. Nothing handed out is freed before the arena is; a
// payload tree of a few hundred values then costs a few blocks instead of a
// heap block per value. Not thread-safe: one request fills it, and readers
// on other threads only read what it holds.
class Arena {
 public:
  // `first_block` sizes the first block (a hint; it grows from there).
  explicit Arena(size_t first_block = 0) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // `size` (> 0) bytes aligned to `align` (a power of two, at most
  // alignof(std::max_align_t)).
  void* Allocate(size_t size, size_t align) {
    uintptr_t at = (reinterpret_cast<uintptr_t>(next_) + (align - 1)) &
                   ~static_cast<uintptr_t>(align - 1);
    if (at > reinterpret_cast<uintptr_t>(end_) ||
        size > reinterpret_cast<uintptr_t>(end_) - at) {
      return AllocateSlow(size, align);
    }
    next_ = reinterpret_cast<char*>(at + size);
    return reinterpret_cast<void*>(at);
  }

  // A copy of `s` that lives as long as the arena.
  std::string_view Copy(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(Allocate(s.size(), 1));
    __builtin_memcpy(p, s.data(), s.size());
    return std::string_view(p, s.size());
  }

  // Bytes taken from the heap so far, headers included.
  size_t reserved() const { return reserved_; }

 private:
  struct Block {
    Block* prev;
  };

  void* AllocateSlow(size_t size, size_t align);

  char* next_ = nullptr;
  char* end_ = nullptr;
  Block* last_ = nullptr;
  size_t next_block_;  // size of the next regular block
  size_t reserved_ = 0;
};

// A standard allocator over an arena, or over the heap when it has none.
// Containers keep their allocator when moved, so a moved value still points
// into its arena; a copy is made on the heap, so values copied out of a
// request outlive it.
template <typename T>
class ArenaAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;

  ArenaAllocator() noexcept = default;
  explicit ArenaAllocator(Arena* arena) noexcept : arena_(arena) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept  // NOLINT
      : arena_(other.arena()) {}

  T* allocate(size_t n) {
    if (arena_ == nullptr) return std::allocator<T>().allocate(n);
    // Past the largest size, the heap's allocator fails as it does.
    if (n > SIZE_MAX / sizeof(T)) return std::allocator<T>().allocate(n);
    return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (arena_ == nullptr) std::allocator<T>().deallocate(p, n);
  }
  ArenaAllocator select_on_container_copy_construction() const {
    return ArenaAllocator();
  }

  Arena* arena() const { return arena_; }

 private:
  Arena* arena_ = nullptr;
};

template <typename T, typename U>
bool operator==(const ArenaAllocator<T>& a, const ArenaAllocator<U>& b) {
  return a.arena() == b.arena();
}

// The arena of a record whose payload points into it, made on first use.
// It must be declared before the values that use it, so that it goes after
// them. A copy of the record starts without one (copied values own their
// memory); move assignment swaps, so the values being replaced keep their
// memory until the moved-from record goes.
class ArenaSlot {
 public:
  ArenaSlot() noexcept = default;
  ArenaSlot(const ArenaSlot&) noexcept {}
  ArenaSlot& operator=(const ArenaSlot&) noexcept { return *this; }
  ArenaSlot(ArenaSlot&&) noexcept = default;
  ArenaSlot& operator=(ArenaSlot&& other) noexcept {
    std::swap(arena_, other.arena_);
    return *this;
  }

  // The arena, made with `first_block` as its size hint if there is none.
  Arena& Get(size_t first_block) {
    if (!arena_) arena_ = std::make_unique<Arena>(first_block);
    return *arena_;
  }
  const Arena* get() const { return arena_.get(); }

 private:
  std::unique_ptr<Arena> arena_;
};

}  // namespace kestrum::request

#endif  // KESTRUM_REQUEST_ARENA_H_
