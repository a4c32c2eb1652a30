// The server's counters and their scrape.
#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>

#include "metrics/exposition.h"

namespace kestrum::metrics {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr std::span<const Label> kNoLabels;

// Render labels rules_[i] and runs_ended_[i] with entry i of these arrays, and those slots are
// filled at each enum's numeric value.
constexpr std::string_view kRuleOutcomes[] = {"satisfied", "not_satisfied",
                                              "error"};
constexpr std::string_view kRunEnds[] = {"succeeded", "failed", "timed_out"};

}  // namespace

void HookCounters::CountRequest(int status) {
  size_t slot = 0;
  // Slot 0 collects statuses outside the tracked range; status kLowestStatus goes to slot 1, and
  // each later status one slot further.
  if (status >= kLowestStatus && status < kLowestStatus + kStatuses) {
    slot = static_cast<size_t>(status - kLowestStatus) + 1;
  }
  // Relaxed adds suffice because each counter is read on its own, with no ordering against other
  // memory.
  requests_[slot].fetch_add(1, kRelaxed);
}

void HookCounters::CountRule(RuleOutcome outcome) {
  rules_[static_cast<size_t>(outcome)].fetch_add(1, kRelaxed);
}

void HookCounters::CountRunStarted() { runs_started_.fetch_add(1, kRelaxed); }

void HookCounters::CountRunEnded(RunEnd end, double seconds) {
  runs_ended_[static_cast<size_t>(end)].fetch_add(1, kRelaxed);
  // The negated >= catches NaN, which fails every comparison, along with negative durations.
  if (!(seconds >= 0)) seconds = 0;  // NaN too
  size_t bucket = 0;
  // Finds the first bound not below seconds, so a run equal to a bound counts in that bound's
  // bucket, matching "le"; a run above every bound lands in the extra last bucket.
  while (bucket < kRunDurationBounds.size() &&
         seconds > kRunDurationBounds[bucket]) {
    ++bucket;
  }
  duration_buckets_[bucket].fetch_add(1, kRelaxed);
  // The sum is kept as whole microseconds in an integer counter: 1.5 s adds 1500000, and Render
  // divides by 1e6.
  duration_sum_us_.fetch_add(static_cast<uint64_t>(std::llround(seconds * 1e6)),
                             kRelaxed);
}

Metrics::Metrics(std::string version, double start_time)
    : version_(std::move(version)), start_time_(start_time) {
  // An empty index is published before any hook list arrives, so For and Render always find a
  // non-null index.
  auto empty = std::make_unique<const Index>();
  index_.store(empty.get(), std::memory_order_release);
  // indexes_ owns each published index, so a reader still holding an older pointer reads live
  // memory.
  indexes_.push_back(std::move(empty));
}

// Lock-free lookup: the acquire load pairs with the release store in SetLoadedHooks, so the maps
// are fully built before they are read.
HookCounters& Metrics::For(std::string_view id) {
  const Index* index = index_.load(std::memory_order_acquire);
  auto it = index->by_id.find(id);
  // Ids missing from the current index share unmatched_, which Render reports under hook "".
  if (it == index->by_id.end()) return unmatched_;
  return *it->second;
}

void Metrics::SetLoadedHooks(std::vector<std::string> ids) {
  // Sorting and dropping duplicates makes the list comparable with the current sorted one and
  // gives Render its hook order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::lock_guard lock(mu_);
  // Only writers load here, and they hold mu_, which orders them against each other's stores.
  const Index& current = *index_.load(std::memory_order_relaxed);
  bool same = current.sorted.size() == ids.size();
  for (size_t i = 0; same && i < ids.size(); ++i) {
    same = current.sorted[i].first == ids[i];
  }
  // An unchanged set publishes nothing, so a reload with the same hooks leaves readers on the
  // current index.
  if (same) return;
  auto index = std::make_unique<Index>();
  for (std::string& id : ids) {
    auto it = all_.find(id);
    // Counters in all_ outlive reloads, so a hook that is dropped and later loaded again continues
    // from its old counts.
    if (it == all_.end()) {
      it = all_.emplace(id, std::make_unique<HookCounters>()).first;
    }
    index->by_id.emplace(id, it->second.get());
    index->sorted.emplace_back(std::move(id), it->second.get());
  }
  index_.store(index.get(), std::memory_order_release);
  indexes_.push_back(std::move(index));
}

void Metrics::CountReload(bool success) {
  reloads_[success ? 1 : 0].fetch_add(1, kRelaxed);
}

