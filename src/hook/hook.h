// Hook definitions: the records a hooks file is made of.
//
// Field names follow the hooks-file records one to one (the hooks-file key of
// each is in the comment). Hook lists are immutable once installed in the
// registry and shared by every request that uses them.
#ifndef KESTRUM_HOOK_HOOK_H_
#define KESTRUM_HOOK_HOOK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/format.h"

namespace kestrum::hook {

// The file variable name that ExtractCommandArgumentsForFile derives for an
// argument without EnvName, stored on its first use. Shared by every copy of
// one loaded argument, read and written by concurrent requests.
struct DerivedEnvName {
  std::mutex mu;
  std::string name;  // Guarded by mu; empty until derived.
};

// A reference to one request value by source and name.
struct Argument {
  static constexpr std::string_view kTypeName = "hook.Argument";

  std::string Source;         // "source"
  std::string Name;           // "name"
  std::string EnvName;        // "envname"
  bool Base64Decode = false;  // "base64decode"
  // Not a hooks-file key: the stored fallback for an empty EnvName (see
  // EffectiveEnvName in hook/argument.h). Made fresh with each new argument;
  // copies share it, so copies of a loaded hook see one stored name.
  std::shared_ptr<DerivedEnvName> derived_env_name =
      std::make_shared<DerivedEnvName>();
  // "sensitive": the value is written to the log as *** (the command still
  // gets it). Not part of the printed forms below.
  bool Sensitive = false;

  // %v prints {header x  false}; %+v prints
  // {Source:header Name:x EnvName: Base64Decode:false}.
  void FormatTo(std::string& out, const base::FormatSpec& fspec) const;
};

// One response header.
struct Header {
  std::string Name;   // "name"
  std::string Value;  // "value"
};

// An ordered list of response headers: a hook's "response-headers" and the
// value of the repeatable -header option.
struct ResponseHeaders {
  std::vector<Header> headers;

  // Splits at the first "=" into name and value (neither trimmed) and
  // appends; text without "=" is refused with
  // "header flag must be in name=value format".
  base::Error Set(std::string_view text);
  // "name=value" for an empty list, else "n=v, n2=v2".
  std::string String() const;
};

// The value of the repeatable -hooks option.
struct HooksFiles {
  std::vector<std::string> paths;

