// Trigger-rule evaluation: the node kinds, error travel and match types.
#include "hook/rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "hook/argument.h"
#include "hook/expression_check.h"
#include "hook/ipcheck.h"
#include "hook/sender_signature.h"
#include "hook/signature.h"

namespace kestrum::hook {
namespace {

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

// What a type's evaluator is given: `parameter` is the text of the rule's
// parameter for types that read one, empty for the others.
using Evaluator = std::pair<bool, base::Error> (*)(
    const MatchRule& rule, const request::Request& request,
    const std::string& parameter);

std::pair<bool, base::Error> MatchValue(const MatchRule& rule,
                                        const request::Request& /*request*/,
                                        const std::string& parameter) {
  return {ConstantTimeEqual(parameter, rule.Value), {}};
}

std::pair<bool, base::Error> MatchRegexType(
    const MatchRule& rule, const request::Request& /*request*/,
    const std::string& parameter) {
  return MatchRegex(rule.Regex, parameter);
}

using CheckFn = std::pair<std::string, base::Error> (*)(std::string_view,
                                                        std::string_view,
                                                        std::string_view);

// The parameter carries the signature; the body is what was signed. With
// a secret list any one secret may match; the last refusal stands when
// none does.
template <CheckFn kCheck>
std::pair<bool, base::Error> MatchPayloadSignature(
    const MatchRule& rule, const request::Request& request,
    const std::string& parameter) {
  if (rule.LoadedSecrets.empty()) {
    auto [expected, err] = kCheck(request.Body, rule.Secret, parameter);
    return {err.ok(), err};
  }
  base::Error last;
  for (const std::string& secret : rule.LoadedSecrets) {
    auto [expected, err] = kCheck(request.Body, secret, parameter);
    if (err.ok()) return {true, {}};
    last = std::move(err);
  }
  return {false, last};
}

std::pair<bool, base::Error> MatchSignature(
    const MatchRule& rule, const request::Request& request,
    const std::string& /*parameter*/) {
  return MatchSenderSignature(rule, request);
}

std::pair<bool, base::Error> MatchIPWhitelist(
    const MatchRule& rule, const request::Request& request,
    const std::string& /*parameter*/) {
  if (request.RawRequest == nullptr) {
    return {false, base::Error::New(
                       "ip-whitelist rule: the request has no remote address")};
  }
  return CheckIPWhitelist(request.RawRequest->remote_addr, rule.IPRange);
}

std::pair<bool, base::Error> MatchScalrSignature(
    const MatchRule& rule, const request::Request& request,
    const std::string& /*parameter*/) {
  return CheckScalrSignature(request, rule.Secret, true);
}

std::pair<bool, base::Error> MatchExpression(
    const MatchRule& rule, const request::Request& request,
    const std::string& /*parameter*/) {
  return CheckExpression(request, rule.Expression);
}

// One match type: its name in a rule's "type", whether it needs the rule's
// parameter read before it runs, and its evaluator. A deprecated name
// carries the warning written before each evaluation, after the parameter
// was read.
struct MatchType {
  std::string_view name;
  bool reads_parameter;
  Evaluator evaluate;
  std::string_view warning;  // empty for the current names
};

constexpr MatchType kMatchTypes[] = {
    {"value", true, &MatchValue, ""},
    {"regex", true, &MatchRegexType, ""},
    {"payload-hmac-sha1", true, &MatchPayloadSignature<CheckPayloadSignature>,
     ""},
    {"payload-hmac-sha256", true,
     &MatchPayloadSignature<CheckPayloadSignature256>, ""},
    {"payload-hmac-sha512", true,
     &MatchPayloadSignature<CheckPayloadSignature512>, ""},
    {"payload-hash-sha1", true, &MatchPayloadSignature<CheckPayloadSignature>,
     "warn: use of deprecated option payload-hash-sha1; use "
     "payload-hmac-sha1 instead"},
    {"payload-hash-sha256", true,
     &MatchPayloadSignature<CheckPayloadSignature256>,
     "warn: use of deprecated option payload-hash-sha256: use "
     "payload-hmac-sha256 instead"},
    {"payload-hash-sha512", true,
     &MatchPayloadSignature<CheckPayloadSignature512>,
     "warn: use of deprecated option payload-hash-sha512: use "
     "payload-hmac-sha512 instead"},
    {"ip-whitelist", false, &MatchIPWhitelist, ""},
    {"scalr-signature", false, &MatchScalrSignature, ""},
    {"expression", false, &MatchExpression, ""},
    {"signature", false, &MatchSignature, ""},
};

// Names are compared byte for byte.
const MatchType* FindMatchType(std::string_view name) {
  for (const MatchType& type : kMatchTypes) {
    if (type.name == name) return &type;
  }
  return nullptr;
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
  const MatchType* type = FindMatchType(rule.Type);
  // An unknown type reads its parameter like most known ones; once that
  // succeeds it gives (false, none).
  std::string parameter;
  if (type == nullptr || type->reads_parameter) {
    auto text = Get(rule.Parameter, request);
    if (!text.ok()) return {false, text.error()};
    parameter = std::move(*text);
  }
  if (type == nullptr) return {false, {}};
  if (!type->warning.empty()) base::log::Print(type->warning);
  return type->evaluate(rule, request, parameter);
}

std::vector<std::string_view> MatchTypeNames() {
  std::vector<std::string_view> names;
  for (const MatchType& type : kMatchTypes) names.push_back(type.name);
  return names;
}

}  // namespace kestrum::hook
