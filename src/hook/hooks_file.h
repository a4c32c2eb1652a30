// Hooks-file text (JSON or YAML) decoded into hook records.
#ifndef KESTRUM_HOOK_HOOKS_FILE_H_
#define KESTRUM_HOOK_HOOKS_FILE_H_

#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hook/hook.h"

namespace kestrum::hook {

// Reads `text` as YAML (JSON is read the same way) and appends the hooks of
// its top-level list to `out` in order. An empty or null document adds
// nothing. Keys match record keys exactly, else ignoring ASCII case; unknown
// keys are ignored; a later key for the same field replaces the earlier
// value; null leaves a field at its absent value. Errors (generic):
// "error converting YAML to JSON: ..." for YAML errors and keys that cannot
// be text; "error unmarshaling JSON: ..." for values of the wrong kind, a
// top level that is not a list, and trigger rules nested deeper than
// kMaxRuleDepth; then, once every hook is decoded, "hook "<id>": ..." when a
// match rule cannot be made ready (PrepareMatchRule: a secret file, a
// signature rule's scheme, key or template). Hooks decoded before an error
// stay appended.
base::Error ParseHooks(std::string_view text, std::vector<Hook>& out);

// The kinds of record a hooks file holds, for tools that look at its keys.
enum class HooksRecord {
  kHook,        // an element of the top-level list
  kRules,       // a trigger-rule node
  kMatchRule,   // the value of "match"
  kArgument,    // parameters, arguments, environment, files, deduplicate
  kHeader,      // an element of response-headers
  kSignature,   // the "signature" of a signature rule
  kTimestamp,   // the "timestamp" of a signature rule
};

// The keys ParseHooks reads for `record`, in table order.
std::vector<std::string_view> RecordKeys(HooksRecord record);

// Whether ParseHooks reads `key` in a `record` (exactly, else ignoring ASCII
// letter case).
bool IsRecordKey(HooksRecord record, std::string_view key);

// The deepest trigger-rule tree ParseHooks accepts; the trigger rule itself
// is level 1.
inline constexpr int kMaxRuleDepth = 1000;

}  // namespace kestrum::hook

#endif  // KESTRUM_HOOK_HOOKS_FILE_H_
