// Sender signatures: the "signature" match type, its scheme presets, the
// signed-text template and signature-value parsers, and the load-time
// preparation of secrets for every rule that has them.
#ifndef KESTRUM_HOOK_SENDER_SIGNATURE_H_
#define KESTRUM_HOOK_SENDER_SIGNATURE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "hook/hook.h"
#include "request/request.h"

namespace kestrum::hook {

// One piece of a signed-text template: literal text, the body, a header or
// query value (`text` is its name; a header name in canonical form), or the
// timestamp as the sender wrote it.
struct SignedPart {
  enum class Kind { kText, kBody, kHeader, kQuery, kTimestamp };
  Kind kind = Kind::kText;
  std::string text;
};

// Parses a template such as "v0:{t}:{body}" or "{header:webhook-id}.{t}.{body}".
// "{{" and "}}" stand for single braces. Errors (generic, naming the
// offset): an unknown part, an empty header or query name, an unclosed
// "{", a lone "}".
base::Result<std::vector<SignedPart>> ParseSignedTemplate(std::string_view text);

// How a signature value reads: items split at `separator` (the whole value
// is one item when it is empty); an item starting with `prefix` is a
// signature (the prefix removed), one starting with `timestamp_prefix`
// (when not empty) the timestamp. Other items are ignored.
struct SignatureValueFormat {
  std::string separator;
  std::string prefix;
  std::string timestamp_prefix;
};

// The items of a signature value; views into the parsed text. `timestamp`
// is the first timestamp item, `has_timestamp` whether there was one.
struct SignatureValue {
  std::vector<std::string_view> signatures;
  std::string_view timestamp;
  bool has_timestamp = false;
};

// Splits `value` per `format`. Never fails: a value with no signature item
// gives an empty list. Items are not trimmed.
SignatureValue ParseSignatureValue(std::string_view value,
                                   const SignatureValueFormat& format);

// Reads a signing time: Unix seconds (digits only) when `rfc3339` is
// false, else an RFC 3339 date-time (fraction and zone offset allowed).
// Errors are generic and name the text.
base::Result<int64_t> ParseSigningTime(std::string_view text, bool rfc3339);

// The verdict on one request: whether a signature verified and, when not,
// why in words fit for the log (never a secret, at most a short prefix of
// a signature).
struct SignatureVerdict {
  bool verified = false;
  std::string why;
};

// A signature rule made ready at load: its scheme resolved, keys decoded,
// template parsed. Immutable; one object is shared by every request and
// may verify from any number of threads at once.
class SenderSignature {
 public:
  // Builds the verifier of `rule` (type "signature") with the keys
  // `secrets` (at least one). Errors (generic): an unknown scheme,
  // algorithm, key or value encoding, timestamp source or format; a
  // template error; a key that cannot be decoded (or not an Ed25519 public
  // key); a tolerance without a place for the timestamp.
  static base::Result<std::shared_ptr<const SenderSignature>> New(
      const MatchRule& rule, const std::vector<std::string>& secrets);

  ~SenderSignature();
  SenderSignature(const SenderSignature&) = delete;
  SenderSignature& operator=(const SenderSignature&) = delete;

  // Verifies `request` at the time `now`. A crypto library failure is the
  // error; every other failure is a verdict.
  base::Result<SignatureVerdict> Verify(
      const request::Request& request,
      std::chrono::system_clock::time_point now) const;

  struct Impl;

 private:
  explicit SenderSignature(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The names of the scheme presets, in table order.
std::vector<std::string_view> SignatureSchemeNames();

// Makes `rule` ready after it was read from a hooks file: reads its
// secret-file (trailing newline dropped), gathers secret, secrets and the
// file into LoadedSecrets when secrets or secret-file are given, and
// builds the Verifier of a "signature" rule. Rules of other types without
// those keys are left as they are. Errors (generic): an unreadable or
// empty secret file, an empty secret in a list, a signature rule without a
// secret, and those of SenderSignature::New.
base::Error PrepareMatchRule(MatchRule& rule);

// The "signature" match type: (true, none) when the request verifies,
// (false, none) when it does not (the reason goes to the log with the
// request ID), (false, error) on a crypto library failure or a rule that
// was never prepared.
std::pair<bool, base::Error> MatchSenderSignature(
    const MatchRule& rule, const request::Request& request);

}  // namespace kestrum::hook

#endif  // KESTRUM_HOOK_SENDER_SIGNATURE_H_
