// The hooks-file findings: a walk over the YAML tree beside the decoder,
// which reads the same keys but keeps no places.
#include "hook/lint.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "hook/argument.h"
#include "hook/hooks_file.h"
#include "hook/rules.h"

namespace kestrum::hook {
namespace {

using Kind = YAMLValue::Kind;
using Severity = Finding::Severity;

// Compares byte by byte, folding only ASCII A to Z to lower case, so "ID" matches "id" but all
// other bytes must be equal. Strings of different length never match.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The entry the decoder would use for `key`: the last one that names it.
const YAMLEntry* Get(const YAMLValue& map, std::string_view key) {
  if (map.kind != Kind::kMap) return nullptr;
  const YAMLEntry* found = nullptr;
  for (const YAMLEntry& entry : map.entries) {
    // Keeps overwriting `found`, so when one mapping holds both "id: a" and "ID: b", the later
    // entry wins. A non-mapping yields null before the loop runs.
    if (SameIgnoringCase(entry.key, key)) found = &entry;
  }
  return found;
}

// The text of a scalar entry; empty for none, null, lists and mappings.
std::string TextOf(const YAMLEntry* entry) {
  if (entry == nullptr || entry->value.kind == Kind::kList ||
      entry->value.kind == Kind::kMap) {
    return "";
  }
  return ScalarText(entry->value);
}

// Exact, case-sensitive membership, used for the fixed type names below.
bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Types whose rule proves who sent the request: a signature, a shared
// token compared as a value, or the sender's address.
bool Guards(std::string_view type) {
  // The prefixes admit any suffix, so "payload-hmac-sha256" and "payload-hash-sha1" both count.
  // "regex" is not in the set, so a regex rule alone never marks a hook guarded.
  return type.starts_with("payload-hmac-") ||
         type.starts_with("payload-hash-") ||
         IsOneOf(type,
                 {"signature", "scalr-signature", "ip-whitelist", "value"});
}

// These are the Guards types without "ip-whitelist" and "value". Match warns about an empty secret
// only for them.
bool TakesSecret(std::string_view type) {
  return type.starts_with("payload-hmac-") ||
         type.starts_with("payload-hash-") ||
         IsOneOf(type, {"signature", "scalr-signature"});
}

// Walks one parsed hooks file and appends a Finding for each problem to the caller's vector. The
// resolver and the vector are both held by reference and must outlive the Linter. Findings go in
// walk order, and LintHooks sorts them by place afterwards.
class Linter {
 public:
  Linter(const CommandResolver& resolve, std::vector<Finding>& out)
      : resolve_(resolve), out_(out) {}

  void File(const YAMLValue& doc) {
    // A top-level value that is not a list, and any list item that is not a mapping, yields no
    // findings.
    if (doc.kind != Kind::kList) return;
    // Maps each hook ID's text to the line of its first use. emplace never overwrites, so every
    // later repeat names that first line. IDs compare exactly here, case included.
    std::map<std::string, int> first_line;
    for (const YAMLValue& hook : doc.items) {
      if (hook.kind != Kind::kMap) continue;
      Hook(hook);
      const YAMLEntry* id = Get(hook, "id");
      std::string text = TextOf(id);
      // An empty or non-scalar ID takes no part in the repeat check; Hook reports a missing or
      // empty one.
      if (text.empty()) continue;
      auto [it, added] = first_line.emplace(text, id->value.line);
      if (!added) {
        Add(Severity::kWarning, id->value,
            base::Format("hook id %q is used before (line %d); the first "
                         "one answers, and a reload of this file is refused",
                         text, it->second));
      }
    }
  }

 private:
  // Places the finding at the given node's own line and column.
  void Add(Severity severity, const YAMLValue& at, std::string message) {
    out_.push_back({severity, at.line, at.column, std::move(message)});
  }

  // Unknown keys of a record; `what` names the record in the message.
  void Keys(const YAMLValue& map, HooksRecord record, std::string_view what) {
    if (map.kind != Kind::kMap) return;
    std::vector<std::string_view> known;
    for (const YAMLEntry& entry : map.entries) {
      if (IsRecordKey(record, entry.key)) continue;
      // The known-key list is fetched only once an unknown key shows up, then reused for later
      // unknown keys in the same record.
      if (known.empty()) known = RecordKeys(record);
      std::string message =
          base::Format("unknown key %q in %s; it is ignored", entry.key, what);
      std::string_view near = Nearest(entry.key, known);
      if (!near.empty()) message += base::Format(" (did you mean %q?)", near);
      // Reported at the key's own place, not at its value's.
      out_.push_back(
          {Severity::kWarning, entry.line, entry.column, std::move(message)});
    }
  }

