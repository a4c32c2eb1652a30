// Hiding sensitive values from the log line of a command's run.
#include "hook/sensitive.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace kestrum::hook {
namespace {

bool HoldsSecret(std::string_view value,
                 const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (value.find(secret) != std::string_view::npos) return true;
  }
  return false;
}

// The variable name a pass-environment-to-command entry sets, as
// ExtractCommandArgumentsForEnv names it.
std::string EnvNameOf(const Argument& arg) {
  return arg.EnvName.empty() ? "HOOK_" + arg.Name : arg.EnvName;
}

}  // namespace

std::vector<std::string> SecretValues(const Hook& hook) {
  std::vector<std::string> secrets;
  VisitMatchRules(hook.TriggerRule.get(), [&](const MatchRule& m) {
    // The secret, the secrets list and what was read from the secret file
    // (LoadedSecrets holds them all once the rule is prepared).
    for (const auto* list : {&m.Secrets, &m.LoadedSecrets}) {
      for (const std::string& secret : *list) {
        if (!secret.empty()) secrets.push_back(secret);
      }
    }
    if (!m.Secret.empty()) secrets.push_back(m.Secret);
    return true;
  });
  return secrets;
}

std::vector<std::string> ArgumentsForLog(
    const Hook& hook, const std::vector<std::string>& args,
    const std::vector<std::string>& secrets) {
  std::vector<std::string> shown;
  shown.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // args[i] for i >= 1 is the value of entry i - 1, present or not.
    const bool marked = i >= 1 && i - 1 < hook.PassArgumentsToCommand.size() &&
                        hook.PassArgumentsToCommand[i - 1].Sensitive;
    shown.push_back(marked || HoldsSecret(args[i], secrets)
                        ? std::string(kHiddenValue)
                        : args[i]);
  }
  return shown;
}

std::vector<std::string> EnvironmentForLog(
    const Hook& hook, const std::vector<std::string>& env,
    const std::vector<std::string>& secrets) {
  std::vector<std::string> hidden_names;
  for (const Argument& arg : hook.PassEnvironmentToCommand) {
    if (arg.Sensitive) hidden_names.push_back(EnvNameOf(arg));
  }
  std::vector<std::string> shown;
  shown.reserve(env.size());
  for (const std::string& entry : env) {
    // A name may itself hold "=", so marked names are matched as prefixes.
    std::optional<size_t> name_size;
    for (const std::string& hidden : hidden_names) {
      if (entry.size() > hidden.size() && entry.starts_with(hidden) &&
          entry[hidden.size()] == '=') {
        name_size = hidden.size();
      }
    }
    if (!name_size && HoldsSecret(entry, secrets)) {
      name_size = std::min(entry.find('='), entry.size());
    }
    if (!name_size) {
      shown.push_back(entry);
      continue;
    }
    std::string name = entry.substr(0, *name_size);
    shown.push_back(HoldsSecret(name, secrets)
                        ? std::string(kHiddenValue)
                        : name + "=" + std::string(kHiddenValue));
  }
  return shown;
}

}  // namespace kestrum::hook
