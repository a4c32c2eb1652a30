// The memory of accepted deliveries: the window, the bound and what is
// remembered when a delivery is refused.
#include "server/dedup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrum::server {
namespace {

using Outcome = DeliveryMemory::Outcome;
using std::chrono::seconds;

// Each case gets a fresh memory and a 60-second window; after every step the test checks the
// outcome, whether `accept` was called, and that the size stays within the capacity.
TEST(DeliveryMemoryTest, DecidesEachDelivery) {
  // One delivery: its key, its time in seconds from the start, whether the
  // run would be accepted, and the outcome wanted (kDuplicate: the run is
  // never offered).
  struct Step {
    std::string key;
    // Seconds from `start`. The window is strict: a key accepted at 0 is a duplicate at 59 but is
    // taken again at 60, since 60 - 0 is not less than 60.
    int at;
    bool accept;
    Outcome want;
  };
  struct Case {
    std::string name;
    // With 0, Admit calls `accept` and returns before storing anything, so every step that accepts
    // is kAccepted.
    size_t capacity;
    std::vector<Step> steps;
  } cases[] = {
      {"repeat within the window",
       10,
       {{"a", 0, true, Outcome::kAccepted},
        {"a", 30, true, Outcome::kDuplicate},
        {"b", 31, true, Outcome::kAccepted},
        {"a", 59, true, Outcome::kDuplicate}}},
      {"repeat once the window has passed runs and starts a new window",
       10,
       {{"a", 0, true, Outcome::kAccepted},
        {"a", 60, true, Outcome::kAccepted},
        {"a", 119, true, Outcome::kDuplicate},
        {"a", 120, true, Outcome::kAccepted}}},
      {"a seen duplicate does not move its window",
       10,
       {{"a", 0, true, Outcome::kAccepted},
        {"a", 50, true, Outcome::kDuplicate},
        {"a", 61, true, Outcome::kAccepted}}},
      {"a refused first try runs again",
       10,
       {{"a", 0, false, Outcome::kRefused},
        {"a", 1, false, Outcome::kRefused},
        {"a", 2, true, Outcome::kAccepted},
        {"a", 3, true, Outcome::kDuplicate}}},
      {"a refused retry of an expired delivery is not a duplicate later",
       10,
       {{"a", 0, true, Outcome::kAccepted},
        {"a", 70, false, Outcome::kRefused},
        {"a", 71, true, Outcome::kAccepted},
        {"a", 72, true, Outcome::kDuplicate}}},
      {"beyond the capacity the least recently seen goes",
       2,
       {{"a", 0, true, Outcome::kAccepted},
        {"b", 1, true, Outcome::kAccepted},
        {"a", 2, true, Outcome::kDuplicate},  // a is now the most recent
        {"c", 3, true, Outcome::kAccepted},   // b goes
        {"a", 4, true, Outcome::kDuplicate},
        {"c", 5, true, Outcome::kDuplicate},
        {"b", 6, true, Outcome::kAccepted}}},
      {"refused deliveries take no room",
       1,
       {{"a", 0, true, Outcome::kAccepted},
        {"b", 1, false, Outcome::kRefused},
        {"a", 2, true, Outcome::kDuplicate}}},
      {"capacity 0 remembers nothing",
       0,
       {{"a", 0, true, Outcome::kAccepted},
        {"a", 1, true, Outcome::kAccepted}}},
  };
  // A default time point; only the differences between steps matter to Admit.
  const DeliveryMemory::Clock::time_point start{};
  for (const Case& c : cases) {
    DeliveryMemory memory(c.capacity);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      bool offered = false;
      // A duplicate keeps its first acceptance time: accepted at 0 and seen at 50, the key is
      // taken again at 61 because 61 - 0 reaches the window.
      Outcome got = memory.Admit(s.key, seconds(60), start + seconds(s.at),
                                 [&] {
                                   offered = true;
                                   return s.accept;
                                 });
      EXPECT_EQ(got, s.want) << c.name << ", step " << i;
      // Only kDuplicate skips the callback; kRefused still called `accept`, which returned false.
      EXPECT_EQ(offered, s.want != Outcome::kDuplicate)
          << c.name << ", step " << i;
      // When the memory is full, Admit drops the least recently seen entry before adding a new
      // one, so the size can never pass the capacity.
      EXPECT_LE(memory.size(), c.capacity) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace kestrum::server
