// printf-style formatting: the pass over a format that hands each verb its
// argument, and the entry points.
#include "base/format.h"

#include <string>

#include "base/format_internal.h"
#include "base/result.h"
#include "base/strings.h"

namespace kestrum::base {

using internal::AppendBadVerb;
using internal::kMaxNumber;

namespace {

// Reads a decimal number at format[i]; false (with i at the end) when it
// grows past kMaxNumber, false with i unchanged when there is no digit.
bool ParseNumber(std::string_view format, size_t& i, int& num) {
  num = 0;
  bool found = false;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    if (num > kMaxNumber) {
      i = format.size();
      return false;
    }
    num = num * 10 + (format[i] - '0');
    found = true;
    ++i;
  }
  return found;
}

// The state of one pass over a format.
struct Scanner {
  std::string_view format;
  const FormatArg* args;
  size_t count;
  size_t i = 0;
  size_t arg_num = 0;
  bool reordered = false;    // an explicit [n] index was used
  bool good_arg_num = true;  // the last [n] index was valid

  // Reads an optional explicit argument index "[n]" (1-based) at i; returns
  // whether one was found.
  bool ArgIndex() {
    if (i >= format.size() || format[i] != '[') return false;
    reordered = true;
    size_t close = format.find(']', i + 1);
    if (close == std::string_view::npos || format.size() - i < 3) {
      ++i;
      good_arg_num = false;
      return false;
    }
    size_t at = i + 1;
    int n = 0;
    bool ok = ParseNumber(format.substr(0, close), at, n) && at == close;
    i = close + 1;
    if (ok && n >= 1 && static_cast<size_t>(n) <= count) {
      arg_num = static_cast<size_t>(n) - 1;
      return true;
    }
    good_arg_num = false;
    return ok;
  }

  // Takes the next argument as a width or precision given by '*'. The
  // argument shows its value only through printing, so it is printed in
  // decimal and read back.
  bool IntFromArg(int& num) {
    if (arg_num >= count) return false;
    const FormatArg& arg = args[arg_num++];
    if (arg.type() != FormatArg::Type::kInt &&
        arg.type() != FormatArg::Type::kUint) {
      return false;
    }
    std::string text;
    arg.AppendTo(text, FormatSpec{.verb = 'd'});
    Result<int64_t> value = ParseInt64(text);
    if (!value.ok() || *value > kMaxNumber || *value < -kMaxNumber) {
      return false;
    }
    num = static_cast<int>(*value);
    return true;
  }
};

// Appends what `print` writes for `arg`, escaped under kEscapeControls
// unless `arg` is a RawText. Escaping what was written, whatever the verb,
// covers records and error texts alike, and leaves %q's output unchanged:
// quoting already turned every control character into an escape.
template <typename Print>
void AppendArg(std::string& out, const FormatArg& arg, ArgText mode,
               Print print) {
  size_t from = out.size();
  print();
  if (mode == ArgText::kEscapeControls && !arg.raw()) {
    internal::EscapeControlsFrom(out, from);
  }
}

}  // namespace

void AppendFormatArgs(std::string& out, std::string_view format,
                      const FormatArg* args, size_t count, ArgText mode) {
  Scanner scan{format, args, count};
  const size_t end = format.size();
  size_t& i = scan.i;
  while (i < end) {
    size_t literal = i;
    while (i < end && format[i] != '%') ++i;
    out.append(format.substr(literal, i - literal));
    if (i >= end) break;
    ++i;  // the '%'

    FormatSpec fspec;
    scan.good_arg_num = true;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        fspec.sharp = true;
      } else if (c == '0') {
        fspec.zero = !fspec.minus;  // zero padding only on the left
      } else if (c == '+') {
        fspec.plus = true;
      } else if (c == '-') {
        fspec.minus = true;
        fspec.zero = false;
      } else if (c == ' ') {
        fspec.space = true;
      } else {
        break;
      }
    }

    bool after_index = scan.ArgIndex();
    if (i < end && format[i] == '*') {
      ++i;
      int width = 0;
      if (!scan.IntFromArg(width)) {
        out.append("%!(BADWIDTH)");
      } else {
        if (width < 0) {
          width = -width;
          fspec.minus = true;
          fspec.zero = false;
        }
        fspec.width = width;
      }
      after_index = false;
    } else {
      int width = 0;
      if (ParseNumber(format, i, width)) {
        fspec.width = width;
        // "%[1]2d" names the argument before its width: not allowed.
        if (after_index) scan.good_arg_num = false;
      }
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) scan.good_arg_num = false;
      after_index = scan.ArgIndex();
      if (i < end && format[i] == '*') {
        ++i;
        int precision = 0;
        if (!scan.IntFromArg(precision) || precision < 0) {
          out.append("%!(BADPREC)");
        } else {
          fspec.precision = precision;
        }
        after_index = false;
      } else {
        int precision = 0;
        ParseNumber(format, i, precision);
        fspec.precision = precision;  // "%.f" means precision 0
      }
    }
    if (!after_index) after_index = scan.ArgIndex();

    if (i >= end) {
      out.append("%!(NOVERB)");
      break;
    }
    DecodedRune verb = DecodeRune(format.substr(i));
    std::string_view verb_text =
        format.substr(i, static_cast<size_t>(verb.width));
    i += static_cast<size_t>(verb.width);

    if (verb.rune == '%') {
      out.push_back('%');  // takes no argument, ignores width and precision
    } else if (!scan.good_arg_num) {
      out.append("%!").append(verb_text).append("(BADINDEX)");
    } else if (scan.arg_num >= count) {
      out.append("%!").append(verb_text).append("(MISSING)");
    } else if (verb.rune >= 0x80) {
      const FormatArg& arg = args[scan.arg_num++];
      AppendArg(out, arg, mode, [&] { AppendBadVerb(out, verb_text, arg); });
    } else {
      fspec.verb = static_cast<char>(verb.rune);
      const FormatArg& arg = args[scan.arg_num++];
      AppendArg(out, arg, mode, [&] { arg.AppendTo(out, fspec); });
    }
  }

  if (!scan.reordered && scan.arg_num < count) {
    out.append("%!(EXTRA ");
    for (size_t k = scan.arg_num; k < count; ++k) {
      if (k > scan.arg_num) out.append(", ");
      std::string_view type = args[k].TypeName();
      if (type == "<nil>") {
        out.append("<nil>");
        continue;
      }
      out.append(type).push_back('=');
      AppendArg(out, args[k], mode,
                [&] { args[k].AppendTo(out, FormatSpec{}); });
    }
    out.push_back(')');
  }
}

std::string FormatArgs(std::string_view format, const FormatArg* args,
                       size_t count, ArgText mode) {
  std::string out;
  AppendFormatArgs(out, format, args, count, mode);
  return out;
}

std::string SprintArgs(const FormatArg* args, size_t count, ArgText mode) {
  std::string out;
  bool prev_text = false;
  for (size_t k = 0; k < count; ++k) {
    bool text = args[k].type() == FormatArg::Type::kString;
    if (k > 0 && !text && !prev_text) out.push_back(' ');
    AppendArg(out, args[k], mode, [&] { args[k].AppendTo(out, FormatSpec{}); });
    prev_text = text;
  }
  return out;
}

std::string SprintlnArgs(const FormatArg* args, size_t count, ArgText mode) {
  std::string out;
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) out.push_back(' ');
    AppendArg(out, args[k], mode, [&] { args[k].AppendTo(out, FormatSpec{}); });
  }
  out.push_back('\n');
  return out;
}

}  // namespace kestrum::base
