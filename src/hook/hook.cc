// Hook records: printing, the list-valued option types, and hook lists.
#include "hook/hook.h"

#include <string>
#include <vector>

#include "hook/argument.h"

namespace kestrum::hook {

// A set sharp flag is checked first and wins over plus: it gives the type-named form with Source,
// Name and EnvName quoted. Plus labels each value, and otherwise the four values are only
// separated by spaces. Sensitive and the shared derived-name store never appear in any form.
void Argument::FormatTo(std::string& out, const base::FormatSpec& fspec) const {
  const char* base64 = Base64Decode ? "true" : "false";
  // A file argument's derived variable name counts as its EnvName once it
  // has been stored.
  const std::string env_name = EffectiveEnvName(*this);
  if (fspec.sharp) {
    out.append(kTypeName);
    out.append("{Source:");
    out.append(base::Quote(Source));
    out.append(", Name:");
    out.append(base::Quote(Name));
    out.append(", EnvName:");
    out.append(base::Quote(env_name));
    out.append(", Base64Decode:");
    out.append(base64);
    out.push_back('}');
    return;
  }
  const bool named = fspec.plus;
  out.append(named ? "{Source:" : "{");
  out.append(Source);
  out.append(named ? " Name:" : " ");
  out.append(Name);
  out.append(named ? " EnvName:" : " ");
  out.append(env_name);
  out.append(named ? " Base64Decode:" : " ");
  out.append(base64);
  out.push_back('}');
}

// Walks depth-first with an explicit stack, so a deep tree cannot exhaust the call stack. A node's
// own Match is visited before anything pushed from it.
void VisitMatchRules(const Rules* root,
                     const std::function<bool(const MatchRule&)>& visit) {
  std::vector<const Rules*> pending;
  if (root != nullptr) pending.push_back(root);
  while (!pending.empty()) {
    const Rules* node = pending.back();
    pending.pop_back();
    // A false return ends the whole walk at once, and nodes still pending are never visited.
    if (node->Match && !visit(*node->Match)) return;
    if (node->Not) pending.push_back(node->Not.get());
    for (const auto* list : {&node->And, &node->Or}) {
      if (!*list) continue;
      // Children are pushed last to first, so the first child is popped first and each list comes
      // off in its written order.
      for (auto it = (*list)->rbegin(); it != (*list)->rend(); ++it) {
        pending.push_back(&*it);
      }
    }
  }
}

// The split uses the first "=", so "X-Token=a=b" gives the value "a=b". For "=v", eq is 0, giving
// an empty name. The empty text has no "=" and is refused.
base::Error ResponseHeaders::Set(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return base::Error::New("header flag must be in name=value format");
  }
  headers.push_back(Header{std::string(text.substr(0, eq)),
                           std::string(text.substr(eq + 1))});
  return {};
}

std::string ResponseHeaders::String() const {
  if (headers.empty()) return "name=value";
  std::string out;
  // Entries are joined in insertion order, and repeated names are all kept.
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(headers[i].Name);
    out.push_back('=');
    out.append(headers[i].Value);
  }
  return out;
}

// Set does no checking, so repeated and empty paths are kept as given.
base::Error HooksFiles::Set(std::string_view text) {
  paths.emplace_back(text);
  return {};
}

std::string HooksFiles::String() const {
  if (paths.empty()) return "hooks.json";
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(paths[i]);
  }
  return out;
}

base::Error Hooks::Append(const Hooks& other) {
  // Appending a list to itself stops at its first hook, whose ID is then
  // present, before anything is added; `other` is never read while it grows.
  for (const Hook& h : other.list_) {
    // Each ID is checked against list_ as it grows, so a repeat inside `other` stops too. Hooks
    // appended before the error stay in the list.
    if (Match(h.ID) != nullptr) {
      return base::Error::New("hook with ID " + h.ID + " is already defined");
    }
    list_.push_back(h);
  }
  return {};
}

// A linear scan, so the first of several equal IDs wins. The pointer is into list_ and becomes
// invalid when the vector grows.
const Hook* Hooks::Match(std::string_view id) const {
  for (const Hook& h : list_) {
    if (h.ID == id) return &h;
  }
  return nullptr;
}

}  // namespace kestrum::hook
