// Argument sources, dotted parameter paths and the errors of lookups.
#include "hook/argument.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "http/headers.h"
#include "request/json.h"

namespace kestrum::hook {
namespace {

using request::DynamicValue;
using request::ValueMap;
using Kind = request::DynamicValue::Kind;

// The index `s` names when it is a valid position in a list of `size`
// elements: one or more ASCII digits, no sign, leading zeros allowed. Values
// of 2^64 and more are refused without overflowing.
std::optional<size_t> ParseIndex(std::string_view s, size_t size) {
  // An empty segment is no index, so "commits." and "commits..id" end in a node error whose key is
  // "" or ".id".
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks that value * 10 + digit stays within kMax without computing it. For
    // "18446744073709551616", after 1844674407370955161 the digit 6 gives (kMax - 6) / 10 =
    // 1844674407370955160, which is smaller, so the text is refused; with a final 5 it passes and
    // is then refused by the size check.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Leading zeros change only the text, not the value: "0001" is index 1.
  if (value >= size) return std::nullopt;
  return static_cast<size_t>(value);
}

// Walks `path` from either the map `m` or the value `v` (exactly one is
// set). A loop rather than recursion: the depth follows the path's dots.
base::Result<const DynamicValue*> Walk(std::string_view path,
                                       const DynamicValue* v,
                                       const ValueMap* m) {
  while (true) {
    if (m == nullptr) {
      // Precondition: v is non-null whenever m is null; each branch either returns, sets m, or
      // moves v one element deeper.
      switch (v->kind()) {
        case Kind::kNull:
          // A plain error, not a ParameterNodeError, so callers can tell a null container from a
          // missing key.
          return base::Error::New("no parameters");
        case Kind::kMap:
          m = &v->map();
          break;
        case Kind::kList: {
          const auto& list = v->list();
          // The key is the whole remaining path, dots included.
          if (list.empty()) return ParameterNodeError(std::string(path));
          size_t dot = path.find('.');
          std::optional<size_t> index =
              ParseIndex(path.substr(0, dot), list.size());
          // The failing key keeps the part after the index: "commits.5.id" fails with key "5.id",
          // not "5".
          if (!index) return ParameterNodeError(std::string(path));
          // With no dot left the element itself is the result, so a path may end on a list index.
          if (dot == std::string_view::npos) return &list[*index];
          v = &list[*index];
          path = path.substr(dot + 1);
          continue;
        }
        default:
          // Booleans, numbers and strings have no children; "s.x" fails with key "x".
          return ParameterNodeError(std::string(path));
      }
    }
    // The whole remaining path first, so that keys holding dots are found.
    if (const DynamicValue* found = m->Find(path)) return found;
    // Only the first dot splits, and the head found becomes v so the loop inspects its kind. For
    // "x.y.z" the top map misses the whole path, "x" is found, and "y.z" is then found whole
    // inside it.
    size_t dot = path.find('.');
    if (dot != std::string_view::npos) {
      if (const DynamicValue* head = m->Find(path.substr(0, dot))) {
        v = head;
        m = nullptr;
        path = path.substr(dot + 1);
        continue;
      }
    }
    // Reached when the whole path is absent and it either has no dot or its head is absent too, so
    // "missing.deep" keeps both parts in the key.
    return ParameterNodeError(std::string(path));
  }
}

std::string Render(const DynamicValue& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return v.boolean() ? "true" : "false";
    case Kind::kNumber:
    case Kind::kString:
      // Numbers keep the text they were decoded from, so "1.50" stays "1.50" and values wider than
      // 64 bits are not rounded.
      return std::string(v.text());
    case Kind::kList:
    case Kind::kMap:
      return request::RenderJSON(v);
  }
  // Each kind listed above returns; any other kind renders as an empty string.
  return "";
}

// ReplaceParameter from either the map `m` or the value `v` (exactly one is
// set). Unlike Walk there is no whole-key lookup.
bool Replace(std::string_view path, DynamicValue* v, ValueMap* m,
             DynamicValue& n) {
  while (true) {
    if (m == nullptr) {
      switch (v->kind()) {
        case Kind::kMap:
          // Falls through to the map handling below with the same path.
          m = &v->map();
          break;
        case Kind::kList: {
          auto& list = v->list();
          size_t dot = path.find('.');
          // A list element is never replaced itself, only values inside it.
          if (list.empty() || dot == std::string_view::npos) return false;
          std::optional<size_t> index =
              ParseIndex(path.substr(0, dot), list.size());
          // Indexes follow ParseIndex as in Walk, so "00" names element 0 and signs or overflowing
          // digits give false.
          if (!index) return false;
          v = &list[*index];
          path = path.substr(dot + 1);
          continue;
        }
        default:
          // Null and scalar values hold nothing to replace; the tree is left untouched.
          return false;
      }
    }
    size_t dot = path.find('.');
    if (dot == std::string_view::npos) {
      // Only an existing key is overwritten; a missing one returns false without inserting.
      DynamicValue* target = m->Find(path);
      if (target == nullptr) return false;
      *target = std::move(n);
      return true;
    }
    // The head is the text before the first dot, with no whole-key lookup first: "a.b" reaches the
    // nested value even where a key "a.b" exists, and "k.j" fails when there is no "k".
    DynamicValue* head = m->Find(path.substr(0, dot));
    if (head == nullptr) return false;
    v = head;
    m = nullptr;
    path = path.substr(dot + 1);
  }
}

}  // namespace

