// Request values handed to a hook's command: arguments, environment
// entries, files, and parameters decoded from JSON.
#ifndef KESTRUM_HOOK_EXTRACT_H_
#define KESTRUM_HOOK_EXTRACT_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hook/hook.h"
#include "request/request.h"

namespace kestrum::hook {

// One file to hand to the command.
struct FileParameter {
  // The path of the written file; unset until command execution has
  // written and closed it, and only then removed by it.
  std::optional<std::string> File;
  std::string EnvName;
  std::string Data;
};

// The command line: execute-command as configured, then one value per
// pass-arguments-to-command entry (empty for a missing one, with an
// ArgumentError recorded).
std::pair<std::vector<std::string>, std::vector<base::Error>>
ExtractCommandArguments(const Hook& hook, const request::Request& request);

// NAME=value entries for pass-environment-to-command (EnvName, else
// "HOOK_" + Name); missing values add nothing and record an ArgumentError.
std::pair<std::vector<std::string>, std::vector<base::Error>>
ExtractCommandArgumentsForEnv(const Hook& hook, const request::Request& request);

// File descriptions for pass-file-to-command. An empty EnvName falls back
// to "HOOK_" + upper-cased Name, logged once per loaded hook; Base64 values
// are decoded (up to the first fault, which is logged).
std::pair<std::vector<FileParameter>, std::vector<base::Error>>
ExtractCommandArgumentsForFile(const Hook& hook, const request::Request& request);

// Replaces each parse-parameters-as-json value (header, payload, query/url
// sources) by its decoded JSON object in the request's maps.
std::vector<base::Error> ParseJSONParameters(const Hook& hook,
                                             request::Request& request);

}  // namespace kestrum::hook

#endif  // KESTRUM_HOOK_EXTRACT_H_
