// What the log must not show of a hook's command: values marked sensitive
// and values holding one of the hook's secrets.
#ifndef KESTRUM_HOOK_SENSITIVE_H_
#define KESTRUM_HOOK_SENSITIVE_H_

#include <string>
#include <string_view>
#include <vector>

#include "hook/hook.h"

namespace kestrum::hook {

// What a hidden value is logged as.
inline constexpr std::string_view kHiddenValue = "***";

// The non-empty secrets `hook` holds, in rule-tree order (duplicates kept).
// Every kind of secret a rule can hold is gathered here, so that this is
// the one place that knows where secrets live.
std::vector<std::string> SecretValues(const Hook& hook);

// The command line `args` (execute-command first, then one value per
// pass-arguments-to-command entry, as ExtractCommandArguments returns it)
// as the log shows it: a value of an entry marked sensitive, and any value
// holding one of `secrets`, is replaced by ***.
std::vector<std::string> ArgumentsForLog(const Hook& hook,
                                         const std::vector<std::string>& args,
                                         const std::vector<std::string>& secrets);

// The NAME=value entries `env` as the log shows them: the value of a
// variable that a pass-environment-to-command entry marked sensitive sets,
// and any value holding one of `secrets`, is replaced by *** (the name is
// kept).
std::vector<std::string> EnvironmentForLog(
    const Hook& hook, const std::vector<std::string>& env,
    const std::vector<std::string>& secrets);

}  // namespace kestrum::hook

#endif  // KESTRUM_HOOK_SENSITIVE_H_