// Sources are matched exactly and case-sensitively: "Header" or "header " falls through to the
// final error.
base::Result<std::string> Get(const Argument& arg, const request::Request& r) {
  const std::string& source = arg.Source;
  if (source == "header") {
    // The dotted path behind the header name is converted too.
    return ExtractParameterAsString(http::CanonicalHeaderKey(arg.Name),
                                    r.Headers);
  }
  if (source == "query" || source == "url") {
    // Query names are used as given, so "mixed" does not find "Mixed".
    return ExtractParameterAsString(arg.Name, r.Query);
  }
  if (source == "payload") return ExtractParameterAsString(arg.Name, r.Payload);
  // The name itself is the value, even when empty or dotted.
  if (source == "string") return arg.Name;
  if (source == "request") {
    // Checked before the key, so without a raw request every key, supported or not, gives this
    // error.
    if (r.RawRequest == nullptr) return base::Error::New("request is nil");
    // Lower-cased only for matching; the error quotes the name as given.
    std::string key = base::ToLowerASCII(arg.Name);
    if (key == "method") return r.RawRequest->method;
    if (key == "remote-addr") return r.RawRequest->remote_addr;
    return base::Error::New(
        base::Format("unsupported request key: %q", arg.Name));
  }
  // The whole map as JSON, with no path lookup; the name is ignored.
  if (source == "entire-headers") return request::RenderJSON(r.Headers);
  if (source == "entire-query") return request::RenderJSON(r.Query);
  // An unset payload map renders as "null", as the empty-request test shows.
  if (source == "entire-payload") return request::RenderJSON(r.Payload);
  // The body bytes as stored, NULs and non-UTF-8 bytes included.
  if (source == "raw-request-body") return r.Body;
  return base::Error::New("no source for value retrieval");
}

base::Result<const DynamicValue*> GetParameter(std::string_view path,
                                               const DynamicValue& v) {
  // Starts with only v set, the value form of Walk's precondition.
  return Walk(path, &v, nullptr);
}

base::Result<const DynamicValue*> GetParameter(std::string_view path,
                                               const ValueMap& m) {
  // Starts at map level, so an unset map at the top gives a node error rather than "no
  // parameters".
  return Walk(path, nullptr, &m);
}

base::Result<std::string> ExtractParameterAsString(std::string_view path,
                                                   const ValueMap& m) {
  auto found = GetParameter(path, m);
  // Lookup errors pass on unchanged, so the node key survives.
  if (!found.ok()) return found.error();
  return Render(**found);
}

base::Result<std::string> ExtractParameterAsString(std::string_view path,
                                                   const DynamicValue& v) {
  auto found = GetParameter(path, v);
  if (!found.ok()) return found.error();
  return Render(**found);
}

bool ReplaceParameter(std::string_view path, ValueMap& m, DynamicValue n) {
  // n is passed on as an lvalue; Replace moves from it only when it writes.
  return Replace(path, nullptr, &m, n);
}

bool ReplaceParameter(std::string_view path, DynamicValue& v, DynamicValue n) {
  return Replace(path, &v, nullptr, n);
}

std::string EffectiveEnvName(const Argument& arg) {
  // A stored EnvName always wins; the derived name is read only when EnvName is empty and the
  // shared holder exists.
  if (!arg.EnvName.empty() || arg.derived_env_name == nullptr) {
    return arg.EnvName;
  }
  // The mutex guards name against concurrent stores while it is copied out.
  std::lock_guard<std::mutex> lock(arg.derived_env_name->mu);
  return arg.derived_env_name->name;
}

base::Error ParameterNodeError(std::string key) {
  // The message is formatted before key is moved into the fields.
  std::string message = base::Format("parameter node not found: %s", key);
  base::ErrorFields fields;
  fields.key = std::move(key);
  return base::Error::Make(base::ErrorKind::kParameterNode, std::move(message),
                           std::move(fields));
}

base::Error ArgumentError(const Argument& arg) {
  // %+v prints field names with their values; an empty EnvName prints as nothing after "EnvName:".
  return base::Error::Make(base::ErrorKind::kArgument,
                           base::Format("couldn't retrieve argument for %+v",
                                        arg));
}

base::Error SourceError(const Argument& arg) {
  return base::Error::Make(
      base::ErrorKind::kSource,
      base::Format("invalid source for argument %+v", arg));
}

base::Error ParseError(base::Error inner) {
  // Only the message is kept; inner's kind and fields are dropped.
  return base::Error::Make(base::ErrorKind::kParse, inner.message());
}

}  // namespace kestrum::hook
