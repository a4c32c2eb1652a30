// YAML reading through yaml-cpp, and the YAML 1.1 typing of its scalars.
#include "hook/yaml_typing.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/hex.h"
#include "base/strings.h"

namespace kestrum::hook {
namespace {

using Kind = YAMLValue::Kind;

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";

// Aliases let a short text name the same subtree many times. Without them a
// document cannot hold more nodes than it has bytes (every node takes at
// least one), so a tree larger than this allowance is alias expansion run
// wild and is refused before it exhausts memory.
size_t NodeAllowance(size_t text_size) { return 4 * text_size + 100000; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view e : set) {
    if (s == e) return true;
  }
  return false;
}

// Parses `s` (underscores already removed, no leading '+') as a double;
// false unless all of it is read and the value fits.
bool ParseDouble(std::string_view s, double& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool TypeInteger(std::string_view s, YAMLValue& v) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || !IsDigit(body[0])) return false;
  int base = 10;
  std::string_view digits = body;
  int digit_count = 0;
  if (body.starts_with("0b")) {
    base = 2;
    digits.remove_prefix(2);
  } else if (body.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (body[0] == '0' && body.size() > 1) {
    base = 8;
    digits.remove_prefix(1);
    digit_count = 1;  // the leading 0 is a digit of the value
  } else if (body[0] == '0') {
    digits = "0";
  }
  uint64_t magnitude = 0;
  bool overflow = false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : digits) {
    if (c == '_') continue;
    int d = base::HexDigitValue(c);
    if (d < 0 || d >= base) return false;
    ++digit_count;
    auto ud = static_cast<uint64_t>(d);
    if (magnitude > (kMax - ud) / static_cast<uint64_t>(base)) {
      overflow = true;
    } else if (!overflow) {
      magnitude = magnitude * static_cast<uint64_t>(base) + ud;
    }
  }
  if (digit_count == 0) return false;
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // of INT64_MIN
  if (negative && !overflow && magnitude <= kMinMagnitude) {
    v.kind = Kind::kInt;
    v.integer = magnitude == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                           : -static_cast<int64_t>(magnitude);
    return true;
  }
  if (!negative && !overflow) {
    if (magnitude <=
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      v.kind = Kind::kInt;
      v.integer = static_cast<int64_t>(magnitude);
    } else {
      v.kind = Kind::kUint;
      v.uinteger = magnitude;
    }
    return true;
  }
  // Too large for 64 bits: a decimal still has a floating-point value.
  if (base != 10) return false;
  std::string clean = negative ? "-" : "";
  for (char c : digits) {
    if (c != '_') clean.push_back(c);
  }
  if (!ParseDouble(clean, v.number)) return false;
  v.kind = Kind::kFloat;
  return true;
}

// [-+]?([0-9][0-9_]*)?\.[0-9.]*([eE][-+][0-9]+)?
bool TypeFloat(std::string_view s, YAMLValue& v) {
  size_t i = 0;
  const size_t n = s.size();
  std::string clean;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') clean.push_back('-');
    ++i;
  }
  bool any_digit = false;
  if (i < n && IsDigit(s[i])) {
    while (i < n && (IsDigit(s[i]) || s[i] == '_')) {
      if (s[i] != '_') clean.push_back(s[i]);
      ++i;
    }
    any_digit = true;
  }
  if (i >= n || s[i] != '.') return false;
  clean.push_back('.');
  ++i;
  while (i < n && (IsDigit(s[i]) || s[i] == '.')) {
    any_digit = any_digit || IsDigit(s[i]);
    clean.push_back(s[i]);
    ++i;
  }
  if (!any_digit) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    clean.push_back('e');
    ++i;
    if (i >= n || (s[i] != '+' && s[i] != '-')) return false;
    clean.push_back(s[i]);
    ++i;
    size_t first = i;
    while (i < n && IsDigit(s[i])) clean.push_back(s[i++]);
    if (i == first) return false;
  }
  if (i != n) return false;
  // "1.2.3" passes the pattern but is no number; it stays text.
  if (!ParseDouble(clean, v.number)) return false;
  v.kind = Kind::kFloat;
  return true;
}

