// Evaluation of trigger-rule trees against a request.
#ifndef KESTRUM_HOOK_RULES_H_
#define KESTRUM_HOOK_RULES_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hook/hook.h"
#include "request/request.h"

namespace kestrum::hook {

// Every evaluation returns whether the rule holds and an error or none; the
// truth value comes back even beside an error (false where the error
// arises, negated above a NOT). Evaluation only reads the rules and the
// request, keeps no state and may run on any number of threads at once.
// Recursion follows the tree, whose depth the hooks loader bounds.

// Where a tree that does not hold failed, for the log. Given to an
// evaluation (a null trace costs nothing), it names the node that decided
// once the evaluation returns false: the first leaf that failed inside
// "and" nodes, or an "or" node itself (none of its branches held), or a
// "not" node itself (its node held). A failing leaf is named by its type
// and where its parameter comes from, never by a value, a secret or a
// signature.
struct RuleTrace {
  // Innermost first: the failing node, then the steps above it.
  std::vector<std::string> steps;

  // The path from the root, "and[1] match value on payload ref" (the
  // and-node's second entry); "or", "not", "empty rule" for those nodes.
  std::string Path() const;
};

// A node: the first present of And, Or, Not, Match decides; an empty node
// is (false, none).
std::pair<bool, base::Error> Evaluate(const Rules& rules,
                                      const request::Request& request,
                                      RuleTrace* trace = nullptr);

// All nodes in order; the first error or false ends the walk with
// (false, that error or none). An empty list holds.
std::pair<bool, base::Error> EvaluateAnd(const AndRule& rule,
                                         const request::Request& request,
                                         RuleTrace* trace = nullptr);

// The nodes in order until one holds. A ParameterNodeError is dropped, and
// a SignatureError too when request.AllowSignatureErrors is set; a dropped
// error's truth value still counts. Any other error ends the walk with
// (false, that error). An empty list does not hold.
std::pair<bool, base::Error> EvaluateOr(const OrRule& rule,
                                        const request::Request& request,
                                        RuleTrace* trace = nullptr);

// The negation of `rule` evaluated as a node, with its error passed on
// unchanged: a failing node negates to (true, error).
std::pair<bool, base::Error> EvaluateNot(const Rules& rule,
                                         const request::Request& request,
                                         RuleTrace* trace = nullptr);

// A leaf, by Type (exact bytes): "value", "regex" (RE2, unanchored, compiled
// at each call), "payload-hmac-sha1/256/512", the deprecated
// "payload-hash-sha1/256/512" (which log a warning line each time),
// "ip-whitelist", "scalr-signature", "expression", "signature" (see
// hook/sender_signature.h). All types but the last four read Parameter
// first and return its error, also types that match nothing, which
// otherwise give (false, none). An ip-whitelist rule over a request without
// a raw request is a generic error. A payload HMAC rule with LoadedSecrets
// holds when any one of them verifies.
std::pair<bool, base::Error> Evaluate(const MatchRule& rule,
                                      const request::Request& request,
                                      RuleTrace* trace = nullptr);

// The names a match rule's "type" may hold, in table order.
std::vector<std::string_view> MatchTypeNames();

}  // namespace kestrum::hook

#endif  // KESTRUM_HOOK_RULES_H_
