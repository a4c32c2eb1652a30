// Hooks-file reading: the file, its YAML tree, and the decoding of that tree
// into Hook records.
#include "hook/hooks_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/file.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/result.h"
#include "hook/dedup.h"
#include "hook/rules.h"
#include "hook/sender_signature.h"
#include "hook/yaml_typing.h"
#include "lang/template.h"

namespace kestrum::hook {
namespace {

// The SHA-256 of a hooks file's text, in hex; empty when it cannot be made.
std::string TextVersion(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(),
                 nullptr) != 1) {
    return "";
  }
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), size));
}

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

// One key of a record and the function that decodes its value into the
// record; `Context` is what the decoder needs beyond the value (the depth of
// a rule node). A record's keys are a table of these rows.
template <typename Record, typename... Context>
struct Field {
  std::string_view key;
  base::Error (*decode)(const YAMLValue& value, const Path& path, Record& out,
                        Context... context);
};

// The row whose key `key` names: an exact match first, then one that
// differs only in ASCII letter case; null for none.
template <typename Row, size_t N>
const Row* FindField(std::string_view key, const Row (&fields)[N]) {
  for (const Row& field : fields) {
    if (field.key == key) return &field;
  }
  auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (const Row& field : fields) {
    if (field.key.size() != key.size()) continue;
    bool same = true;
    for (size_t j = 0; j < key.size() && same; ++j) {
      same = lower(field.key[j]) == lower(key[j]);
    }
    if (same) return &field;
  }
  return nullptr;
}

// Decodes a record object in document order: each key that names a row of
// `fields` goes to that row's decoder; other keys are skipped. Null leaves
// the record as it is.
template <size_t N, typename Record, typename... Context>
base::Error DecodeRecord(const YAMLValue& v, const Path& path,
                         std::string_view type,
                         const Field<Record, Context...> (&fields)[N],
                         Record& out,
                         std::type_identity_t<Context>... context) {
  if (v.kind == Kind::kNull) return {};
  if (v.kind != Kind::kMap) return TypeError(v, path, type);
  for (const YAMLEntry& entry : v.entries) {
    const std::string& key = entry.key;
    const YAMLValue& value = entry.value;
    const Field<Record, Context...>* field = FindField(key, fields);
    if (field == nullptr) continue;
    Path field_path{&path, field->key};
    base::Error err = field->decode(value, field_path, out, context...);
    if (!err.ok()) return err;
  }
  return {};
}

template <typename M>
struct MemberPointer;
template <typename R, typename T>
struct MemberPointer<T R::*> {
  using Record = R;
};