  void Hook(const YAMLValue& hook) {
    Keys(hook, HooksRecord::kHook, "hook");
    const YAMLEntry* id_entry = Get(hook, "id");
    std::string id = TextOf(id_entry);
    // An ID of the wrong kind is a load error, not a missing ID.
    if (id.empty() &&
        (id_entry == nullptr || (id_entry->value.kind != Kind::kList &&
                                 id_entry->value.kind != Kind::kMap))) {
      // Reported at the hook mapping itself. A null or empty-string ID counts as missing here.
      Add(Severity::kWarning, hook,
          "hook has no id; it is served at the bare URL prefix (/hooks/)");
    }
    // Each of these keys holds a list of argument records. A value that is not a list is skipped
    // without a finding.
    for (std::string_view list :
         {"pass-environment-to-command", "pass-arguments-to-command",
          "pass-file-to-command", "parse-parameters-as-json"}) {
      const YAMLEntry* entry = Get(hook, list);
      if (entry == nullptr || entry->value.kind != Kind::kList) continue;
      for (const YAMLValue& arg : entry->value.items) Argument(arg);
    }
    if (const YAMLEntry* dedup = Get(hook, "deduplicate")) {
      // The deduplicate value is a single argument record; Argument ignores it unless it is a
      // mapping.
      Argument(dedup->value);
    }
    if (const YAMLEntry* headers = Get(hook, "response-headers");
        headers != nullptr && headers->value.kind == Kind::kList) {
      for (const YAMLValue& header : headers->value.items) {
        Keys(header, HooksRecord::kHeader, "response header");
      }
    }
    // Set by any match node anywhere in the rule tree whose type satisfies Guards, including one
    // beneath "not" or in a single branch of "or". It records presence, not how the rule
    // evaluates.
    bool guarded = false;
    if (const YAMLEntry* rule = Get(hook, "trigger-rule")) {
      Rule(rule->value, guarded);
    }
    // Runs last, after the whole rule tree has had its chance to set `guarded`.
    Command(hook, id, guarded);
  }