  // Always succeeds; appends the path unchanged.
  base::Error Set(std::string_view text);
  // "hooks.json" for an empty list, else the paths joined by ", ".
  std::string String() const;
};

struct Rules;
class SenderSignature;

// Where a sender puts its signature and how the value reads: the
// "signature" record of a signature rule. An absent key takes the scheme's
// setting (see hook/sender_signature.h).
struct SignatureField {
  std::optional<std::string> Source;           // "source": header or query
  std::optional<std::string> Name;             // "name"
  std::optional<std::string> Separator;        // "separator": between items
  std::optional<std::string> Prefix;           // "prefix": of a signature item
  std::optional<std::string> TimestampPrefix;  // "timestamp-prefix"
  std::optional<std::string> Encoding;         // "encoding": hex or base64
};

// Where a signature rule finds the signing time: the "timestamp" record.
struct TimestampField {
  std::optional<std::string> Source;  // "source": header, query or signature
  std::optional<std::string> Name;    // "name"
  std::optional<std::string> Format;  // "format": unix or rfc3339
};

// A leaf of the rule tree; which members count depends on Type.
struct MatchRule {
  std::string Type;        // "type"
  std::string Regex;       // "regex"
  std::string Expression;  // "expression"
  std::string Secret;      // "secret"
  std::string Value;       // "value"
  Argument Parameter;      // "parameter"
  std::string IPRange;     // "ip-range"
  // Secret lists (payload-hmac-* and signature rules) and the sender
  // signature settings of the "signature" type.
  std::vector<std::string> Secrets;      // "secrets"
  std::string SecretFile;                // "secret-file"
  std::string Scheme;                    // "scheme"
  std::optional<int64_t> Tolerance;      // "tolerance", in seconds
  std::optional<std::string> Algorithm;  // "algorithm"
  std::optional<std::string> Key;        // "key": raw, base64 or hex
  std::optional<std::string> KeyPrefix;  // "key-prefix"
  std::optional<std::string> Signed;     // "signed"
  SignatureField Signature;              // "signature"
  TimestampField Timestamp;              // "timestamp"
  // Not hooks-file keys: made when the hooks file is loaded
  // (PrepareMatchRule). Every secret of secret, secrets and secret-file,
  // left empty when "secret" alone is given; and the verifier of a
  // "signature" rule.
  std::vector<std::string> LoadedSecrets;
  std::shared_ptr<const SenderSignature> Verifier;
};

using AndRule = std::vector<Rules>;
using OrRule = std::vector<Rules>;

// A node of a trigger-rule tree. Any combination of members may be present;
// evaluation uses the first present in the order And, Or, Not, Match.
// A NotRule has the same four members and is held as a Rules node.
struct Rules {
  std::optional<AndRule> And;          // "and"
  std::optional<OrRule> Or;            // "or"
  std::shared_ptr<const Rules> Not;    // "not"
  std::optional<MatchRule> Match;      // "match"
};

// Calls `visit` with each match rule of the tree under `root` (which may
// be null), in the order they are written, until it returns false. Walks
// with a stack of its own: trees may be a thousand levels deep.
void VisitMatchRules(const Rules* root,
                     const std::function<bool(const MatchRule&)>& visit);

// One hook definition.
struct Hook {
  std::string ID;                                  // "id"
  std::string ExecuteCommand;                      // "execute-command"
  std::string CommandWorkingDirectory;             // "command-working-directory"
  std::string ResponseMessage;                     // "response-message"
  hook::ResponseHeaders ResponseHeaders;               // "response-headers"
  bool CaptureCommandOutput = false;               // "include-command-output-in-response"
  bool CaptureCommandOutputOnError = false;        // "include-command-output-in-response-on-error"
  std::vector<Argument> PassEnvironmentToCommand;  // "pass-environment-to-command"
  std::vector<Argument> PassArgumentsToCommand;    // "pass-arguments-to-command"
  std::vector<Argument> PassFileToCommand;         // "pass-file-to-command"
  std::vector<Argument> JSONStringParameters;      // "parse-parameters-as-json"
  std::shared_ptr<const Rules> TriggerRule;        // "trigger-rule"; null when absent
  int64_t TriggerRuleMismatchHttpResponseCode = 0; // "trigger-rule-mismatch-http-response-code"
  bool TriggerSignatureSoftFailures = false;       // "trigger-signature-soft-failures"
  std::string IncomingPayloadContentType;          // "incoming-payload-content-type"
  int64_t SuccessHttpResponseCode = 0;             // "success-http-response-code"
  std::vector<std::string> HTTPMethods;            // "http-methods"
  // Run control; the defaults leave runs as they always were.
  base::Duration CommandTimeout{0};                // "command-timeout"; 0: none
  int64_t MaxConcurrentRuns = 0;                   // "max-concurrent-runs"; 0: no limit
  std::string WhenBusy = "queue";                  // "when-busy": queue, coalesce or reject
  int64_t MaxQueuedRuns = 100;                     // "max-queued-runs"
  bool StreamCommandOutput = false;                // "stream-command-output"
  // Repeated deliveries; without "deduplicate" every delivery runs.
  std::optional<Argument> Deduplicate;             // "deduplicate": where the delivery ID is
  // "deduplicate: true": the delivery ID is where the sender of the hook's
  // signature rule puts it; resolved into Deduplicate at load.
  bool DeduplicateBySender = false;
  base::Duration DeduplicateWindow = std::chrono::hours(24);  // "deduplicate-window"
  // Not a key: the SHA-256 (hex) of the hooks file's text this hook was
  // read from (after template expansion), which names the definition a
  // queued run was accepted under.
  std::string SourceVersion;
};

// The hooks of one file, in file order.
class Hooks {
 public:
  std::vector<Hook>& list() { return list_; }
  const std::vector<Hook>& list() const { return list_; }
  size_t size() const { return list_.size(); }

  // Reads the hooks file at `path` into this (empty) list. An empty path
  // reads nothing and succeeds. Errors: the read error (naming the path),
  // a template error when `as_template`, "error converting YAML to JSON: ..."
  // and "error unmarshaling JSON: ..."; the list may then be partly filled.
  // Logs nothing: the file's warnings come from the checker (hook/lint.h).
  base::Error LoadFromFile(const std::string& path, bool as_template);

  // Appends the hooks of `other` in order; stops with
  // "hook with ID %s is already defined" at the first ID already present.
  base::Error Append(const Hooks& other);

  // The first hook whose ID equals `id` byte for byte, or null.
  const Hook* Match(std::string_view id) const;

 private:
  std::vector<Hook> list_;
};

}  // namespace kestrum::hook

#endif  // KESTRUM_HOOK_HOOK_H_
