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
  const request::RawRequestData& raw = *request.RawRequest;
  // Behind a trusted proxy the forwarded client is checked, not the proxy.
  if (!raw.forwarded_for.empty()) {
    return CheckClientIPWhitelist(raw.forwarded_for, rule.IPRange);
  }
  return CheckIPWhitelist(raw.remote_addr, rule.IPRange);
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

// Sources whose "name" is the value itself, not where it is found.
bool NameIsValue(std::string_view source) { return source == "string"; }

// A leaf as a trace names it: "match <type>", and for types that read a
// parameter " on <source> <name>". Never a value the rule compares with.
std::string DescribeLeaf(const MatchRule& rule, const MatchType* type) {
  std::string out = "match " + rule.Type;
  if (type != nullptr && !type->reads_parameter) return out;
  out += " on ";
  out += rule.Parameter.Source;
  if (!rule.Parameter.Name.empty() && !NameIsValue(rule.Parameter.Source)) {
    out += ' ';
    out += rule.Parameter.Name;
  }
  return out;
}

// Makes `what` the failing node of `trace`, dropping what was recorded
// below it.
void TraceFailure(RuleTrace* trace, std::string what) {
  trace->steps.clear();
  trace->steps.push_back(std::move(what));
}

}  // namespace

std::string RuleTrace::Path() const {
  std::string out;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (!out.empty()) out += ' ';
    out += *it;
  }
  return out;
}

std::pair<bool, base::Error> Evaluate(const Rules& rules,
                                      const request::Request& request,
                                      RuleTrace* trace) {
  if (rules.And) return EvaluateAnd(*rules.And, request, trace);
  if (rules.Or) return EvaluateOr(*rules.Or, request, trace);
  if (rules.Not) return EvaluateNot(*rules.Not, request, trace);
  if (rules.Match) return Evaluate(*rules.Match, request, trace);
  if (trace != nullptr) TraceFailure(trace, "empty rule");
  return {false, {}};
}

std::pair<bool, base::Error> EvaluateAnd(const AndRule& rule,
                                         const request::Request& request,
                                         RuleTrace* trace) {
  for (size_t i = 0; i < rule.size(); ++i) {
    auto [holds, err] = Evaluate(rule[i], request, trace);
    if (!holds || !err.ok()) {
      // The entry has recorded where inside it the failure lies.
      if (trace != nullptr) {
        trace->steps.push_back("and[" + std::to_string(i) + "]");
      }
      return {false, err};
    }
  }
  return {true, {}};
}

std::pair<bool, base::Error> EvaluateOr(const OrRule& rule,
                                        const request::Request& request,
                                        RuleTrace* trace) {
  for (size_t i = 0; i < rule.size(); ++i) {
    auto [holds, err] = Evaluate(rule[i], request, trace);
    if (!err.ok()) {
      const bool soft =
          base::IsParameterNodeError(err) ||
          (request.AllowSignatureErrors && base::IsSignatureError(err));
      if (!soft) {
        if (trace != nullptr) {
          trace->steps.push_back("or[" + std::to_string(i) + "]");
        }
        return {false, err};
      }
    }
    // A dropped error's truth value still counts: a NOT over a missing
    // parameter holds here.
    if (holds) return {true, {}};
  }
  // Every branch failed, each for its own reason: the or-node is the
  // failure.
  if (trace != nullptr) TraceFailure(trace, "or");
  return {false, {}};
}

std::pair<bool, base::Error> EvaluateNot(const Rules& rule,
                                         const request::Request& request,
                                         RuleTrace* trace) {
  auto [holds, err] = Evaluate(rule, request, trace);
  if (trace != nullptr) {
    // A node that held makes the not-node the failure; one that failed
    // may still fail the tree through its error, by the path below.
    if (holds) {
      TraceFailure(trace, "not");
    } else {
      trace->steps.push_back("not");
    }
  }
  return {!holds, err};
}

std::pair<bool, base::Error> Evaluate(const MatchRule& rule,
                                      const request::Request& request,
                                      RuleTrace* trace) {
  const MatchType* type = FindMatchType(rule.Type);
  auto fail = [&](base::Error err) -> std::pair<bool, base::Error> {
    if (trace != nullptr) TraceFailure(trace, DescribeLeaf(rule, type));
    return {false, std::move(err)};
  };
  // An unknown type reads its parameter like most known ones; once that
  // succeeds it gives (false, none).
  std::string parameter;
  if (type == nullptr || type->reads_parameter) {
    auto text = Get(rule.Parameter, request);
    if (!text.ok()) return fail(text.error());
    parameter = std::move(*text);
  }
  if (type == nullptr) return fail({});
  if (!type->warning.empty()) base::log::Print(type->warning);
  auto result = type->evaluate(rule, request, parameter);
  if (!result.first) return fail(std::move(result.second));
  return result;
}

std::vector<std::string_view> MatchTypeNames() {
  std::vector<std::string_view> names;
  for (const MatchType& type : kMatchTypes) names.push_back(type.name);
  return names;
}

}  // namespace kestrum::hook