std::string MarkText(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0) return "";
  return "line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1) + ": ";
}

base::Error ErrorAt(const YAML::Mark& mark, std::string_view message) {
  return base::Error::New(MarkText(mark) + std::string(message));
}

// Types a scalar by its tag: "?" is a plain scalar, "!" a quoted or block
// one; the core-schema tags name a type the scalar must have.
base::Error TypeScalar(const YAML::Node& node, YAMLValue& out) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  if (tag == "?" || tag.empty()) {
    YAMLValue typed = TypePlainScalar(text);
    typed.line = out.line;
    typed.column = out.column;
    out = std::move(typed);
    return {};
  }
  bool checked =
      tag == kTagNull || tag == kTagBool || tag == kTagInt || tag == kTagFloat;
  if (!checked) {
    // "!" and !!str, and tags this reader has no type for: the text as is.
    out.kind = Kind::kString;
    out.text = text;
    return {};
  }
  YAMLValue typed = TypePlainScalar(text);
  if (tag == kTagFloat && typed.kind == Kind::kInt) {
    typed.kind = Kind::kFloat;
    typed.number = static_cast<double>(typed.integer);
  } else if (tag == kTagFloat && typed.kind == Kind::kUint) {
    typed.kind = Kind::kFloat;
    typed.number = static_cast<double>(typed.uinteger);
  }
  bool fits = (tag == kTagNull && typed.kind == Kind::kNull) ||
              (tag == kTagBool && typed.kind == Kind::kBool) ||
              (tag == kTagInt &&
               (typed.kind == Kind::kInt || typed.kind == Kind::kUint)) ||
              (tag == kTagFloat && typed.kind == Kind::kFloat);
  if (!fits) {
    return ErrorAt(node.Mark(), "cannot read \"" + text + "\" as !!" +
                                    tag.substr(tag.rfind(':') + 1));
  }
  typed.line = out.line;
  typed.column = out.column;
  out = std::move(typed);
  return {};
}

// The text of a mapping key; keys that are null, lists or mappings cannot
// become text.
base::Result<std::string> KeyText(const YAML::Node& key) {
  std::string_view kind;
  switch (key.Type()) {
    case YAML::NodeType::Scalar: {
      YAMLValue typed;
      base::Error err = TypeScalar(key, typed);
      if (!err.ok()) return err;
      if (typed.kind != Kind::kNull) return ScalarText(typed);
      kind = "null";
      break;
    }
    case YAML::NodeType::Sequence:
      kind = "a list";
      break;
    case YAML::NodeType::Map:
      kind = "a mapping";
      break;
    default:
      kind = "null";
      break;
  }
  return ErrorAt(key.Mark(), "unsupported mapping key: " + std::string(kind) +
                                 " cannot be a key");
}

// A node still to convert and the place its value goes.
struct Pending {
  YAML::Node node;
  YAMLValue* out;
  int depth;
};

