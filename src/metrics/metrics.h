// The server's counters, by hook, and their scrape in the Prometheus text
// format.
#ifndef KESTRUM_METRICS_METRICS_H_
#define KESTRUM_METRICS_METRICS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrum::metrics {

enum class RuleOutcome { kSatisfied, kNotSatisfied, kError };
enum class RunEnd { kSucceeded, kFailed, kTimedOut };

// The upper bounds, in seconds, of the run-duration histogram's buckets.
inline constexpr std::array<double, 13> kRunDurationBounds = {
    0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800, 3600};

// The counters of one hook, or of the requests that matched none. Every
// Count call is a relaxed atomic add: safe from any thread, no lock.
class HookCounters {
 public:
  // An answer with `status`; one outside 100..599 counts as 0.
  void CountRequest(int status);
  void CountRule(RuleOutcome outcome);
  void CountRunStarted();
  void CountRunEnded(RunEnd end, double seconds);

 private:
  friend class Metrics;
  static constexpr int kLowestStatus = 100;
  static constexpr int kStatuses = 500;  // 100..599
  // requests_[0] holds the statuses outside the range.
  std::array<std::atomic<uint64_t>, kStatuses + 1> requests_{};
  std::array<std::atomic<uint64_t>, 3> rules_{};
  std::atomic<uint64_t> runs_started_{0};
  std::array<std::atomic<uint64_t>, 3> runs_ended_{};
  std::array<std::atomic<uint64_t>, kRunDurationBounds.size() + 1>
      duration_buckets_{};
  std::atomic<uint64_t> duration_sum_us_{0};
};

// What a scrape reads from the rest of the server at the time.
struct Gauges {
  uint64_t runs_running = 0;
  uint64_t runs_queued = 0;
  uint64_t hooks_loaded = 0;
};

// The counters of every hook loaded since start, and of the server. The
// label "hook" only ever takes the ID of a loaded hook or "" (requests
// that matched no hook), so the series stay bounded by the hooks files.
// Thread-safe; lookups and counts take no lock.
class Metrics {
 public:
  // `version` for kestrum_build_info; `start_time` in seconds since the
  // epoch.
  Metrics(std::string version, double start_time);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The counters of the loaded hook `id`, or those of "" when no hook
  // with this ID is loaded. Never blocks.
  HookCounters& For(std::string_view id);
  // The counters of "": requests that matched no hook.
  HookCounters& Unmatched() { return unmatched_; }

  // Makes `ids` the loaded hooks. Hooks no longer loaded leave the scrape;
  // their counters are kept and come back, still counting up, with the
  // hook. Serialised with other calls of itself.
  void SetLoadedHooks(std::vector<std::string> ids);

  void CountReload(bool success);

  // The scrape: every family with its HELP and TYPE.
  std::string Render(const Gauges& gauges) const;

 private:
  // Heterogeneous lookup by string_view.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>{}(s);
    }
  };
  // The loaded hooks: found by ID, and listed in ID order for the scrape.
  struct Index {
    std::unordered_map<std::string, HookCounters*, Hash, std::equal_to<>> by_id;
    std::vector<std::pair<std::string, HookCounters*>> sorted;
  };

  const std::string version_;
  const double start_time_;
  HookCounters unmatched_;
  std::array<std::atomic<uint64_t>, 2> reloads_{};  // failure, success
  // The published index of the loaded hooks. Readers load it without a
  // lock, so an index is never freed while the process runs: a new one is
  // published only when the set of IDs changes.
  std::atomic<const Index*> index_{nullptr};
  mutable std::mutex mu_;
  // Guarded by mu_: every hook's counters since start, by ID.
  std::map<std::string, std::unique_ptr<HookCounters>, std::less<>> all_;
  // Guarded by mu_: every index published; the last one is index_.
  std::vector<std::unique_ptr<const Index>> indexes_;
};

}  // namespace kestrum::metrics

#endif  // KESTRUM_METRICS_METRICS_H_