  void Command(const YAMLValue& hook, const std::string& id, bool guarded) {
    const YAMLEntry* command = Get(hook, "execute-command");
    std::string program = TextOf(command);
    const YAMLEntry* dir = Get(hook, "command-working-directory");
    std::string wd = TextOf(dir);
    bool wd_ok = true;
    // The directory is checked even when the hook has no command, so a missing one is reported
    // either way. An empty or non-scalar value skips the check and leaves wd_ok true.
    if (!wd.empty()) {
      struct stat st;
      // A path that exists but is not a directory fails too.
      if (stat(wd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        wd_ok = false;
        Add(Severity::kWarning, dir->value,
            base::Format("working directory %q does not exist", wd));
      }
    }
    // Without a command there is nothing to guard or resolve.
    if (program.empty()) return;
    if (!guarded) {
      // A note rather than a warning, placed at the hook mapping; `id` may be empty here.
      Add(Severity::kNote, hook,
          base::Format("hook %q runs a command with no signature, token or "
                       "IP rule: anyone who can reach it can run it",
                       id));
    }
    // Relative commands are looked up in the working directory, so a
    // missing one says nothing more.
    if (!wd_ok && !program.starts_with('/')) return;
    // The resolver gets the command text and the working-directory text, which may be empty. Its
    // error message is quoted into the warning.
    base::Result<std::string> resolved = resolve_(program, wd);
    if (!resolved.ok()) {
      Add(Severity::kWarning, command->value,
          base::Format("command %q cannot be run: %s", program,
                       resolved.error().message()));
      return;
    }
    base::ReadFileOptions options;
    // Only the first 4096 bytes are read, enough for the interpreter line. A file that cannot be
    // read, or does not start with "#!", gets no further check.
    options.max_bytes = 4096;
    base::Result<std::string> head = base::ReadFile(*resolved, options);
    if (!head.ok() || !head->starts_with("#!")) return;
    // If no newline falls within the bytes read, `end` is npos and nothing is reported. Example:
    // "#!/bin/sh\r\n" has its newline at index 10 and '\r' at index 9, which triggers the warning.
    size_t end = head->find('\n');
    if (end != std::string::npos && end > 0 && (*head)[end - 1] == '\r') {
      Add(Severity::kWarning, command->value,
          base::Format("command %q: its first line ends in CR (saved with "
                       "CRLF line ends?), so the system looks for an "
                       "interpreter whose name ends in CR",
                       program));
    }
  }

  void Argument(const YAMLValue& arg) {
    if (arg.kind != Kind::kMap) return;
    Keys(arg, HooksRecord::kArgument, "argument");
    const YAMLEntry* source = Get(arg, "source");
    // A missing or null source draws no finding.
    if (source == nullptr || source->value.kind == Kind::kNull) return;
    std::string text = TextOf(source);
    std::vector<std::string_view> known(std::begin(kArgumentSources),
                                        std::end(kArgumentSources));
    // Sources compare exactly, case included, against kArgumentSources. A list or mapping source
    // has empty text and goes through the same check.
    if (std::find(known.begin(), known.end(), text) != known.end()) return;
    UnknownName(source->value, "argument source", text, known);
  }

  // Shared by argument sources, match types, and signature and timestamp sources. The message
  // always names the bad text; a suggestion is added only when Nearest finds one close enough.
  void UnknownName(const YAMLValue& at, std::string_view what,
                   const std::string& text,
                   const std::vector<std::string_view>& known) {
    std::string message = base::Format("unknown %s %q", what, text);
    std::string_view near = Nearest(text, known);
    if (!near.empty()) message += base::Format(" (did you mean %q?)", near);
    Add(Severity::kWarning, at, std::move(message));
  }

  void Rule(const YAMLValue& node, bool& guarded) {
    if (node.kind != Kind::kMap) return;
    Keys(node, HooksRecord::kRules, "trigger rule");
    // Collects the non-null combinator keys in the fixed order and, or, not, match. So present[0]
    // is the first in that order, not the first in the document.
    std::vector<std::string_view> present;
    for (std::string_view key : {"and", "or", "not", "match"}) {
      const YAMLEntry* entry = Get(node, key);
      if (entry != nullptr && entry->value.kind != Kind::kNull) {
        present.push_back(key);
      }
    }
    // Example: a node with "and" and "match" gives "rule node has "and" beside "match"; only "and"
    // is evaluated", placed at the node.
    if (present.size() > 1) {
      std::string others;
      for (size_t i = 1; i < present.size(); ++i) {
        // Joins the quoted names of the remaining keys with ", ".
        others += (i > 1 ? ", " : "") + base::Quote(std::string(present[i]));
      }
      Add(Severity::kWarning, node,
          base::Format("rule node has %q beside %s; only %q is evaluated",
                       std::string(present[0]), others,
                       std::string(present[0])));
    }
    // Every present branch is still walked. Findings inside the branches the message calls ignored
    // are reported too, and those branches can set `guarded`.
    for (std::string_view key : {"and", "or"}) {
      const YAMLEntry* list = Get(node, key);
      if (list == nullptr || list->value.kind != Kind::kList) continue;
      for (const YAMLValue& child : list->value.items) Rule(child, guarded);
    }
    if (const YAMLEntry* inner = Get(node, "not")) Rule(inner->value, guarded);
    if (const YAMLEntry* match = Get(node, "match")) {
      Match(match->value, guarded);
    }
  }

  void Match(const YAMLValue& match, bool& guarded) {
    if (match.kind != Kind::kMap) return;
    Keys(match, HooksRecord::kMatchRule, "match rule");
    const YAMLEntry* type_entry = Get(match, "type");
    std::string type = TextOf(type_entry);
    const std::vector<std::string_view> types = MatchTypeNames();
    // A missing type entry warns at the match mapping. A type that is present but not among
    // MatchTypeNames gets the unknown-name warning at its value, with a suggestion when one is
    // near.
    if (type_entry == nullptr) {
      Add(Severity::kWarning, match, "match rule has no type; it never holds");
    } else if (std::find(types.begin(), types.end(), type) == types.end()) {
      UnknownName(type_entry->value, "match type", type, types);
    }
    // Checked on the type text whatever happened above, so an unknown type with a guarding prefix
    // still sets `guarded`.
    if (Guards(type)) guarded = true;
    if (type == "regex") {
      const YAMLEntry* regex = Get(match, "regex");
      RE2::Options options;
      // Stops RE2 from logging the compile error itself; the error becomes a finding instead.
      options.set_log_errors(false);
      const RE2 re(TextOf(regex), options);
      if (!re.ok()) {
        // Placed at the regex value when there is one, otherwise at the match mapping.
        Add(Severity::kWarning, regex != nullptr ? regex->value : match,
            base::Format("regex does not compile: %s", re.error()));
      }
    }
    const YAMLEntry* secret = Get(match, "secret");
    // Only an empty secret of string kind counts, as with `secret: ""` in the tests. A secret of
    // any other kind is not reported here.
    if (TakesSecret(type) && secret != nullptr &&
        secret->value.kind == Kind::kString && secret->value.text.empty()) {
      Add(Severity::kWarning, secret->value,
          "empty secret: anyone can sign a request with it");
    }
    if (const YAMLEntry* parameter = Get(match, "parameter")) {
      // The parameter is an argument record and gets the same key and source checks.
      Argument(parameter->value);
    }
    // Timestamps accept one more source than signatures do: "signature".
    Place(match, "signature", HooksRecord::kSignature,
          {"header", "query", "url"});
    Place(match, "timestamp", HooksRecord::kTimestamp,
          {"header", "query", "url", "signature"});
  }

  // The signature and timestamp records of a signature rule.
  void Place(const YAMLValue& match, std::string_view key, HooksRecord record,
             const std::vector<std::string_view>& sources) {
    const YAMLEntry* entry = Get(match, key);
    if (entry == nullptr || entry->value.kind != Kind::kMap) return;
    // The record name appears in the unknown-key message, e.g. "signature record".
    Keys(entry->value, record, std::string(key) + " record");
    const YAMLEntry* source = Get(entry->value, "source");
    // As with arguments, a missing or null source is accepted. Anything else must be one of
    // `sources`, compared exactly.
    if (source == nullptr || source->value.kind == Kind::kNull) return;
    std::string text = TextOf(source);
    if (std::find(sources.begin(), sources.end(), text) != sources.end()) {
      return;
    }
    UnknownName(source->value, std::string(key) + " source", text, sources);
  }

  const CommandResolver& resolve_;
  std::vector<Finding>& out_;
};

}  // namespace

std::string FormatFinding(std::string_view path, const Finding& finding) {
  std::string out(path);
  if (finding.line > 0) {
    out += ":" + std::to_string(finding.line) + ":" +
           std::to_string(finding.column);
  }
  switch (finding.severity) {
    case Severity::kNote:
      out += ": note: ";
      break;
    case Severity::kWarning:
      out += ": warning: ";
      break;
    case Severity::kError:
      out += ": error: ";
      break;
  }
  return out + finding.message;
}

std::vector<Finding> LintHooks(const YAMLValue& doc,
                               const CommandResolver& resolve) {
  std::vector<Finding> out;
  // The temporary Linter appends to `out` and is gone before the sort.
  Linter(resolve, out).File(doc);
  // The walk visits a record's keys before its children.
  std::stable_sort(
      out.begin(), out.end(), [](const Finding& a, const Finding& b) {
        return std::pair(a.line, a.column) < std::pair(b.line, b.column);
      });
  return out;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the Levenshtein table. After the i-th outer pass, row[j] is the distance between
  // the first i bytes of `a` and the first j bytes of `b`. The row starts as 0..|b|, the cost of
  // inserting those bytes.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // `diagonal` carries the previous row's value at j-1, saved before it is overwritten.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      // Takes the cheapest of deletion, insertion and substitution, where substitution is free on
      // equal bytes. Bytes compare exactly, so "ExecuteCommand" to "execute-command" costs 3: two
      // case changes and one inserted hyphen.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  // Time grows as |a|·|b| and memory as |b|. An empty `a` returns |b|.
  return row[b.size()];
}

std::string_view Nearest(std::string_view word,
                         const std::vector<std::string_view>& candidates) {
  // Close enough: a third of the word may be wrong, at least two letters.
  const size_t limit = std::max<size_t>(2, word.size() / 3);
  std::string_view best;
  // Starts one above the limit, so only a distance of at most `limit` is accepted. Example:
  // "trigger_rule" has 12 letters, giving limit 4, and is one substitution from "trigger-rule".
  size_t best_distance = limit + 1;
  for (std::string_view candidate : candidates) {
    size_t d = EditDistance(word, candidate);
    // Replacing every letter of a short word is no near miss.
    if (d >= word.size()) continue;
    // Strict less-than keeps the earliest candidate on ties. An empty word never matches, because
    // every distance is at least its size of 0.
    if (d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace kestrum::hook
