// Argument sources and dotted parameter paths into request values.
#ifndef KESTRUM_HOOK_ARGUMENT_H_
#define KESTRUM_HOOK_ARGUMENT_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "hook/hook.h"
#include "request/request.h"
#include "request/value.h"

namespace kestrum::hook {

// The value `arg` names in `r`, as a string. Sources: header (name in
// canonical header form), query, url, payload, string, request (method,
// remote-addr), entire-headers, entire-query, entire-payload,
// raw-request-body. Errors: those of GetParameter for the map sources;
// "request is nil", "unsupported request key: %q" and "no source for value
// retrieval" as generic errors. Only reads `r`.
base::Result<std::string> Get(const Argument& arg, const request::Request& r);

// The value at dotted `path` in `v`. At every map level the whole remaining
// path is tried as a key before it is split at its first ".". List elements
// are addressed by decimal indexes. Errors: a ParameterNodeError whose key
// is the part of the path left at the failing level; "no parameters" when
// the path reaches a null value. The pointer points into `v`.
base::Result<const request::DynamicValue*> GetParameter(
    std::string_view path, const request::DynamicValue& v);
// The same with `m` taken as a map value.
base::Result<const request::DynamicValue*> GetParameter(
    std::string_view path, const request::ValueMap& m);

// GetParameter, then the value as a string: strings as they are, numbers as
// their text, booleans as true/false, null as "<nil>", lists and maps as
// their JSON rendering. Errors are those of GetParameter.
base::Result<std::string> ExtractParameterAsString(std::string_view path,
                                                   const request::ValueMap& m);
base::Result<std::string> ExtractParameterAsString(
    std::string_view path, const request::DynamicValue& v);

// Replaces the value at dotted `path` in `m` by `n` and returns true, or
// returns false and changes nothing when no value sits there. Keys are never
// added, keys holding a dot cannot be named, and list elements themselves are
// never replaced (only values inside them).
bool ReplaceParameter(std::string_view path, request::ValueMap& m,
                      request::DynamicValue n);
bool ReplaceParameter(std::string_view path, request::DynamicValue& v,
                      request::DynamicValue n);

// The environment variable name stored for `arg`: EnvName, or when that is
// empty the name ExtractCommandArgumentsForFile has derived and stored for
// it (empty before its first use). Safe against concurrent stores.
std::string EffectiveEnvName(const Argument& arg);

// The sources Get reads from, in the order it tries them.
inline constexpr std::string_view kArgumentSources[] = {
    "header",         "query",         "url",
    "payload",        "string",        "request",
    "entire-headers", "entire-query",  "entire-payload",
    "raw-request-body",
};

// Error constructors. ParameterNodeError: "parameter node not found: %s"
// with `key` kept in fields().key. ArgumentError: "couldn't retrieve
// argument for %+v". SourceError: "invalid source for argument %+v".
// Both print the argument with its stored EnvName. ParseError: `inner`'s
// message under kind kParse.
base::Error ParameterNodeError(std::string key);
base::Error ArgumentError(const Argument& arg);
base::Error SourceError(const Argument& arg);
base::Error ParseError(base::Error inner);

}  // namespace kestrum::hook

#endif  // KESTRUM_HOOK_ARGUMENT_H_
