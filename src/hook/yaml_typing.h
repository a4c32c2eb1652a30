// YAML documents read into a typed tree, with YAML 1.1 typing of scalars.
#ifndef KESTRUM_HOOK_YAML_TYPING_H_
#define KESTRUM_HOOK_YAML_TYPING_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kestrum::hook {

// One node of a YAML document after typing. Aliases are expanded, so the
// tree holds a copy of every node an alias names.
struct YAMLEntry;

struct YAMLValue {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap };

  Kind kind = Kind::kNull;
  bool boolean = false;   // kBool
  int64_t integer = 0;    // kInt
  uint64_t uinteger = 0;  // kUint: integers above INT64_MAX
  double number = 0;      // kFloat
  // kString: the text. For the other scalar kinds, the scalar as written.
  std::string text;
  std::vector<YAMLValue> items;                            // kList
  std::vector<YAMLEntry> entries;  // kMap, in order
  // Where the node starts, counted from 1; 0 when unknown.
  int line = 0;
  int column = 0;

  bool IsScalarNumberOrBool() const {
    return kind == Kind::kBool || kind == Kind::kInt || kind == Kind::kUint ||
           kind == Kind::kFloat;
  }
};

// One key and value of a mapping.
struct YAMLEntry {
  std::string key;
  YAMLValue value;
  // Where the key starts, counted from 1; 0 when unknown.
  int line = 0;
  int column = 0;
};

// The YAML 1.1 type of a plain (unquoted, untagged) scalar:
// - null: empty, ~, null, Null, NULL;
// - bool: y Y yes Yes YES on On ON true True TRUE, and n N no No NO off Off
//   OFF false False FALSE;
// - integers: optional sign, then 0b binary, 0x hex, leading-0 octal or
//   decimal, with "_" allowed between digits. Values above UINT64_MAX (or
//   below INT64_MIN) written in decimal become floats; in other bases they
//   stay text;
// - floats: [-+]?([0-9][0-9_]*)?\.[0-9.]*([eE][-+][0-9]+)? with at least
//   one digit, plus .nan .NaN .NAN and [-+]?(.inf .Inf .INF). A float that
//   does not fit a double stays text;
// - everything else (base-60 numbers and timestamps included) is text.
YAMLValue TypePlainScalar(std::string_view s);

// Reads the first document of `text`. Plain scalars are typed by
// TypePlainScalar; quoted and block scalars are text; the standard tags
// !!str, !!null, !!bool, !!int and !!float are honoured, other tags ignored.
// Mapping keys are turned into text by ScalarText. Errors (generic, message
// without prefix): the reader's syntax errors with their line and column, a
// null, list or mapping used as a key, a tagged scalar that is not of its
// tag's type, nesting deeper than kMaxYAMLDepth, and aliases that expand to
// more nodes than the text could hold without them.
base::Result<YAMLValue> ReadYAML(std::string_view text);

// The deepest nesting ReadYAML accepts (counting expanded aliases).
inline constexpr int kMaxYAMLDepth = 2000;

// The text form of a bool or number: "true"/"false", integers in decimal,
// floats by FormatFloat32. Strings give their text, null the empty text.
std::string ScalarText(const YAMLValue& v);

// The shortest decimal that reads back as the same single-precision value.
// Exponent form (d.ddde+XX, at least two exponent digits) when the decimal
// exponent is below -4 or 6 and above: 1e+06, 1.234567e+06, 123456, 1e-05,
// 0.0001. The special values are ".nan", ".inf" and "-.inf".
std::string FormatFloat32(double v);

}  // namespace kestrum::hook

#endif  // KESTRUM_HOOK_YAML_TYPING_H_
