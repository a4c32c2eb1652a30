// The Prometheus text exposition format (version 0.0.4): families with
// their HELP and TYPE lines, samples with escaped labels, and histograms.
#ifndef KESTRUM_METRICS_EXPOSITION_H_
#define KESTRUM_METRICS_EXPOSITION_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kestrum::metrics {

// The Content-Type of a scrape answer.
inline constexpr char kExpositionContentType[] =
    "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};

enum class Type { kCounter, kGauge, kHistogram };

// A label value as the format wants it between double quotes: backslash,
// double quote and line feed escaped as \\, \" and \n; other bytes as they
// are.
std::string EscapeLabelValue(std::string_view value);

// A HELP text: backslash and line feed escaped (a double quote stays).
std::string EscapeHelp(std::string_view help);

// A sample value: an integral value below 2^53 without fraction or
// exponent, "+Inf", "-Inf", "NaN", else the shortest text that reads back
// as the same double.
std::string FormatValue(double value);

// Builds one scrape's text. Call Family once per metric name, then that
// family's samples, before the next family; the writer does not check the
// order. Not thread-safe.
class ExpositionWriter {
 public:
  // Writes "# HELP name help" and "# TYPE name type".
  void Family(std::string_view name, Type type, std::string_view help);

  // Writes `name{labels} value` ("name value" without labels).
  void Sample(std::string_view name, std::span<const Label> labels,
              double value);
  void Sample(std::string_view name, std::span<const Label> labels,
              uint64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels,
              uint64_t value) {
    Sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
  }

  // Writes a histogram's series: name_bucket for each of `bounds` (upper
  // bounds, ascending) and for "+Inf", with the cumulative counts; then
  // name_sum (`sum`) and name_count. `counts` holds the observations of
  // each bucket alone, bounds.size() + 1 entries, the last one for those
  // above every bound. The "le" label follows `labels`.
  void Histogram(std::string_view name, std::span<const Label> labels,
                 std::span<const double> bounds,
                 std::span<const uint64_t> counts, double sum);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Series(std::string_view name, std::string_view suffix,
              std::span<const Label> labels, const Label* extra);
  std::string out_;
};

}  // namespace kestrum::metrics

#endif  // KESTRUM_METRICS_EXPOSITION_H_
