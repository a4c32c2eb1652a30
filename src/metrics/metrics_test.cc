/*
 * Drives Metrics the way the server does: SetLoadedHooks first, then For(id) and the Count calls,
 * then Render with a Gauges value, and checks the scrape text. Samples turns that text into a map
 * from series (name plus labels exactly as written) to value text, so each check compares strings
 * such as "2" or "10800.35". The cases cover where unknown IDs are counted, histogram buckets,
 * hooks that leave and come back, and counting from several threads while the loaded set changes.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::metrics {
namespace {

// The samples of a scrape: series (name and labels as written) -> value.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // HELP and TYPE lines start with '#' and are skipped, as are blank lines.
    if (line.empty() || line[0] == '#') continue;
    // The value is the text after the last space, so the key keeps any spaces inside label values.
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// The value of `series`, or "absent".
std::string Value(const std::map<std::string, std::string>& samples,
                  const std::string& series) {
  auto it = samples.find(series);
  // "absent" keeps a missing series apart from one rendered as "0", which several cases below rely
  // on.
  return it == samples.end() ? "absent" : it->second;
}

TEST(MetricsTest, CountsUnderLoadedHooksAndUnknownIDsUnderEmptyLabel) {
  Metrics m("1.2.3", 1700000000.5);
  // Only these two IDs get their own label; For on any other ID returns the counters of "".
  m.SetLoadedHooks({"deploy", "build"});
  m.For("deploy").CountRequest(200);
  m.For("deploy").CountRequest(200);
  m.For("build").CountRequest(500);
  // An ID no hook has never becomes a label value.
  m.For("no/such\"hook").CountRequest(404);
  // This and the unknown ID above share the "" counters, which gives the 404 series under hook ""
  // its value of 2.
  m.For("").CountRequest(404);
  // 42 is below 100, so it is counted as code "0" under deploy.
  m.For("deploy").CountRequest(42);  // outside 100..599
  m.For("deploy").CountRule(RuleOutcome::kSatisfied);
  m.For("deploy").CountRule(RuleOutcome::kNotSatisfied);
  m.For("deploy").CountRule(RuleOutcome::kNotSatisfied);
  m.For("build").CountRule(RuleOutcome::kError);
  m.For("deploy").CountRunStarted();
  // Two seconds make the duration count 1 and the sum "2".
  m.For("deploy").CountRunEnded(RunEnd::kTimedOut, 2);
  m.CountReload(true);
  m.CountReload(false);
  m.CountReload(false);
  // The gauges fill runs_running, runs_queued and hooks_loaded in that order (3, 4 and 2);
  // hooks_loaded comes from this value, not from SetLoadedHooks.
  std::string text = m.Render({3, 4, 2});
  auto s = Samples(text);
  struct {
    std::string series;
    std::string want;
  } cases[] = {
      {"kestrum_http_requests_total{hook=\"deploy\",code=\"200\"}", "2"},
      {"kestrum_http_requests_total{hook=\"deploy\",code=\"0\"}", "1"},
      {"kestrum_http_requests_total{hook=\"build\",code=\"500\"}", "1"},
      {"kestrum_http_requests_total{hook=\"\",code=\"404\"}", "2"},
      // Codes never answered have no series.
      {"kestrum_http_requests_total{hook=\"build\",code=\"200\"}", "absent"},
      {"kestrum_rule_evaluations_total{hook=\"deploy\",outcome=\"satisfied\"}",
       "1"},
      {"kestrum_rule_evaluations_total{hook=\"deploy\",outcome=\"not_"
       "satisfied\"}",
       "2"},
      {"kestrum_rule_evaluations_total{hook=\"deploy\",outcome=\"error\"}",
       "0"},
      {"kestrum_rule_evaluations_total{hook=\"build\",outcome=\"error\"}", "1"},
      {"kestrum_runs_started_total{hook=\"deploy\"}", "1"},
      {"kestrum_runs_started_total{hook=\"build\"}", "0"},
      {"kestrum_runs_finished_total{hook=\"deploy\",outcome=\"timed_out\"}",
       "1"},
      {"kestrum_runs_finished_total{hook=\"deploy\",outcome=\"succeeded\"}",
       "0"},
      {"kestrum_run_duration_seconds_count{hook=\"deploy\"}", "1"},
      {"kestrum_run_duration_seconds_sum{hook=\"deploy\"}", "2"},
      {"kestrum_runs_running", "3"},
      {"kestrum_runs_queued", "4"},
      {"kestrum_hooks_loaded", "2"},
      {"kestrum_reloads_total{result=\"success\"}", "1"},
      {"kestrum_reloads_total{result=\"failure\"}", "2"},
      {"kestrum_process_start_time_seconds", "1700000000.5"},
      {"kestrum_build_info{version=\"1.2.3\"}", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value(s, c.series), c.want) << c.series << "\n" << text;
  }
  EXPECT_EQ(text.find("no/such"), std::string::npos) << text;
}

TEST(MetricsTest, RunDurationsLandInTheirBuckets) {
  Metrics m("v", 0);
  m.SetLoadedHooks({"h"});
  // A bound is inclusive ("le"); beyond the last one only +Inf holds it.
  for (double seconds : {0.05, 0.1, 0.2, 3600.0, 7200.0}) {
    m.For("h").CountRunEnded(RunEnd::kSucceeded, seconds);
  }
  auto s = Samples(m.Render({}));
  struct {
    std::string le;
    std::string want;
  } cases[] = {{"0.1", "2"},  {"0.5", "3"},  {"1", "3"},
               {"1800", "3"}, {"3600", "4"}, {"+Inf", "5"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Value(s, "kestrum_run_duration_seconds_bucket{hook=\"h\",le=\"" +
                           c.le + "\"}"),
              c.want)
        << c.le;
  }
  EXPECT_EQ(Value(s, "kestrum_run_duration_seconds_sum{hook=\"h\"}"),
            "10800.35");
  EXPECT_EQ(Value(s,
                  "kestrum_runs_finished_total{hook=\"h\",outcome="
                  "\"succeeded\"}"),
            "5");
}

TEST(MetricsTest, RemovedHookLeavesTheScrapeAndComesBackStillCounting) {
  Metrics m("v", 0);
  m.SetLoadedHooks({"a", "b"});
  m.For("b").CountRequest(200);
  m.SetLoadedHooks({"a"});
  // No longer loaded: its requests count under "".
  m.For("b").CountRequest(200);
  auto s = Samples(m.Render({}));
  EXPECT_EQ(Value(s, "kestrum_http_requests_total{hook=\"b\",code=\"200\"}"),
            "absent");
  // Every family drops the hook, not only the one it was counted in.
  EXPECT_EQ(Value(s, "kestrum_runs_started_total{hook=\"b\"}"), "absent");
  EXPECT_EQ(Value(s, "kestrum_http_requests_total{hook=\"\",code=\"200\"}"),
            "1");
  // The order of IDs does not matter; b's series comes back at 1 from before and rises to 2, while
  // the count made in between stays under "".
  m.SetLoadedHooks({"b", "a"});
  m.For("b").CountRequest(200);
  s = Samples(m.Render({}));
  EXPECT_EQ(Value(s, "kestrum_http_requests_total{hook=\"b\",code=\"200\"}"),
            "2");
}

TEST(MetricsTest, CountsFromManyThreadsWhileHooksChange) {
  Metrics m("v", 0);
  m.SetLoadedHooks({"h"});
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  // Four threads each count 20000 requests through For, which reads the published index without a
  // lock.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) m.For("h").CountRequest(204);
    });
  }
  // Publishing other sets meanwhile never loses "h"'s counts.
  for (int i = 0; i < 200; ++i) {
    // Each call names a new x ID, so each one changes the set and publishes a fresh index while
    // the threads are counting.
    m.SetLoadedHooks({"h", "x" + std::to_string(i)});
  }
  // The threads are joined before Render, so the scrape must show all 4 * 20000 = 80000.
  for (std::thread& t : threads) t.join();
  auto s = Samples(m.Render({}));
  EXPECT_EQ(Value(s, "kestrum_http_requests_total{hook=\"h\",code=\"204\"}"),
            std::to_string(kThreads * kEach));
}

}  // namespace
}  // namespace kestrum::metrics
