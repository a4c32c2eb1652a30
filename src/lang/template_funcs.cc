// The built-in template functions: logic, comparisons, lengths, indexing,
// slicing, printing and escaping.
#include "lang/template_funcs.h"

#include <utility>

#include "base/format.h"
#include "base/strings.h"

namespace kestrum::lang::tmpl {
namespace {

using Args = std::span<const TemplateValue>;
using Kind = TemplateValue::Kind;

constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendUnicodeEscape(std::string& out, uint32_t u) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) {
    out.push_back(kUpperHex[(u >> shift) & 0xF]);
  }
}

// The text an escaper works on: a lone string argument as it is, anything
// else printed as print would.
std::string EscaperInput(Args args) {
  // For example, html "a<b" escapes the string as it is, while html "a" 1 escapes the text that
  // print would give for both arguments.
  if (args.size() == 1 && args[0].kind() == Kind::kString) return args[0].str();
  return SprintTemplateValues(args);
}

// These messages are plain; CallFunction prefixes them with "error calling NAME" and the position.
base::Error Errorf(std::string message) {
  return base::Error::New(std::move(message));
}

// The position that `index`, which must be an integer from 0 to `bound`,
// names in `item`.
base::Result<size_t> IndexArg(const TemplateValue& index,
                              const TemplateValue& item, size_t bound) {
  // `bound` is inclusive, so index passes size-1 and slice passes size. For a size of 3, index
  // accepts 0 to 2 and slice accepts 0 to 3.
  if (index.kind() != Kind::kInt) {
    return Errorf(base::Format("cannot index %s with %s", item.KindName(),
                               index.KindName()));
  }
  int64_t i = index.integer();
  if (i < 0 || static_cast<uint64_t>(i) > bound) {
    return Errorf(base::Format("index out of range: %d", i));
  }
  return static_cast<size_t>(i);
}

// Each further argument indexes the result of the one before it, as in index .m "a" 0. With no
// index arguments, the item itself is returned.
base::Result<TemplateValue> Index(Args args) {
  TemplateValue item = args[0];
  for (const TemplateValue& index : args.subspan(1)) {
    switch (item.kind()) {
      case Kind::kNil:
        return Errorf("index of untyped nil");
      case Kind::kList:
      case Kind::kString: {
        size_t size =
            item.kind() == Kind::kList ? item.list().size() : item.str().size();
        // An empty list or string is refused here, because size-1 would wrap around to the largest
        // size_t. A non-integer index still reaches IndexArg and gets its type error.
        if (size == 0 && index.kind() == Kind::kInt) {
          return Errorf(
              base::Format("index out of range: %d", index.integer()));
        }
        base::Result<size_t> at = IndexArg(index, item, size - 1);
        if (!at.ok()) return at.error();
        if (item.kind() == Kind::kList) {
          item = item.list()[*at];
        } else {
          // Indexing a string gives the byte as an integer, not a character. For example, index
          // "héllo" 1 gives 195, the first byte of é in UTF-8.
          item =
              TemplateValue::Int(static_cast<unsigned char>(item.str()[*at]));
        }
        break;
      }
      case Kind::kMap: {
        if (index.kind() != Kind::kString) {
          return Errorf(base::Format(
              "cannot index map with %s; keys are strings", index.KindName()));
        }
        auto it = item.map().find(index.str());
        // A missing key gives nil. A further index on that nil then fails with "index of untyped
        // nil".
        item = it == item.map().end() ? TemplateValue() : it->second;
        break;
      }
      default:
        return Errorf(
            base::Format("can't index item of type %s", item.KindName()));
    }
  }
  return item;
}

