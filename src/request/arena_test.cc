// Tests of the arena and its allocator.
#include "request/arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kestrum::request {
namespace {

// Every piece handed out is aligned, lies apart from all others and keeps
// what was written into it, across block changes and pieces of their own.
TEST(ArenaTest, PiecesAreAlignedApartAndKept) {
  struct Case {
    size_t first_block;
    std::vector<std::pair<size_t, size_t>> pieces;  // size, alignment
  };
  const Case cases[] = {
      {0, {{1, 1}, {8, 8}, {3, 1}, {16, 16}, {0, 8}, {24, 8}}},
      // Pieces larger than a block, between small ones.
      {0, {{5, 1}, {100000, 8}, {7, 2}, {3000000, 16}, {9, 4}}},
      // A first piece too big for the first block.
      {4096, {{5000, 8}, {1, 1}, {4096, 16}}},
      // Many small pieces over many blocks.
      {4096, std::vector<std::pair<size_t, size_t>>(5000, {37, 8})},
  };
  for (const Case& c : cases) {
    Arena arena(c.first_block);
    struct Piece {
      char* at;
      size_t size;
      char fill;
    };
    std::vector<Piece> pieces;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      auto [size, align] = c.pieces[i];
      char* at = static_cast<char*>(arena.Allocate(size, align));
      ASSERT_NE(at, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % align, 0u) << i;
      const char fill = static_cast<char>('a' + i % 26);
      std::memset(at, fill, size);
      pieces.push_back({at, size, fill});
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
      const Piece& p = pieces[i];
      EXPECT_EQ(std::string(p.at, p.size), std::string(p.size, p.fill)) << i;
    }
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece& a, const Piece& b) { return a.at < b.at; });
    for (size_t i = 1; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i - 1].at + pieces[i - 1].size, pieces[i].at) << i;
    }
  }
}

TEST(ArenaTest, CopyOfText) {
  Arena arena;
  std::string source = "a text that is longer than a short string";
  std::string_view copy = arena.Copy(source);
  source.assign(source.size(), 'x');
  EXPECT_EQ(copy, "a text that is longer than a short string");
  EXPECT_TRUE(arena.Copy("").empty());
}

// A container keeps its arena when moved; a copy of it is on the heap.
TEST(ArenaAllocatorTest, MovesKeepTheArenaCopiesLeaveIt) {
  Arena arena;
  using Vector = std::vector<std::string, ArenaAllocator<std::string>>;
  Vector in_arena{ArenaAllocator<std::string>(&arena)};
  for (int i = 0; i < 100; ++i) in_arena.push_back(std::to_string(i));
  const size_t reserved = arena.reserved();
  EXPECT_GT(reserved, 0u);

  Vector copy = in_arena;
  EXPECT_EQ(copy.get_allocator().arena(), nullptr);
  Vector assigned;
  assigned = in_arena;
  EXPECT_EQ(assigned.get_allocator().arena(), nullptr);
  EXPECT_EQ(arena.reserved(), reserved);

  Vector moved = std::move(in_arena);
  EXPECT_EQ(moved.get_allocator().arena(), &arena);
  Vector move_assigned;
  move_assigned = std::move(moved);
  EXPECT_EQ(move_assigned.get_allocator().arena(), &arena);
  EXPECT_EQ(move_assigned, copy);
  EXPECT_EQ(assigned, copy);
}

}  // namespace
}  // namespace kestrum::request
