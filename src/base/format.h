// printf-style formatting with the verbs kestrum's messages use.
//
// Verbs: %s %v (text, number, bool, error message, list as [a b]),
// %+v (as %v; records print {Field:value ...}), %#v (source literal: a text
// in double quotes), %q (quoted text; a list of texts as ["a" "b"]; of an
// integer, the quoted character), %d (decimal), %x %X (hex of an integer, or
// two digits a byte of a text), %b %o %O (binary, octal, octal with 0o),
// %c (the character an integer names), %U (U+0041), %e %E %f %F %g %G and
// %.Nf (floats; %v and %g give the shortest form that reads back), %t
// (bool), %T (type name), %% (a percent sign). Flags: '+', '-', '#', ' ',
// '0', width and precision (at most 1,000,000 each). Every verb stays: the
// template engine's printf hands operators' formats straight through.
// A verb with no argument left prints "%!v(MISSING)"; extra arguments are
// appended as "%!(EXTRA type=value)".
//
// The Escaped variants (FormatEscaped and friends) escape the control
// characters in what each argument prints (see EscapeControls) and keep the
// format as written: text bound for a log, where an argument must not be able
// to start a line of its own or send a terminal escape. A RawText argument
// is taken as it is even there.
#ifndef KESTRUM_BASE_FORMAT_H_
#define KESTRUM_BASE_FORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace kestrum::base {

// Flags of one verb, handed to records that print themselves.
struct FormatSpec {
  char verb = 'v';
  bool plus = false;   // '+'
  bool sharp = false;  // '#'
  bool zero = false;   // '0'
  bool minus = false;  // '-'
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
  bool space = false;  // ' ': a space where a plus sign could go
};

// Text that the Escaped formatters print as it is, control characters and
// all: for the few texts that must keep their line structure (command
// output, the program's own multi-line messages). Holds a view of the text.
class RawText {
 public:
  explicit RawText(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// What the formatters do with control characters in an argument's text.
enum class ArgText { kAsIs, kEscapeControls };

// One argument of Format. Holds a view of the value: it must not outlive the
// full expression that made it. Records take part by defining a member
//   void FormatTo(std::string& out, const FormatSpec& fspec) const;
// and, for %T, a static constexpr std::string_view kTypeName.
class FormatArg {
 public:
  enum class Type { kString, kInt, kUint, kBool, kDouble, kError, kStrings, kRecord };

  FormatArg(std::string_view s) : type_(Type::kString), str_(s) {}  // NOLINT
  FormatArg(const std::string& s) : type_(Type::kString), str_(s) {}  // NOLINT
  FormatArg(const char* s) : type_(Type::kString), str_(s) {}  // NOLINT
  // A text the Escaped formatters leave alone; otherwise a plain text.
  FormatArg(const RawText& s)  // NOLINT
      : type_(Type::kString), str_(s.text()), raw_(true) {}
  FormatArg(bool b) : type_(Type::kBool), int_(b) {}  // NOLINT
  FormatArg(double d) : type_(Type::kDouble), double_(d) {}  // NOLINT
  FormatArg(const Error& e) : type_(Type::kError), ptr_(&e) {}  // NOLINT
  FormatArg(const std::vector<std::string>& v)  // NOLINT
      : type_(Type::kStrings), ptr_(&v) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
             !std::is_same_v<I, char>)
  FormatArg(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      type_ = Type::kInt;
      int_ = static_cast<int64_t>(i);
    } else {
      type_ = Type::kUint;
      uint_ = static_cast<uint64_t>(i);
    }
  }
  template <typename R>
    requires requires(const R& r, std::string& out, const FormatSpec& fspec) {
      r.FormatTo(out, fspec);
    }
  FormatArg(const R& r)  // NOLINT
      : type_(Type::kRecord),
        ptr_(&r),
        record_fn_([](const void* p, std::string& out, const FormatSpec& fspec) {
          static_cast<const R*>(p)->FormatTo(out, fspec);
        }),
        type_name_(TypeNameOf<R>()) {}