// Indexes default to {0, size, size}. For example, slice "hello" 1 3 gives "el". String offsets
// are in bytes, and a list's optional third index is only checked for order.
base::Result<TemplateValue> Slice(Args args) {
  const TemplateValue& item = args[0];
  Args indexes = args.subspan(1);
  if (indexes.size() > 3) {
    return Errorf(base::Format("too many slice indexes: %d", indexes.size()));
  }
  size_t size = 0;
  switch (item.kind()) {
    case Kind::kNil:
      return Errorf("slice of untyped nil");
    case Kind::kString:
      if (indexes.size() == 3) return Errorf("cannot 3-index slice a string");
      size = item.str().size();
      break;
    case Kind::kList:
      size = item.list().size();
      break;
    default:
      return Errorf(
          base::Format("can't slice item of type %s", item.KindName()));
  }
  size_t idx[3] = {0, size, size};
  for (size_t i = 0; i < indexes.size(); ++i) {
    base::Result<size_t> at = IndexArg(indexes[i], item, size);
    if (!at.ok()) return at.error();
    idx[i] = *at;
  }
  if (idx[0] > idx[1]) {
    return Errorf(base::Format("invalid slice index: %d > %d", idx[0], idx[1]));
  }
  if (idx[1] > idx[2]) {
    return Errorf(base::Format("invalid slice index: %d > %d", idx[1], idx[2]));
  }
  if (item.kind() == Kind::kString) {
    return TemplateValue::String(item.str().substr(idx[0], idx[1] - idx[0]));
  }
  const TemplateValue::List& list = item.list();
  return TemplateValue::MakeList(
      TemplateValue::List(list.begin() + static_cast<std::ptrdiff_t>(idx[0]),
                          list.begin() + static_cast<std::ptrdiff_t>(idx[1])));
}

// A string's length is its byte count, so len "é" is 2.
base::Result<TemplateValue> Len(Args args) {
  switch (args[0].kind()) {
    case Kind::kString:
      return TemplateValue::Int(static_cast<int64_t>(args[0].str().size()));
    case Kind::kList:
      return TemplateValue::Int(static_cast<int64_t>(args[0].list().size()));
    case Kind::kMap:
      return TemplateValue::Int(static_cast<int64_t>(args[0].map().size()));
    default:
      return Errorf(base::Format("len of type %s", args[0].KindName()));
  }
}

// True when the first argument equals any of the others, so eq 2 1 2 is true. The loop stops at
// the first match, which means an incomparable pair after it is never checked.
base::Result<TemplateValue> Eq(Args args) {
  // The registration allows a single argument, so this line gives that case its own message
  // instead of the generic arity error.
  if (args.size() < 2) return Errorf("missing argument for comparison");
  for (const TemplateValue& other : args.subspan(1)) {
    base::Result<bool> equal = EqualValues(args[0], other);
    if (!equal.ok()) return equal.error();
    if (*equal) return TemplateValue::Bool(true);
  }
  return TemplateValue::Bool(false);
}

base::Result<TemplateValue> Ne(Args args) {
  base::Result<bool> equal = EqualValues(args[0], args[1]);
  if (!equal.ok()) return equal.error();
  return TemplateValue::Bool(!*equal);
}

// lt, le, gt and ge: `want` tells which orders of a and b make it true.
template <bool kLess, bool kEqual, bool kGreater>
base::Result<TemplateValue> Ordered(Args args) {
  // The three template flags give the result for less, equal and greater. For example, le is
  // <true, true, false>.
  base::Result<int> order = CompareValues(args[0], args[1]);
  if (!order.ok()) return order.error();
  bool truth = *order < 0 ? kLess : *order == 0 ? kEqual : kGreater;
  return TemplateValue::Bool(truth);
}

base::Result<TemplateValue> Printf(Args args) {
  if (args[0].kind() != Kind::kString) {
    return Errorf(
        base::Format("format must be a string, not %s", args[0].KindName()));
  }
  return TemplateValue::String(
      FormatTemplateValues(args[0].str(), args.subspan(1)));
}

// The plain function pointer is wrapped into TemplateFunction's std::function.
TemplateFunction Fixed(int n, base::Result<TemplateValue> (*fn)(Args)) {
  return TemplateFunction{.min_args = n, .variadic = false, .call = fn};
}
TemplateFunction Variadic(int min, base::Result<TemplateValue> (*fn)(Args)) {
  return TemplateFunction{.min_args = min, .variadic = true, .call = fn};
}

}  // namespace

