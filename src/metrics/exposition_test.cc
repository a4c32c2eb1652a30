/*
 * Table-driven tests of the exposition helpers. Label and HELP escaping are checked side by side,
 * since they differ only on the double quote. Value formatting is checked for integers, fractions,
 * infinities, NaN and exponent form. The writer tests compare the exact text of two families with
 * escaped labels through both Sample overloads. The histogram tests require cumulative buckets, a
 * +Inf bucket equal to the count, and "le" as the only label when the caller passes none.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kestrum::metrics {
namespace {

TEST(ExpositionTest, EscapesLabelValuesAndHelp) {
  struct {
    std::string_view in;
    std::string want_label;
    std::string want_help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
      // Other bytes, tabs and UTF-8 included, stay as they are.
      {"t\tä", "t\tä", "t\tä"},
      {"", "", ""},
  };
  // Each input goes through both escapers, which differ only in how they treat the double quote.
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.want_label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.want_help) << c.in;
  }
}

TEST(ExpositionTest, FormatsValues) {
  struct {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {3, "3"},
      {-2, "-2"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {1765843200.25, "1765843200.25"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
      {1e300, "1e+300"},
  };
  // 1765843200.25 takes the shortest-form path because of its fraction, while 1e300 is whole but
  // above 2^53, so it prints in exponent form.
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in), c.want) << c.in;
}

TEST(ExpositionTest, WritesFamiliesAndSamples) {
  ExpositionWriter w;
  // In the HELP text the quotes stay, while the line feed becomes \n.
  w.Family("k_requests_total", Type::kCounter, "Requests, by \"hook\".\nMore");
  w.Sample("k_requests_total", {{"hook", "a\"b"}, {"code", "200"}},
           uint64_t{7});
  // Backslash and line feed in a label value are both escaped.
  w.Sample("k_requests_total", {{"hook", "x\\y\nz"}}, uint64_t{0});
  w.Family("k_up", Type::kGauge, "Up.");
  // An empty label span with a double value gives the bare "k_up 1.5" line.
  w.Sample("k_up", std::span<const Label>(), 1.5);
  EXPECT_EQ(w.text(),
            "# HELP k_requests_total Requests, by \"hook\".\\nMore\n"
            "# TYPE k_requests_total counter\n"
            "k_requests_total{hook=\"a\\\"b\",code=\"200\"} 7\n"
            "k_requests_total{hook=\"x\\\\y\\nz\"} 0\n"
            "# HELP k_up Up.\n"
            "# TYPE k_up gauge\n"
            "k_up 1.5\n");
}

TEST(ExpositionTest, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  const std::vector<double> bounds = {0.1, 1, 2.5};
  struct {
    std::vector<uint64_t> counts;  // per bucket, the last above every bound
    double sum;
    std::string want;
  } cases[] = {
      {{0, 0, 0, 0},
       0,
       "h_bucket{hook=\"a\",le=\"0.1\"} 0\n"
       "h_bucket{hook=\"a\",le=\"1\"} 0\n"
       "h_bucket{hook=\"a\",le=\"2.5\"} 0\n"
       "h_bucket{hook=\"a\",le=\"+Inf\"} 0\n"
       "h_sum{hook=\"a\"} 0\n"
       "h_count{hook=\"a\"} 0\n"},
      {{1, 2, 0, 4},
       40.75,
       "h_bucket{hook=\"a\",le=\"0.1\"} 1\n"
       "h_bucket{hook=\"a\",le=\"1\"} 3\n"
       "h_bucket{hook=\"a\",le=\"2.5\"} 3\n"
       "h_bucket{hook=\"a\",le=\"+Inf\"} 7\n"
       "h_sum{hook=\"a\"} 40.75\n"
       "h_count{hook=\"a\"} 7\n"},
  };
  for (const auto& c : cases) {
    ExpositionWriter w;
    Label hook[] = {{"hook", "a"}};
    // In the second case, per-bucket counts 1, 2, 0, 4 must come out as 1, 3, 3, 7, with a count
    // equal to the +Inf total of 7.
    w.Histogram("h", hook, bounds, c.counts, c.sum);
    EXPECT_EQ(w.text(), c.want);
  }
  // Without labels, "le" is the only one.
  ExpositionWriter w;
  const uint64_t counts[] = {0, 1, 0, 0};
  w.Histogram("h", {}, bounds, counts, 0.5);
  // Counts {0, 1, 0, 0} put the single observation in the le="1" bucket.
  EXPECT_NE(w.text().find("h_bucket{le=\"1\"} 1\n"), std::string::npos)
      << w.text();
  EXPECT_NE(w.text().find("h_count 1\n"), std::string::npos) << w.text();
}

}  // namespace
}  // namespace kestrum::metrics