std::string Metrics::Render(const Gauges& gauges) const {
  const Index& index = *index_.load(std::memory_order_acquire);
  ExpositionWriter w;

  w.Family("kestrum_http_requests_total", Type::kCounter,
           "HTTP requests answered, by hook (\"\" for requests that matched "
           "no loaded hook) and status code.");
  auto requests = [&](std::string_view hook, const HookCounters& c) {
    for (size_t slot = 0; slot < c.requests_.size(); ++slot) {
      uint64_t n = c.requests_[slot].load(kRelaxed);
      // Only status slots that received requests appear, while the other families print their
      // zeros too.
      if (n == 0) continue;
      std::string code =
          slot == 0 ? "0"
                    : std::to_string(HookCounters::kLowestStatus + slot - 1);
      w.Sample("kestrum_http_requests_total", {{"hook", hook}, {"code", code}},
               n);
    }
  };
  requests("", unmatched_);
  for (const auto& [id, c] : index.sorted) requests(id, *c);

  w.Family("kestrum_rule_evaluations_total", Type::kCounter,
           "Trigger rule evaluations, by hook and outcome.");
  for (const auto& [id, c] : index.sorted) {
    for (size_t i = 0; i < c->rules_.size(); ++i) {
      w.Sample("kestrum_rule_evaluations_total",
               {{"hook", id}, {"outcome", kRuleOutcomes[i]}},
               c->rules_[i].load(kRelaxed));
    }
  }

  w.Family("kestrum_runs_started_total", Type::kCounter,
           "Command runs started, by hook.");
  for (const auto& [id, c] : index.sorted) {
    w.Sample("kestrum_runs_started_total", {{"hook", id}},
             c->runs_started_.load(kRelaxed));
  }

  w.Family("kestrum_runs_finished_total", Type::kCounter,
           "Command runs finished, by hook and outcome.");
  for (const auto& [id, c] : index.sorted) {
    for (size_t i = 0; i < c->runs_ended_.size(); ++i) {
      w.Sample("kestrum_runs_finished_total",
               {{"hook", id}, {"outcome", kRunEnds[i]}},
               c->runs_ended_[i].load(kRelaxed));
    }
  }

  w.Family("kestrum_run_duration_seconds", Type::kHistogram,
           "Duration of finished command runs, by hook.");
  for (const auto& [id, c] : index.sorted) {
    // Copies each bucket into a plain array because Histogram takes uint64_t values, not atomics;
    // the extra entry is the bucket above every bound.
    std::array<uint64_t, kRunDurationBounds.size() + 1> counts;
    for (size_t i = 0; i < counts.size(); ++i) {
      counts[i] = c->duration_buckets_[i].load(kRelaxed);
    }
    Label hook[] = {{"hook", id}};
    w.Histogram("kestrum_run_duration_seconds", hook, kRunDurationBounds,
                counts,
                static_cast<double>(c->duration_sum_us_.load(kRelaxed)) / 1e6);
  }

  w.Family("kestrum_runs_running", Type::kGauge, "Command runs running now.");
  w.Sample("kestrum_runs_running", kNoLabels, gauges.runs_running);
  w.Family("kestrum_runs_queued", Type::kGauge,
           "Command runs waiting for a free slot.");
  w.Sample("kestrum_runs_queued", kNoLabels, gauges.runs_queued);

  w.Family("kestrum_reloads_total", Type::kCounter,
           "Hooks file reloads, by result.");
  // Slot 1 counts successful reloads and slot 0 failures, as CountReload stores them.
  w.Sample("kestrum_reloads_total", {{"result", "success"}},
           reloads_[1].load(kRelaxed));
  w.Sample("kestrum_reloads_total", {{"result", "failure"}},
           reloads_[0].load(kRelaxed));

  w.Family("kestrum_hooks_loaded", Type::kGauge, "Hooks loaded now.");
  w.Sample("kestrum_hooks_loaded", kNoLabels, gauges.hooks_loaded);

  w.Family("kestrum_process_start_time_seconds", Type::kGauge,
           "Start time of the process since the Unix epoch in seconds.");
  w.Sample("kestrum_process_start_time_seconds", kNoLabels, start_time_);

  w.Family("kestrum_build_info", Type::kGauge,
           "Always 1; the version label names the build.");
  w.Sample("kestrum_build_info", {{"version", version_}}, uint64_t{1});
  return w.Take();
}

}  // namespace kestrum::metrics