// The map is built once, on first use. C++ makes the initialisation of a function-local static
// thread-safe. And and or are left out because the executor handles them lazily.
const TemplateFuncMap& Builtins() {
  static const TemplateFuncMap kBuiltins = {
      {"not", Fixed(1,
                    [](Args a) -> base::Result<TemplateValue> {
                      return TemplateValue::Bool(!a[0].Truth());
                    })},
      {"eq", Variadic(1, Eq)},
      {"ne", Fixed(2, Ne)},
      {"lt", Fixed(2, Ordered<true, false, false>)},
      {"le", Fixed(2, Ordered<true, true, false>)},
      {"gt", Fixed(2, Ordered<false, false, true>)},
      {"ge", Fixed(2, Ordered<false, true, true>)},
      {"len", Fixed(1, Len)},
      {"index", Variadic(1, Index)},
      {"slice", Variadic(1, Slice)},
      {"print", Variadic(0,
                         [](Args a) -> base::Result<TemplateValue> {
                           return TemplateValue::String(
                               SprintTemplateValues(a));
                         })},
      {"println", Variadic(0,
                           [](Args a) -> base::Result<TemplateValue> {
                             return TemplateValue::String(
                                 SprintlnTemplateValues(a));
                           })},
      {"printf", Variadic(1, Printf)},
      {"js", Variadic(0,
                      [](Args a) -> base::Result<TemplateValue> {
                        return TemplateValue::String(JSEscape(EscaperInput(a)));
                      })},
      {"html", Variadic(0,
                        [](Args a) -> base::Result<TemplateValue> {
                          return TemplateValue::String(
                              HTMLEscape(EscaperInput(a)));
                        })},
      {"urlquery", Variadic(0,
                            [](Args a) -> base::Result<TemplateValue> {
                              return TemplateValue::String(
                                  URLQueryEscape(EscaperInput(a)));
                            })},
  };
  return kBuiltins;
}

bool IsLazyBuiltin(std::string_view name) {
  return name == "and" || name == "or";
}

std::string JSEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c >= 0x80) {
      base::DecodedRune r = base::DecodeRune(s);
      // A byte that does not start valid UTF-8 is consumed alone and replaced by the escape of
      // base::kRuneError.
      if (r.rune == base::kRuneError && r.width == 1) {
        AppendUnicodeEscape(out, base::kRuneError);
      } else if (base::IsPrintRune(r.rune)) {
        out.append(s.substr(0, static_cast<size_t>(r.width)));
      } else if (r.rune > 0xFFFF) {
        uint32_t v = static_cast<uint32_t>(r.rune) - 0x10000;
        AppendUnicodeEscape(out, 0xD800 + (v >> 10));
        AppendUnicodeEscape(out, 0xDC00 + (v & 0x3FF));
      } else {
        AppendUnicodeEscape(out, static_cast<uint32_t>(r.rune));
      }
      s.remove_prefix(static_cast<size_t>(r.width));
      continue;
    }
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      // \' would not be valid JSON; the code point escape is valid in both.
      case '\'':
      case '<':
      case '>':
      case '&':
      case '=':
        AppendUnicodeEscape(out, c);
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendUnicodeEscape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    s.remove_prefix(1);
  }
  return out;
}

// Works byte by byte, so non-ASCII bytes pass through unchanged. NUL becomes the UTF-8 encoding of
// U+FFFD.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\0':
        out.append("\uFFFD");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Uses form encoding: space becomes '+' and every other byte except letters, digits and -_.~
// becomes %XX. For example, "a b&c" gives "a+b%26c".
std::string URLQueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                      c == '.' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  return out;
}

base::Result<bool> EqualValues(const TemplateValue& a, const TemplateValue& b) {
  // Nil equals only nil. Comparing nil with any other value gives false rather than an error.
  if (a.is_nil() || b.is_nil()) return a.is_nil() && b.is_nil();
  // Kinds must match exactly, so eq 1 1.0 fails because an int is compared with a float. Lists and
  // maps are refused below.
  if (a.kind() != b.kind()) return Errorf("incompatible types for comparison");
  switch (a.kind()) {
    case Kind::kBool:
      return a.boolean() == b.boolean();
    case Kind::kInt:
      return a.integer() == b.integer();
    case Kind::kFloat:
      return a.floating() == b.floating();
    case Kind::kString:
      return a.str() == b.str();
    default:
      return Errorf(base::Format("non-comparable type %s", a.KindName()));
  }
}

// Returns -1, 0 or 1. The kind check comes first, so lt 1 true reports "invalid type", while lt 1
// "a" reports "incompatible types".
base::Result<int> CompareValues(const TemplateValue& a,
                                const TemplateValue& b) {
  auto ordered = [](const TemplateValue& v) {
    return v.kind() == Kind::kInt || v.kind() == Kind::kFloat ||
           v.kind() == Kind::kString;
  };
  if (!ordered(a) || !ordered(b)) return Errorf("invalid type for comparison");
  if (a.kind() != b.kind()) return Errorf("incompatible types for comparison");
  auto sign = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
  switch (a.kind()) {
    case Kind::kInt:
      return sign(a.integer(), b.integer());
    case Kind::kFloat:
      return sign(a.floating(), b.floating());
    default:
      return sign(a.str(), b.str());
  }
}

}  // namespace kestrum::lang::tmpl
