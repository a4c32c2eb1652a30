// The expression check: a rule expression evaluated over a request's
// headers, query and payload.
#ifndef KESTRUM_HOOK_EXPRESSION_CHECK_H_
#define KESTRUM_HOOK_EXPRESSION_CHECK_H_

#include <string_view>
#include <utility>

#include "base/error.h"
#include "request/request.h"

namespace kestrum::hook {

// Compiles `expression` (anew at each call) and evaluates it with the
// variables Headers, Query and Payload of `request`. A compile or run-time
// error is returned as it is, with nothing printed. Otherwise writes, in
// one write to standard output, "Expression <text>\n\nOutput:\n<result>\n"
// "\nError:\n<nil>\n+V:\n" and true or false (no line end), and returns
// (true, no error) when the result is the boolean true, (false, no error)
// for any other result. Only reads `request`; safe to call concurrently
// (the outputs of concurrent calls do not mix within one call's text).
std::pair<bool, base::Error> CheckExpression(const request::Request& request,
                                             std::string_view expression);

}  // namespace kestrum::hook

#endif  // KESTRUM_HOOK_EXPRESSION_CHECK_H_
