// Hooks-file reading: the file, its YAML tree, and the decoding of that tree
// into Hook records.
#include "hook/hooks_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/result.h"
#include "hook/yaml_typing.h"
#include "lang/template.h"

namespace kestrum::hook {
namespace {

using Kind = YAMLValue::Kind;

// The place of a value in the document, for messages: a chain of record
// keys and list indexes that lives on the decoder's call stack.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  size_t index = 0;
  bool is_index = false;
};

std::string PathText(const Path* p) {
  std::vector<const Path*> chain;
  for (; p != nullptr; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path& seg = **it;
    if (seg.is_index) {
      out += "[" + std::to_string(seg.index) + "]";
    } else if (!seg.key.empty()) {
      if (!out.empty()) out.push_back('.');
      out.append(seg.key);
    }
  }
  return out;
}

std::string_view KindName(const YAMLValue& v) {
  switch (v.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "array";
    case Kind::kMap:
      return "object";
  }
  return "value";
}

std::string Where(const YAMLValue& v) {
  if (v.line <= 0) return "";
  return " (line " + std::to_string(v.line) + ", column " +
         std::to_string(v.column) + ")";
}

base::Error TypeError(const YAMLValue& v, const Path& path,
                      std::string_view type, std::string_view why = "") {
  std::string msg = "cannot unmarshal ";
  msg.append(KindName(v));
  if (v.IsScalarNumberOrBool()) msg += " " + v.text;
  std::string field = PathText(&path);
  msg += field.empty() ? " into value" : " into field \"" + field + "\"";
  msg += " of type ";
  msg.append(type);
  msg.append(why);
  msg += Where(v);
  return base::Error::New(std::move(msg));
}

// The index of the record key that `key` names: an exact match first, then
// one that differs only in ASCII letter case; -1 for none.
template <size_t N>
int FieldIndex(std::string_view key,
               const std::array<std::string_view, N>& keys) {
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (size_t i = 0; i < N; ++i) {
    if (keys[i].size() != key.size()) continue;
    bool same = true;
    for (size_t j = 0; j < key.size() && same; ++j) {
      same = lower(keys[i][j]) == lower(key[j]);
    }
    if (same) return static_cast<int>(i);
  }
  return -1;
}

// Visits the entries of a record object in document order, calling
// `field(index, value, path)` for each key that names a record key.
template <size_t N, typename F>
base::Error ForEachField(const YAMLValue& v, const Path& path,
                         std::string_view type,
                         const std::array<std::string_view, N>& keys, F field) {
  if (v.kind == Kind::kNull) return {};
  if (v.kind != Kind::kMap) return TypeError(v, path, type);
  for (const auto& [key, value] : v.entries) {
    int i = FieldIndex(key, keys);
    if (i < 0) continue;
    Path field_path{&path, keys[static_cast<size_t>(i)]};
    base::Error err = field(i, value, field_path);
    if (!err.ok()) return err;
  }
  return {};
}

// Text fields also take booleans and numbers, in their text form.
base::Error DecodeText(const YAMLValue& v, const Path& path, std::string& out) {
  if (v.kind == Kind::kList || v.kind == Kind::kMap) {
    return TypeError(v, path, "string");
  }
  out = ScalarText(v);
  return {};
}

base::Error DecodeBool(const YAMLValue& v, const Path& path, bool& out) {
  if (v.kind == Kind::kNull) {
    out = false;
    return {};
  }
  if (v.kind != Kind::kBool) return TypeError(v, path, "bool");
  out = v.boolean;
  return {};
}

// Integer fields take whole numbers that fit; a float without a fraction
// (400.0) is such a number.
base::Error DecodeInt64(const YAMLValue& v, const Path& path, int64_t& out) {
  constexpr std::string_view kType = "int64";
  switch (v.kind) {
    case Kind::kNull:
      out = 0;
      return {};
    case Kind::kInt:
      out = v.integer;
      return {};
    case Kind::kUint:
      return TypeError(v, path, kType, " (out of range)");
    case Kind::kFloat: {
      if (!std::isfinite(v.number) || std::trunc(v.number) != v.number) {
        return TypeError(v, path, kType);
      }
      // Both bounds are exact doubles: -2^63 fits, 2^63 does not.
      if (v.number < -0x1p63 || v.number >= 0x1p63) {
        return TypeError(v, path, kType, " (out of range)");
      }
      out = static_cast<int64_t>(v.number);
      return {};
    }
    default:
      return TypeError(v, path, kType);
  }
}

// A list field; null gives an empty list.
template <typename T, typename F>
base::Error DecodeList(const YAMLValue& v, const Path& path,
                       std::string_view type, std::vector<T>& out,
                       F decode_element) {
  out.clear();
  if (v.kind == Kind::kNull) return {};
  if (v.kind != Kind::kList) return TypeError(v, path, type);
  out.reserve(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    Path element_path{&path, {}, i, true};
    T element;
    base::Error err = decode_element(v.items[i], element_path, element);
    if (!err.ok()) return err;
    out.push_back(std::move(element));
  }
  return {};
}

base::Error DecodeStringList(const YAMLValue& v, const Path& path,
                             std::vector<std::string>& out) {
  return DecodeList(v, path, "[]string", out, DecodeText);
}

constexpr std::array<std::string_view, 4> kArgumentKeys = {
    "source", "name", "envname", "base64decode"};

base::Error DecodeArgument(const YAMLValue& v, const Path& path,
                           Argument& out) {
  return ForEachField(v, path, "Argument", kArgumentKeys,
                      [&out](int i, const YAMLValue& value, const Path& p) {
                        switch (i) {
                          case 0:
                            return DecodeText(value, p, out.Source);
                          case 1:
                            return DecodeText(value, p, out.Name);
                          case 2:
                            return DecodeText(value, p, out.EnvName);
                          default:
                            return DecodeBool(value, p, out.Base64Decode);
                        }
                      });
}

base::Error DecodeArgumentList(const YAMLValue& v, const Path& path,
                               std::vector<Argument>& out) {
  return DecodeList(v, path, "[]Argument", out, DecodeArgument);
}

constexpr std::array<std::string_view, 2> kHeaderKeys = {"name", "value"};

base::Error DecodeHeader(const YAMLValue& v, const Path& path, Header& out) {
  return ForEachField(v, path, "Header", kHeaderKeys,
                      [&out](int i, const YAMLValue& value, const Path& p) {
                        return DecodeText(value, p,
                                          i == 0 ? out.Name : out.Value);
                      });
}

constexpr std::array<std::string_view, 7> kMatchRuleKeys = {
    "type", "regex", "expression", "secret", "value", "parameter", "ip-range"};

base::Error DecodeMatchRule(const YAMLValue& v, const Path& path,
                            MatchRule& out) {
  return ForEachField(v, path, "MatchRule", kMatchRuleKeys,
                      [&out](int i, const YAMLValue& value, const Path& p) {
                        switch (i) {
                          case 0:
                            return DecodeText(value, p, out.Type);
                          case 1:
                            return DecodeText(value, p, out.Regex);
                          case 2:
                            return DecodeText(value, p, out.Expression);
                          case 3:
                            return DecodeText(value, p, out.Secret);
                          case 4:
                            return DecodeText(value, p, out.Value);
                          case 5: {
                            Argument parameter;
                            base::Error err =
                                DecodeArgument(value, p, parameter);
                            out.Parameter = std::move(parameter);
                            return err;
                          }
                          default:
                            return DecodeText(value, p, out.IPRange);
                        }
                      });
}

constexpr std::array<std::string_view, 4> kRulesKeys = {"and", "or", "not",
                                                        "match"};

// `depth` is the level of the node being decoded; the recursion is bounded
// by kMaxRuleDepth, and the YAML reader bounds the nesting of what reaches
// it.
base::Error DecodeRules(const YAMLValue& v, const Path& path, int depth,
                        Rules& out);

base::Error DecodeRuleList(const YAMLValue& v, const Path& path, int depth,
                           std::optional<std::vector<Rules>>& out) {
  out.reset();
  if (v.kind == Kind::kNull) return {};
  std::vector<Rules> list;
  base::Error err =
      DecodeList(v, path, "[]Rules", list,
                 [depth](const YAMLValue& item, const Path& p, Rules& node) {
                   return DecodeRules(item, p, depth + 1, node);
                 });
  if (!err.ok()) return err;
  out = std::move(list);
  return {};
}

// A single rule node held by pointer (trigger-rule, not); null for null.
base::Error DecodeRulesPtr(const YAMLValue& v, const Path& path, int depth,
                           std::shared_ptr<const Rules>& out) {
  out.reset();
  if (v.kind == Kind::kNull) return {};
  auto node = std::make_shared<Rules>();
  base::Error err = DecodeRules(v, path, depth, *node);
  if (!err.ok()) return err;
  out = std::move(node);
  return {};
}

base::Error DecodeRules(const YAMLValue& v, const Path& path, int depth,
                        Rules& out) {
  if (depth > kMaxRuleDepth) {
    return base::Error::New("trigger rule nested deeper than " +
                            std::to_string(kMaxRuleDepth) + " levels at \"" +
                            PathText(&path) + "\"" + Where(v));
  }
  return ForEachField(
      v, path, "Rules", kRulesKeys,
      [&out, depth](int i, const YAMLValue& value, const Path& p) {
        switch (i) {
          case 0:
            return DecodeRuleList(value, p, depth, out.And);
          case 1:
            return DecodeRuleList(value, p, depth, out.Or);
          case 2:
            return DecodeRulesPtr(value, p, depth + 1, out.Not);
          default: {
            out.Match.reset();
            if (value.kind == Kind::kNull) return base::Error();
            MatchRule match;
            base::Error err = DecodeMatchRule(value, p, match);
            out.Match = std::move(match);
            return err;
          }
        }
      });
}

enum HookField {
  kID,
  kExecuteCommand,
  kCommandWorkingDirectory,
  kResponseMessage,
  kResponseHeaders,
  kCaptureCommandOutput,
  kCaptureCommandOutputOnError,
  kPassEnvironmentToCommand,
  kPassArgumentsToCommand,
  kPassFileToCommand,
  kJSONStringParameters,
  kTriggerRule,
  kTriggerRuleMismatchHttpResponseCode,
  kTriggerSignatureSoftFailures,
  kIncomingPayloadContentType,
  kSuccessHttpResponseCode,
  kHTTPMethods,
  kHookFieldCount,
};

constexpr std::array<std::string_view, kHookFieldCount> kHookKeys = {
    "id",
    "execute-command",
    "command-working-directory",
    "response-message",
    "response-headers",
    "include-command-output-in-response",
    "include-command-output-in-response-on-error",
    "pass-environment-to-command",
    "pass-arguments-to-command",
    "pass-file-to-command",
    "parse-parameters-as-json",
    "trigger-rule",
    "trigger-rule-mismatch-http-response-code",
    "trigger-signature-soft-failures",
    "incoming-payload-content-type",
    "success-http-response-code",
    "http-methods",
};

base::Error DecodeHook(const YAMLValue& v, const Path& path, Hook& h) {
  return ForEachField(
      v, path, "Hook", kHookKeys,
      [&h](int i, const YAMLValue& value, const Path& p) -> base::Error {
        switch (static_cast<HookField>(i)) {
          case kID:
            return DecodeText(value, p, h.ID);
          case kExecuteCommand:
            return DecodeText(value, p, h.ExecuteCommand);
          case kCommandWorkingDirectory:
            return DecodeText(value, p, h.CommandWorkingDirectory);
          case kResponseMessage:
            return DecodeText(value, p, h.ResponseMessage);
          case kResponseHeaders:
            return DecodeList(value, p, "[]Header", h.ResponseHeaders.headers,
                              DecodeHeader);
          case kCaptureCommandOutput:
            return DecodeBool(value, p, h.CaptureCommandOutput);
          case kCaptureCommandOutputOnError:
            return DecodeBool(value, p, h.CaptureCommandOutputOnError);
          case kPassEnvironmentToCommand:
            return DecodeArgumentList(value, p, h.PassEnvironmentToCommand);
          case kPassArgumentsToCommand:
            return DecodeArgumentList(value, p, h.PassArgumentsToCommand);
          case kPassFileToCommand:
            return DecodeArgumentList(value, p, h.PassFileToCommand);
          case kJSONStringParameters:
            return DecodeArgumentList(value, p, h.JSONStringParameters);
          case kTriggerRule:
            return DecodeRulesPtr(value, p, 1, h.TriggerRule);
          case kTriggerRuleMismatchHttpResponseCode:
            return DecodeInt64(value, p, h.TriggerRuleMismatchHttpResponseCode);
          case kTriggerSignatureSoftFailures:
            return DecodeBool(value, p, h.TriggerSignatureSoftFailures);
          case kIncomingPayloadContentType:
            return DecodeText(value, p, h.IncomingPayloadContentType);
          case kSuccessHttpResponseCode:
            return DecodeInt64(value, p, h.SuccessHttpResponseCode);
          case kHTTPMethods:
            return DecodeStringList(value, p, h.HTTPMethods);
          case kHookFieldCount:
            break;
        }
        return {};
      });
}

// Appends each hook as soon as it is decoded, so that an error leaves the
// hooks before it in `out`.
base::Error DecodeHookList(const YAMLValue& v, std::vector<Hook>& out) {
  const Path root;
  if (v.kind == Kind::kNull) return {};
  if (v.kind != Kind::kList) return TypeError(v, root, "[]Hook");
  for (size_t i = 0; i < v.items.size(); ++i) {
    Path hook_path{&root, {}, i, true};
    Hook h;
    base::Error err = DecodeHook(v.items[i], hook_path, h);
    if (!err.ok()) return err;
    out.push_back(std::move(h));
  }
  return {};
}

}  // namespace

base::Error ParseHooks(std::string_view text, std::vector<Hook>& out) {
  base::Result<YAMLValue> doc = ReadYAML(text);
  if (!doc.ok()) {
    return base::Error::New("error converting YAML to JSON: " +
                            doc.error().message());
  }
  base::Error err = DecodeHookList(*doc, out);
  if (!err.ok()) {
    return base::Error::New("error unmarshaling JSON: " + err.message());
  }
  return {};
}

base::Error Hooks::LoadFromFile(const std::string& path, bool as_template) {
  if (path.empty()) return {};
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  if (as_template) {
    base::Result<std::string> expanded = lang::ExpandHooksTemplate(*text);
    if (!expanded.ok()) return expanded.error();
    text = std::move(expanded);
  }
  return ParseHooks(*text, list_);
}

}  // namespace kestrum::hook
