// The -check report and the findings of one hooks file.
#include "server/check.h"

#include <charconv>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "exec/command.h"
#include "exec/process.h"
#include "hook/hook.h"
#include "hook/sender_signature.h"
#include "hook/yaml_typing.h"
#include "lang/template.h"

namespace kestrum::server {
namespace {

using hook::Finding;
using Severity = Finding::Severity;

base::Result<std::string> ResolveCommand(const std::string& command,
                                         const std::string& working_directory) {
  return exec::LookPath(exec::CommandLookupPath(command, working_directory));
}

// The parsed document of a hooks file, or null when it does not parse.
std::optional<hook::YAMLValue> ReadDocument(const std::string& path,
                                            bool as_template) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  if (as_template) {
    base::Result<std::string> expanded = lang::ExpandHooksTemplate(*text);
    if (!expanded.ok()) return std::nullopt;
    text = std::move(expanded);
  }
  base::Result<hook::YAMLValue> doc = hook::ReadYAML(*text);
  if (!doc.ok()) return std::nullopt;
  return std::move(*doc);
}

// The place a loader error names ("line N, column M" in the YAML reader's
// and the decoder's messages); 0, 0 when it names none.
std::pair<int, int> PlaceIn(std::string_view message) {
  constexpr std::string_view kLine = "line ";
  constexpr std::string_view kColumn = ", column ";
  for (size_t at = message.find(kLine); at != std::string_view::npos;
       at = message.find(kLine, at + 1)) {
    const char* p = message.data() + at + kLine.size();
    const char* end = message.data() + message.size();
    int line = 0;
    int column = 0;
    auto [after_line, e1] = std::from_chars(p, end, line);
    if (e1 != std::errc() || std::string_view(after_line, end - after_line)
                                     .substr(0, kColumn.size()) != kColumn) {
      continue;
    }
    auto [after_column, e2] =
        std::from_chars(after_line + kColumn.size(), end, column);
    if (e2 == std::errc()) return {line, column};
  }
  return {0, 0};
}

// Where the hook with `id` gives its ID in `doc`.
std::pair<int, int> IDPlace(const hook::YAMLValue& doc, const std::string& id) {
  if (doc.kind != hook::YAMLValue::Kind::kList) return {0, 0};
  for (const hook::YAMLValue& h : doc.items) {
    for (const hook::YAMLEntry& entry : h.entries) {
      if (entry.key == "id" && hook::ScalarText(entry.value) == id) {
        return {entry.value.line, entry.value.column};
      }
    }
  }
  return {0, 0};
}

// Whether every match rule of `node` can be made ready.
bool Prepares(const hook::Rules& node) {
  for (const auto* list : {&node.And, &node.Or}) {
    if (!*list) continue;
    for (const hook::Rules& child : **list) {
      if (!Prepares(child)) return false;
    }
  }
  if (node.Not != nullptr && !Prepares(*node.Not)) return false;
  if (!node.Match) return true;
  hook::MatchRule copy = *node.Match;
  return hook::PrepareMatchRule(copy).ok();
}

// The loader names a rule it cannot make ready (a secret file, a scheme) by
// its hook's ID only; this finds where that hook starts. `hooks` holds one
// hook per element of `doc`, as the loader decodes every hook first.
std::pair<int, int> UnpreparedHookPlace(const hook::YAMLValue& doc,
                                        const std::vector<hook::Hook>& hooks) {
  if (doc.kind != hook::YAMLValue::Kind::kList ||
      doc.items.size() != hooks.size()) {
    return {0, 0};
  }
  for (size_t i = 0; i < hooks.size(); ++i) {
    if (hooks[i].TriggerRule != nullptr && !Prepares(*hooks[i].TriggerRule)) {
      return {doc.items[i].line, doc.items[i].column};
    }
  }
  return {0, 0};
}

}  // namespace

std::vector<Finding> LintHooksFile(const std::string& path, bool as_template) {
  std::optional<hook::YAMLValue> doc = ReadDocument(path, as_template);
  if (!doc) return {};
  return hook::LintHooks(*doc, &ResolveCommand);
}

int CheckHooksFiles(const Settings& settings, base::Sink& out) {
  size_t counts[3] = {0, 0, 0};
  auto report = [&](const std::string& path, const Finding& finding) {
    ++counts[static_cast<int>(finding.severity)];
    out.Write(hook::FormatFinding(path, finding) + "\n");
  };
  // Which file holds each ID, for the check across files that start-up
  // makes.
  std::map<std::string, std::string, std::less<>> owner;
  for (const std::string& path : settings.hooksFiles.paths) {
    hook::Hooks hooks;
    base::Error err = hooks.LoadFromFile(path, settings.asTemplate);
    std::optional<hook::YAMLValue> doc =
        ReadDocument(path, settings.asTemplate);
    if (!err.ok()) {
      base::log::Printf("couldn't load hooks from file! %+v\n", err);
      auto [line, column] = PlaceIn(err.message());
      if (line == 0 && doc) {
        std::tie(line, column) = UnpreparedHookPlace(*doc, hooks.list());
      }
      report(path, {Severity::kError, line, column,
                    "the file does not load: " + err.message()});
    }
    if (doc) {
      for (const Finding& finding : hook::LintHooks(*doc, &ResolveCommand)) {
        report(path, finding);
      }
    }
    if (!err.ok()) continue;
    std::map<std::string, bool, std::less<>> own;
    for (const hook::Hook& h : hooks.list()) {
      if (own.contains(h.ID)) continue;
      own.emplace(h.ID, true);
      auto [it, added] = owner.emplace(h.ID, path);
      if (added) continue;
      auto [line, column] =
          doc ? IDPlace(*doc, h.ID) : std::pair<int, int>{0, 0};
      report(path,
             {Severity::kError, line, column,
              base::Format("hook id %q is already loaded from %s; start-up "
                           "stops here",
                           h.ID, it->second)});
    }
  }
  out.Write(base::Format(
      "checked %d hooks file(s): %d error(s), %d warning(s), %d note(s)\n",
      settings.hooksFiles.paths.size(), counts[2], counts[1], counts[0]));
  return counts[2] == 0 ? 0 : 1;
}

}  // namespace kestrum::server
