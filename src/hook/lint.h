// Mistakes in a hooks file that loading accepts: the findings of a look at
// the file's YAML tree, each with the place it was found.
#ifndef KESTRUM_HOOK_LINT_H_
#define KESTRUM_HOOK_LINT_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hook/yaml_typing.h"

namespace kestrum::hook {

struct Finding {
  enum class Severity { kNote, kWarning, kError };
  Severity severity = Severity::kWarning;
  // Counted from 1; 0 when the place is unknown.
  int line = 0;
  int column = 0;
  std::string message;
};

// "path:line:col: warning: message" ("note:", "error:"); without ":line:col"
// when the place is unknown.
std::string FormatFinding(std::string_view path, const Finding& finding);

// Finds the program a hook's execute-command names, given its working
// directory, as the command runner would; an error says why it cannot run.
using CommandResolver = std::function<base::Result<std::string>(
    const std::string& command, const std::string& working_directory)>;

// The findings for the hooks file `doc`, in document order: unknown keys
// (with the nearest known key when one is close), rule nodes with more
// than one of and/or/not/match, unknown match types and sources, regexes
// RE2 cannot compile, hooks without an ID or with an ID repeated in the
// file, commands `resolve` cannot find or whose script's first line ends
// in CR, missing working directories, empty secrets, and (as a note) hooks
// that run a command with no signature, token or IP rule. Never fails: what
// loading refuses is not its business.
std::vector<Finding> LintHooks(const YAMLValue& doc,
                               const CommandResolver& resolve);

// The edit distance of `a` and `b` (insertions, deletions, substitutions).
size_t EditDistance(std::string_view a, std::string_view b);

// The candidate nearest to `word` when it is close enough to be what was
// meant; empty otherwise.
std::string_view Nearest(std::string_view word,
                         const std::vector<std::string_view>& candidates);

}  // namespace kestrum::hook

#endif  // KESTRUM_HOOK_LINT_H_