// The decoder of a row that fills one member with a value decoder:
// {"id", &Into<&Hook::ID, DecodeText>}.
template <auto kMember, auto kDecode>
base::Error Into(const YAMLValue& v, const Path& path,
                 typename MemberPointer<decltype(kMember)>::Record& out) {
  return kDecode(v, path, out.*kMember);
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

// The message for a value of the right type that is out of bounds.
base::Error ValueError(const YAMLValue& v, const Path& path,
                       std::string_view why) {
  return base::Error::New("invalid value " + base::Quote(ScalarText(v)) +
                          " for field \"" + PathText(&path) + "\": " +
                          std::string(why) + Where(v));
}

// A count that must not be negative.
base::Error DecodeCount(const YAMLValue& v, const Path& path, int64_t& out) {
  base::Error err = DecodeInt64(v, path, out);
  if (err.ok() && out < 0) return ValueError(v, path, "must not be negative");
  return err;
}

// A duration: a number of seconds or a duration text ("90s", "1h30m");
// null is none (0).
base::Error DecodeDuration(const YAMLValue& v, const Path& path,
                           base::Duration& out) {
  switch (v.kind) {
    case Kind::kNull:
      out = base::Duration(0);
      return {};
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
    case Kind::kString: {
      base::Result<base::Duration> parsed = base::ParseDuration(ScalarText(v));
      if (!parsed.ok()) return ValueError(v, path, parsed.error().message());
      if (parsed->count() < 0) {
        return ValueError(v, path, "must not be negative");
      }
      out = *parsed;
      return {};
    }
    default:
      return TypeError(v, path, "duration");
  }
}

base::Error DecodeWhenBusy(const YAMLValue& v, const Path& path,
                           std::string& out) {
  if (v.kind == Kind::kNull) {
    out = "queue";
    return {};
  }
  base::Error err = DecodeText(v, path, out);
  if (!err.ok()) return err;
  if (out != "queue" && out != "coalesce" && out != "reject") {
    return ValueError(v, path, "want queue, coalesce or reject");
  }
  return {};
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

constexpr Field<Argument> kArgumentFields[] = {
    {"source", &Into<&Argument::Source, DecodeText>},
    {"name", &Into<&Argument::Name, DecodeText>},
    {"envname", &Into<&Argument::EnvName, DecodeText>},
    {"base64decode", &Into<&Argument::Base64Decode, DecodeBool>},
    {"sensitive", &Into<&Argument::Sensitive, DecodeBool>},
};

base::Error DecodeArgument(const YAMLValue& v, const Path& path,
                           Argument& out) {
  return DecodeRecord(v, path, "Argument", kArgumentFields, out);
}

base::Error DecodeArgumentList(const YAMLValue& v, const Path& path,
                               std::vector<Argument>& out) {
  return DecodeList(v, path, "[]Argument", out, DecodeArgument);
}

constexpr Field<Header> kHeaderFields[] = {
    {"name", &Into<&Header::Name, DecodeText>},
    {"value", &Into<&Header::Value, DecodeText>},
};

base::Error DecodeHeader(const YAMLValue& v, const Path& path, Header& out) {
  return DecodeRecord(v, path, "Header", kHeaderFields, out);
}

base::Error DecodeResponseHeaders(const YAMLValue& v, const Path& path,
                                  ResponseHeaders& out) {
  return DecodeList(v, path, "[]Header", out.headers, DecodeHeader);
}

// The parameter is decoded afresh, so that a later "parameter" key
// replaces an earlier one whole, null included; what was decoded before an
// error is kept.
base::Error DecodeParameter(const YAMLValue& v, const Path& path,
                            MatchRule& out) {
  Argument parameter;
  base::Error err = DecodeArgument(v, path, parameter);
  out.Parameter = std::move(parameter);
  return err;
}

base::Error DecodeOptionalText(const YAMLValue& v, const Path& path,
                               std::optional<std::string>& out) {
  if (v.kind == Kind::kNull) {
    out.reset();
    return {};
  }
  std::string text;
  base::Error err = DecodeText(v, path, text);
  if (err.ok()) out = std::move(text);
  return err;
}

base::Error DecodeTolerance(const YAMLValue& v, const Path& path,
                            std::optional<int64_t>& out) {
  if (v.kind == Kind::kNull) {
    out.reset();
    return {};
  }
  int64_t seconds = 0;
  base::Error err = DecodeCount(v, path, seconds);
  if (err.ok()) out = seconds;
  return err;
}

constexpr Field<SignatureField> kSignatureFields[] = {
    {"source", &Into<&SignatureField::Source, DecodeOptionalText>},
    {"name", &Into<&SignatureField::Name, DecodeOptionalText>},
    {"separator", &Into<&SignatureField::Separator, DecodeOptionalText>},
    {"prefix", &Into<&SignatureField::Prefix, DecodeOptionalText>},
    {"timestamp-prefix",
     &Into<&SignatureField::TimestampPrefix, DecodeOptionalText>},
    {"encoding", &Into<&SignatureField::Encoding, DecodeOptionalText>},
};

base::Error DecodeSignatureField(const YAMLValue& v, const Path& path,
                                 SignatureField& out) {
  return DecodeRecord(v, path, "Signature", kSignatureFields, out);
}

constexpr Field<TimestampField> kTimestampFields[] = {
    {"source", &Into<&TimestampField::Source, DecodeOptionalText>},
    {"name", &Into<&TimestampField::Name, DecodeOptionalText>},
    {"format", &Into<&TimestampField::Format, DecodeOptionalText>},
};

base::Error DecodeTimestampField(const YAMLValue& v, const Path& path,
                                 TimestampField& out) {
  return DecodeRecord(v, path, "Timestamp", kTimestampFields, out);
}

constexpr Field<MatchRule> kMatchRuleFields[] = {
    {"type", &Into<&MatchRule::Type, DecodeText>},
    {"regex", &Into<&MatchRule::Regex, DecodeText>},
    {"expression", &Into<&MatchRule::Expression, DecodeText>},
    {"secret", &Into<&MatchRule::Secret, DecodeText>},
    {"value", &Into<&MatchRule::Value, DecodeText>},
    {"parameter", &DecodeParameter},
    {"ip-range", &Into<&MatchRule::IPRange, DecodeText>},
    {"secrets", &Into<&MatchRule::Secrets, DecodeStringList>},
    {"secret-file", &Into<&MatchRule::SecretFile, DecodeText>},
    {"scheme", &Into<&MatchRule::Scheme, DecodeText>},
    {"tolerance", &Into<&MatchRule::Tolerance, DecodeTolerance>},
    {"algorithm", &Into<&MatchRule::Algorithm, DecodeOptionalText>},
    {"key", &Into<&MatchRule::Key, DecodeOptionalText>},
    {"key-prefix", &Into<&MatchRule::KeyPrefix, DecodeOptionalText>},
    {"signed", &Into<&MatchRule::Signed, DecodeOptionalText>},
    {"signature", &Into<&MatchRule::Signature, DecodeSignatureField>},
    {"timestamp", &Into<&MatchRule::Timestamp, DecodeTimestampField>},
};

base::Error DecodeMatchRule(const YAMLValue& v, const Path& path,
                            MatchRule& out) {
  return DecodeRecord(v, path, "MatchRule", kMatchRuleFields, out);
}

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

base::Error DecodeAnd(const YAMLValue& v, const Path& path, Rules& out,
                      int depth) {
  return DecodeRuleList(v, path, depth, out.And);
}

base::Error DecodeOr(const YAMLValue& v, const Path& path, Rules& out,
                     int depth) {
  return DecodeRuleList(v, path, depth, out.Or);
}

base::Error DecodeNot(const YAMLValue& v, const Path& path, Rules& out,
                      int depth) {
  return DecodeRulesPtr(v, path, depth + 1, out.Not);
}

// Like the parameter, a match is decoded afresh and kept after an error.
base::Error DecodeMatch(const YAMLValue& v, const Path& path, Rules& out,
                        int /*depth*/) {
  out.Match.reset();
  if (v.kind == Kind::kNull) return {};
  MatchRule match;
  base::Error err = DecodeMatchRule(v, path, match);
  out.Match = std::move(match);
  return err;
}

constexpr Field<Rules, int> kRulesFields[] = {
    {"and", &DecodeAnd},
    {"or", &DecodeOr},
    {"not", &DecodeNot},
    {"match", &DecodeMatch},
};

base::Error DecodeRules(const YAMLValue& v, const Path& path, int depth,
                        Rules& out) {
  if (depth > kMaxRuleDepth) {
    return base::Error::New("trigger rule nested deeper than " +
                            std::to_string(kMaxRuleDepth) + " levels at \"" +
                            PathText(&path) + "\"" + Where(v));
  }
  return DecodeRecord(v, path, "Rules", kRulesFields, out, depth);
}

// The trigger rule is the tree's first level.
base::Error DecodeTriggerRule(const YAMLValue& v, const Path& path,
                              std::shared_ptr<const Rules>& out) {
  return DecodeRulesPtr(v, path, 1, out);
}

constexpr Field<Hook> kHookFields[] = {
    {"id", &Into<&Hook::ID, DecodeText>},
    {"execute-command", &Into<&Hook::ExecuteCommand, DecodeText>},
    {"command-working-directory",
     &Into<&Hook::CommandWorkingDirectory, DecodeText>},
    {"response-message", &Into<&Hook::ResponseMessage, DecodeText>},
    {"response-headers",
     &Into<&Hook::ResponseHeaders, DecodeResponseHeaders>},
    {"include-command-output-in-response",
     &Into<&Hook::CaptureCommandOutput, DecodeBool>},
    {"include-command-output-in-response-on-error",
     &Into<&Hook::CaptureCommandOutputOnError, DecodeBool>},
    {"pass-environment-to-command",
     &Into<&Hook::PassEnvironmentToCommand, DecodeArgumentList>},
    {"pass-arguments-to-command",
     &Into<&Hook::PassArgumentsToCommand, DecodeArgumentList>},
    {"pass-file-to-command",
     &Into<&Hook::PassFileToCommand, DecodeArgumentList>},
    {"parse-parameters-as-json",
     &Into<&Hook::JSONStringParameters, DecodeArgumentList>},
    {"trigger-rule", &Into<&Hook::TriggerRule, DecodeTriggerRule>},
    {"trigger-rule-mismatch-http-response-code",
     &Into<&Hook::TriggerRuleMismatchHttpResponseCode, DecodeInt64>},
    {"trigger-signature-soft-failures",
     &Into<&Hook::TriggerSignatureSoftFailures, DecodeBool>},
    {"incoming-payload-content-type",
     &Into<&Hook::IncomingPayloadContentType, DecodeText>},
    {"success-http-response-code",
     &Into<&Hook::SuccessHttpResponseCode, DecodeInt64>},
    {"http-methods", &Into<&Hook::HTTPMethods, DecodeStringList>},
    {"command-timeout", &Into<&Hook::CommandTimeout, DecodeDuration>},
    {"max-concurrent-runs", &Into<&Hook::MaxConcurrentRuns, DecodeCount>},
    {"when-busy", &Into<&Hook::WhenBusy, DecodeWhenBusy>},
    {"max-queued-runs", &Into<&Hook::MaxQueuedRuns, DecodeCount>},
    {"stream-command-output", &Into<&Hook::StreamCommandOutput, DecodeBool>},
};

// Null keeps the default window.
base::Error DecodeDeduplicateWindow(const YAMLValue& v, const Path& path,
                                    base::Duration& out) {
  if (v.kind == Kind::kNull) return {};
  return DecodeDuration(v, path, out);
}

// An argument, or true for the place the hook's sender puts its ID (see
// ResolveDeduplication); false and null turn it off.
base::Error DecodeDeduplicate(const YAMLValue& v, const Path& path,
                              Hook& h) {
  std::optional<Argument>& out = h.Deduplicate;
  out.reset();
  h.DeduplicateBySender = false;
  if (v.kind == Kind::kNull) return {};
  if (v.kind == Kind::kBool) {
    h.DeduplicateBySender = v.boolean;
    return {};
  }
  Argument where;
  base::Error err = DecodeArgument(v, path, where);
  if (!err.ok()) return err;
  out = std::move(where);
  return {};
}

constexpr Field<Hook> kDeduplicationFields[] = {
    {"deduplicate", &DecodeDeduplicate},
    {"deduplicate-window",
     &Into<&Hook::DeduplicateWindow, DecodeDeduplicateWindow>},
};

// The keys for repeated deliveries are read once the rest of the hook is,
// so that their errors can name the hook.
base::Error DecodeDeduplication(const YAMLValue& v, const Path& path,
                                Hook& h) {
  base::Error err = DecodeRecord(v, path, "Hook", kDeduplicationFields, h);
  if (err.ok()) err = ResolveDeduplication(h);
  if (err.ok()) return {};
  return base::Error::New("hook " + base::Quote(h.ID) + ": " + err.message());
}

base::Error DecodeHook(const YAMLValue& v, const Path& path, Hook& h) {
  base::Error err = DecodeRecord(v, path, "Hook", kHookFields, h);
  if (!err.ok()) return err;
  return DecodeDeduplication(v, path, h);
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

base::Error PrepareNode(Rules& node);

// Makes every match rule of the tree ready (secret files read, verifiers
// built). The tree is copied on the way, as a held tree is immutable; the
// loader bounds its depth.
base::Error PrepareRules(std::shared_ptr<const Rules>& rules) {
  if (rules == nullptr) return {};
  auto copy = std::make_shared<Rules>(*rules);
  if (base::Error err = PrepareNode(*copy); !err.ok()) return err;
  rules = std::move(copy);
  return {};
}

base::Error PrepareNode(Rules& node) {
  for (std::optional<std::vector<Rules>>* list : {&node.And, &node.Or}) {
    if (!*list) continue;
    for (Rules& child : **list) {
      if (base::Error err = PrepareNode(child); !err.ok()) return err;
    }
  }
  if (base::Error err = PrepareRules(node.Not); !err.ok()) return err;
  if (node.Match) return PrepareMatchRule(*node.Match);
  return {};
}

template <typename Row, size_t N>
std::vector<std::string_view> KeysOf(const Row (&fields)[N]) {
  std::vector<std::string_view> keys;
  for (const Row& field : fields) keys.push_back(field.key);
  return keys;
}

}  // namespace

std::vector<std::string_view> RecordKeys(HooksRecord record) {
  switch (record) {
    case HooksRecord::kHook: {
      std::vector<std::string_view> keys = KeysOf(kHookFields);
      for (std::string_view key : KeysOf(kDeduplicationFields)) {
        keys.push_back(key);
      }
      return keys;
    }
    case HooksRecord::kRules:
      return KeysOf(kRulesFields);
    case HooksRecord::kMatchRule:
      return KeysOf(kMatchRuleFields);
    case HooksRecord::kArgument:
      return KeysOf(kArgumentFields);
    case HooksRecord::kHeader:
      return KeysOf(kHeaderFields);
    case HooksRecord::kSignature:
      return KeysOf(kSignatureFields);
    case HooksRecord::kTimestamp:
      return KeysOf(kTimestampFields);
  }
  return {};
}

bool IsRecordKey(HooksRecord record, std::string_view key) {
  // The same lookup as the decoder's, over rows that carry only a key.
  struct KeyRow {
    std::string_view key;
  };
  for (std::string_view known : RecordKeys(record)) {
    const KeyRow rows[] = {{known}};
    if (FindField(key, rows) != nullptr) return true;
  }
  return false;
}

base::Error ParseHooks(std::string_view text, std::vector<Hook>& out) {
  base::Result<YAMLValue> doc = ReadYAML(text);
  if (!doc.ok()) {
    return base::Error::New("error converting YAML to JSON: " +
                            doc.error().message());
  }
  const size_t first = out.size();
  base::Error err = DecodeHookList(*doc, out);
  if (!err.ok()) {
    return base::Error::New("error unmarshaling JSON: " + err.message());
  }
  for (size_t i = first; i < out.size(); ++i) {
    if (base::Error prep = PrepareRules(out[i].TriggerRule); !prep.ok()) {
      return base::Error::New(
          base::Format("hook %q: %s", out[i].ID, prep.message()));
    }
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
  base::Error err = ParseHooks(*text, list_);
  if (!err.ok()) return err;
  const std::string version = TextVersion(*text);
  for (Hook& hook : list_) hook.SourceVersion = version;
  return {};
}

}  // namespace kestrum::hook
