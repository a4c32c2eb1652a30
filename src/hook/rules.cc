// Trigger-rule evaluation: the node kinds, error travel and match types.
#include "hook/rules.h"

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "base/log.h"
#include "hook/argument.h"
#include "hook/expression_check.h"
#include "hook/ipcheck.h"
#include "hook/signature.h"

namespace kestrum::hook {
namespace {

using CheckFn = std::pair<std::string, base::Error> (*)(std::string_view,
                                                        std::string_view,
                                                        std::string_view);

// The payload signature types and their checks; a deprecated "hash" type
// carries the warning written before it runs.
struct PayloadType {
  std::string_view type;
  CheckFn check;
  std::string_view warning;  // empty for the current names
};

constexpr PayloadType kPayloadTypes[] = {
    {"payload-hmac-sha1", &CheckPayloadSignature, ""},
    {"payload-hmac-sha256", &CheckPayloadSignature256, ""},
    {"payload-hmac-sha512", &CheckPayloadSignature512, ""},
    {"payload-hash-sha1", &CheckPayloadSignature,
     "warn: use of deprecated option payload-hash-sha1; use "
     "payload-hmac-sha1 instead"},
    {"payload-hash-sha256", &CheckPayloadSignature256,
     "warn: use of deprecated option payload-hash-sha256: use "
     "payload-hmac-sha256 instead"},
    {"payload-hash-sha512", &CheckPayloadSignature512,
     "warn: use of deprecated option payload-hash-sha512: use "
     "payload-hmac-sha512 instead"},
};

std::pair<bool, base::Error> MatchRegex(const std::string& pattern,
                                        const std::string& text) {
  RE2::Options options;
  // Compile errors are returned, not printed by the library.
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  if (!re.ok()) {
    return {false,
            base::Error::New("error parsing regexp: " + re.error())};
  }
  return {RE2::PartialMatch(text, re), {}};
}

}  // namespace

std::pair<bool, base::Error> Evaluate(const Rules& rules,
                                      const request::Request& request) {
  if (rules.And) return EvaluateAnd(*rules.And, request);
  if (rules.Or) return EvaluateOr(*rules.Or, request);
  if (rules.Not) return EvaluateNot(*rules.Not, request);
  if (rules.Match) return Evaluate(*rules.Match, request);
  return {false, {}};
}

std::pair<bool, base::Error> EvaluateAnd(const AndRule& rule,
                                         const request::Request& request) {
  for (const Rules& node : rule) {
    auto [holds, err] = Evaluate(node, request);
    if (!err.ok()) return {false, err};
    if (!holds) return {false, {}};
  }
  return {true, {}};
}

std::pair<bool, base::Error> EvaluateOr(const OrRule& rule,
                                        const request::Request& request) {
  for (const Rules& node : rule) {
    auto [holds, err] = Evaluate(node, request);
    if (!err.ok()) {
      const bool soft =
          base::IsParameterNodeError(err) ||
          (request.AllowSignatureErrors && base::IsSignatureError(err));
      if (!soft) return {false, err};
    }
    // A dropped error's truth value still counts: a NOT over a missing
    // parameter holds here.
    if (holds) return {true, {}};
  }
  return {false, {}};
}

std::pair<bool, base::Error> EvaluateNot(const Rules& rule,
                                         const request::Request& request) {
  auto [holds, err] = Evaluate(rule, request);
  return {!holds, err};
}

std::pair<bool, base::Error> Evaluate(const MatchRule& rule,
                                      const request::Request& request) {
  // These three read no parameter.
  if (rule.Type == "ip-whitelist") {
    if (request.RawRequest == nullptr) {
      return {false, base::Error::New(
                         "ip-whitelist rule: the request has no remote address")};
    }
    return CheckIPWhitelist(request.RawRequest->remote_addr, rule.IPRange);
  }
  if (rule.Type == "scalr-signature") {
    return CheckScalrSignature(request, rule.Secret, true);
  }
  if (rule.Type == "expression") {
    return CheckExpression(request, rule.Expression);
  }

  // Every other type, known or not, reads its parameter first.
  auto text = Get(rule.Parameter, request);
  if (!text.ok()) return {false, text.error()};

  if (rule.Type == "value") {
    return {ConstantTimeEqual(*text, rule.Value), {}};
  }
  if (rule.Type == "regex") return MatchRegex(rule.Regex, *text);
  for (const PayloadType& p : kPayloadTypes) {
    if (rule.Type != p.type) continue;
    if (!p.warning.empty()) base::log::Print(p.warning);
    auto [expected, err] = p.check(request.Body, rule.Secret, *text);
    return {err.ok(), err};
  }
  return {false, {}};
}

}  // namespace kestrum::hook
