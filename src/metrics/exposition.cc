// The Prometheus text exposition format (version 0.0.4).
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace kestrum::metrics {

// Reserves the input's size, which is the result's length when nothing needs escaping; each escape
// adds one byte, so a"b (3 bytes) becomes a\"b (4 bytes).
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Works like label escaping except that a double quote passes through, since Family writes HELP
// text unquoted.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double value) {
  // NaN and infinities are handled first, because the trunc test and the int64 cast below have no
  // meaning for them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Counts and whole seconds read best as plain integers; beyond 2^53 a
  // double no longer holds every integer, so the general form is honest.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    // For example 3.0 gives "3", and -0.0 gives "0" because the cast drops the sign of zero.
    return std::to_string(static_cast<int64_t>(value));
  }
  char buf[32];
  // Without a precision, std::to_chars gives the shortest round-trip form, so 0.1 prints "0.1" and
  // 1e300 prints "1e+300".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 32 bytes hold the longest shortest form of a double
  return std::string(buf, end);
}

// Writes both header lines for one family; the HELP text is escaped, but the name is written as
// given.
void ExpositionWriter::Family(std::string_view name, Type type,
                              std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += EscapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  switch (type) {
    case Type::kCounter:
      out_ += " counter\n";
      break;
    case Type::kGauge:
      out_ += " gauge\n";
      break;
    case Type::kHistogram:
      out_ += " histogram\n";
      break;
  }
}

void ExpositionWriter::Series(std::string_view name, std::string_view suffix,
                              std::span<const Label> labels,
                              const Label* extra) {
  out_ += name;
  out_ += suffix;
  // With no labels and no extra label, the series is the bare name plus suffix, with no braces.
  if (labels.empty() && extra == nullptr) return;
  out_ += '{';
  bool first = true;
  // Separates labels with commas and escapes only the values; label names are written as given.
  auto add = [&](const Label& label) {
    if (!first) out_ += ',';
    first = false;
    out_ += label.name;
    out_ += "=\"";
    out_ += EscapeLabelValue(label.value);
    out_ += '"';
  };
  for (const Label& label : labels) add(label);
  // The extra label, which is the histogram's "le", goes after the caller's labels.
  if (extra != nullptr) add(*extra);
  out_ += '}';
}

void ExpositionWriter::Sample(std::string_view name,
                              std::span<const Label> labels, double value) {
  Series(name, "", labels, nullptr);
  out_ += ' ';
  out_ += FormatValue(value);
  out_ += '\n';
}

void ExpositionWriter::Sample(std::string_view name,
                              std::span<const Label> labels, uint64_t value) {
  Series(name, "", labels, nullptr);
  out_ += ' ';
  out_ += std::to_string(value);
  out_ += '\n';
}

void ExpositionWriter::Histogram(std::string_view name,
                                 std::span<const Label> labels,
                                 std::span<const double> bounds,
                                 std::span<const uint64_t> counts, double sum) {
  // The +Inf bucket holds every observation: it is also the count.
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= bounds.size(); ++i) {
    if (i < counts.size()) cumulative += counts[i];
    std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
    Label bucket{"le", le};
    Series(name, "_bucket", labels, &bucket);
    out_ += ' ';
    out_ += std::to_string(cumulative);
    out_ += '\n';
  }
  Series(name, "_sum", labels, nullptr);
  out_ += ' ';
  out_ += FormatValue(sum);
  out_ += '\n';
  Series(name, "_count", labels, nullptr);
  out_ += ' ';
  // The count reuses the +Inf cumulative total, so the two lines always agree.
  out_ += std::to_string(cumulative);
  out_ += '\n';
}

}  // namespace kestrum::metrics