  Type type() const { return type_; }
  // True for a RawText.
  bool raw() const { return raw_; }
  // Appends this argument formatted with `fspec` to `out`.
  void AppendTo(std::string& out, const FormatSpec& fspec) const;
  // The name %T prints.
  std::string_view TypeName() const;

 private:
  template <typename R>
  static constexpr std::string_view TypeNameOf() {
    if constexpr (requires { R::kTypeName; }) {
      return R::kTypeName;
    } else {
      return "record";
    }
  }

  Type type_ = Type::kString;
  std::string_view str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
  const void* ptr_ = nullptr;
  void (*record_fn_)(const void*, std::string&, const FormatSpec&) = nullptr;
  std::string_view type_name_;
  bool raw_ = false;
};

// Formats `args` by `format`.
std::string FormatArgs(std::string_view format, const FormatArg* args,
                       size_t count, ArgText mode = ArgText::kAsIs);
// Appends to `out` instead of returning a new string.
void AppendFormatArgs(std::string& out, std::string_view format,
                      const FormatArg* args, size_t count,
                      ArgText mode = ArgText::kAsIs);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatArgs(format, list, sizeof...(Args));
  }
}

template <typename... Args>
void AppendFormat(std::string& out, std::string_view format,
                  const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    AppendFormatArgs(out, format, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    AppendFormatArgs(out, format, list, sizeof...(Args));
  }
}

template <typename... Args>
std::string FormatEscaped(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, nullptr, 0, ArgText::kEscapeControls);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatArgs(format, list, sizeof...(Args), ArgText::kEscapeControls);
  }
}

template <typename... Args>
void AppendFormatEscaped(std::string& out, std::string_view format,
                         const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    AppendFormatArgs(out, format, nullptr, 0, ArgText::kEscapeControls);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    AppendFormatArgs(out, format, list, sizeof...(Args),
                     ArgText::kEscapeControls);
  }
}

// The "plain" joining of values: their %v forms, with a space between two
// neighbours only when neither of them is a text.
std::string SprintArgs(const FormatArg* args, size_t count,
                       ArgText mode = ArgText::kAsIs);
// The "line" joining: %v forms separated by single spaces, then "\n".
std::string SprintlnArgs(const FormatArg* args, size_t count,
                         ArgText mode = ArgText::kAsIs);

template <typename... Args>
std::string Sprint(const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return SprintArgs(list, sizeof...(Args));
}
template <typename... Args>
std::string Sprintln(const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return SprintlnArgs(list, sizeof...(Args));
}
template <typename... Args>
std::string SprintEscaped(const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return SprintArgs(list, sizeof...(Args), ArgText::kEscapeControls);
}
template <typename... Args>
std::string SprintlnEscaped(const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return SprintlnArgs(list, sizeof...(Args), ArgText::kEscapeControls);
}

// A text in double quotes with backslash escapes for quotes, backslashes,
// control characters and bytes that are not valid UTF-8 (\xNN); printable
// Unicode is kept as it is.
std::string Quote(std::string_view s);

// `s` with its control characters escaped, for a log line: the C0 controls
// and DEL as \xHH (a line feed is \x0a), the C1 controls U+0080..U+009F as
// \u00HH, and the bytes 0x80..0x9F that are not part of valid UTF-8 as \xHH,
// since an 8-bit terminal takes them for C1 controls. Everything else stays
// as it is: printable text, backslashes, the other invalid bytes. The result
// is for reading, not for reading back: a backslash is not escaped.
std::string EscapeControls(std::string_view s);
// Appends EscapeControls(s) to `out`.
void AppendEscapedControls(std::string& out, std::string_view s);

}  // namespace kestrum::base

#endif  // KESTRUM_BASE_FORMAT_H_
