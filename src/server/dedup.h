// The memory of accepted deliveries: which delivery keys were accepted, and
// when, for the hooks that answer a repeated delivery without running.
#ifndef KESTRUM_SERVER_DEDUP_H_
#define KESTRUM_SERVER_DEDUP_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/duration.h"

namespace kestrum::server {

// Remembers at most `capacity` delivery keys (see hook::DeliveryKey), the
// least recently seen going first; a capacity of 0 remembers nothing. Only
// the process remembers: a restart forgets every delivery. Thread-safe.
class DeliveryMemory {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Outcome {
    kAccepted,   // `accept` took the delivery; it is remembered from `now`
    kRefused,    // `accept` refused it; it is not remembered
    kDuplicate,  // accepted less than the window ago; `accept` not called
  };

  explicit DeliveryMemory(size_t capacity) : capacity_(capacity) {}
  DeliveryMemory(const DeliveryMemory&) = delete;
  DeliveryMemory& operator=(const DeliveryMemory&) = delete;

  // Decides on one delivery under the memory's lock, so that two copies
  // of a delivery arriving together never both run: when `key` was
  // accepted less than `window` before `now` the delivery is a duplicate;
  // otherwise `accept` is called and, when it returns true, `key` is
  // remembered as accepted at `now`. `accept` must not call back into the
  // memory.
  Outcome Admit(std::string_view key, base::Duration window,
                Clock::time_point now, const std::function<bool()>& accept);

  size_t size() const;

 private:
  struct Entry {
    std::string key;
    Clock::time_point accepted;
  };

  const size_t capacity_;
  mutable std::mutex mu_;
  // Most recently seen first. Guarded by mu_.
  std::list<Entry> entries_;
  // Keys view the strings of entries_, whose nodes never move.
  // Guarded by mu_.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_DEDUP_H_
