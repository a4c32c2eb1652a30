// The memory of accepted deliveries: a bounded map of keys in order of use.
#include "server/dedup.h"

namespace kestrum::server {

DeliveryMemory::Outcome DeliveryMemory::Admit(
    std::string_view key, base::Duration window, Clock::time_point now,
    const std::function<bool()>& accept) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = index_.find(key);
  if (found != index_.end()) {
    // Seen again: it stays longer, but its window still counts from when
    // it was accepted.
    entries_.splice(entries_.begin(), entries_, found->second);
    if (now - found->second->accepted < window) return Outcome::kDuplicate;
  }
  if (!accept()) return Outcome::kRefused;
  if (capacity_ == 0) return Outcome::kAccepted;
  if (found != index_.end()) {
    found->second->accepted = now;
    return Outcome::kAccepted;
  }
  if (entries_.size() >= capacity_) {
    index_.erase(entries_.back().key);
    entries_.pop_back();
  }
  entries_.push_front(Entry{std::string(key), now});
  index_.emplace(entries_.front().key, entries_.begin());
  return Outcome::kAccepted;
}

size_t DeliveryMemory::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace kestrum::server