// Converts the tree below `root` with an explicit stack, so that neither
// deep documents nor alias cycles can exhaust the call stack; cycles end at
// the depth limit.
base::Error Convert(const YAML::Node& root, size_t allowance,
                    YAMLValue& result) {
  std::vector<Pending> stack;
  stack.push_back({root, &result, 1});
  std::vector<Pending> children;
  size_t count = 0;
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    const YAML::Mark mark = p.node.Mark();
    if (++count > allowance) {
      return ErrorAt(mark,
                     "document expands to too many nodes (excessive "
                     "aliasing)");
    }
    if (p.depth > kMaxYAMLDepth) {
      return ErrorAt(mark, "document nested deeper than " +
                               std::to_string(kMaxYAMLDepth) + " levels");
    }
    YAMLValue& out = *p.out;
    if (!mark.is_null() && mark.line >= 0) {
      out.line = mark.line + 1;
      out.column = mark.column + 1;
    }
    children.clear();
    switch (p.node.Type()) {
      case YAML::NodeType::Scalar: {
        base::Error err = TypeScalar(p.node, out);
        if (!err.ok()) return err;
        break;
      }
      case YAML::NodeType::Sequence: {
        out.kind = Kind::kList;
        out.items.resize(p.node.size());
        size_t i = 0;
        for (const YAML::Node& child : p.node) {
          children.push_back({child, &out.items[i++], p.depth + 1});
        }
        break;
      }
      case YAML::NodeType::Map: {
        out.kind = Kind::kMap;
        out.entries.resize(p.node.size());
        size_t i = 0;
        for (auto it = p.node.begin(); it != p.node.end(); ++it, ++i) {
          base::Result<std::string> key = KeyText(it->first);
          if (!key.ok()) return key.error();
          out.entries[i].key = std::move(*key);
          const YAML::Mark key_mark = it->first.Mark();
          if (!key_mark.is_null() && key_mark.line >= 0) {
            out.entries[i].line = key_mark.line + 1;
            out.entries[i].column = key_mark.column + 1;
          }
          children.push_back({it->second, &out.entries[i].value, p.depth + 1});
        }
        break;
      }
      default:
        out.kind = Kind::kNull;
        break;
    }
    // Reversed, so that nodes are converted (and errors found) in document
    // order. The vectors above are never resized again, so the pointers
    // into them stay valid.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      stack.push_back(std::move(*it));
    }
  }
  return {};
}

}  // namespace

YAMLValue TypePlainScalar(std::string_view s) {
  YAMLValue v;
  v.text = std::string(s);
  if (IsOneOf(s, {"", "~", "null", "Null", "NULL"})) {
    v.kind = Kind::kNull;
    return v;
  }
  if (IsOneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true",
                  "True", "TRUE"})) {
    v.kind = Kind::kBool;
    v.boolean = true;
    return v;
  }
  if (IsOneOf(s, {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false",
                  "False", "FALSE"})) {
    v.kind = Kind::kBool;
    v.boolean = false;
    return v;
  }
  if (IsOneOf(s, {".nan", ".NaN", ".NAN"})) {
    v.kind = Kind::kFloat;
    v.number = std::numeric_limits<double>::quiet_NaN();
    return v;
  }
  std::string_view unsigned_part = s;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    unsigned_part.remove_prefix(1);
  }
  if (IsOneOf(unsigned_part, {".inf", ".Inf", ".INF"})) {
    v.kind = Kind::kFloat;
    v.number = negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    return v;
  }
  if (TypeInteger(s, v) || TypeFloat(s, v)) return v;
  v.kind = Kind::kString;
  return v;
}

base::Result<YAMLValue> ReadYAML(std::string_view text) {
  // yaml-cpp reports failures by throwing; this is the one place they are
  // caught and turned into errors.
  try {
    YAML::Node root = YAML::Load(std::string(text));
    YAMLValue result;
    base::Error err = Convert(root, NodeAllowance(text.size()), result);
    if (!err.ok()) return err;
    return result;
  } catch (const YAML::DeepRecursion& e) {
    return ErrorAt(e.mark, "document nested deeper than " +
                               std::to_string(e.depth() - 1) + " levels");
  } catch (const YAML::Exception& e) {
    return ErrorAt(e.mark, e.msg);
  }
}

std::string ScalarText(const YAMLValue& v) {
  switch (v.kind) {
    case Kind::kBool:
      return v.boolean ? "true" : "false";
    case Kind::kInt:
      return std::to_string(v.integer);
    case Kind::kUint:
      return std::to_string(v.uinteger);
    case Kind::kFloat:
      return FormatFloat32(v.number);
    case Kind::kString:
      return v.text;
    default:
      return "";
  }
}

std::string FormatFloat32(double v) {
  std::string text = base::FormatFloatShortest(v, 32, 6);
  if (text == "NaN") return ".nan";
  if (text == "+Inf") return ".inf";
  if (text == "-Inf") return "-.inf";
  return text;
}

}  // namespace kestrum::hook
