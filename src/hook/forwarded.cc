// Trusted proxies and the client address they forward.
#include "hook/forwarded.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/strings.h"

namespace kestrum::hook {
namespace {

constexpr std::string_view kOWS = " \t";

// Calls `piece` with each part of `s` between the separators `sep` that
// stand outside double-quoted strings (where a backslash escapes the next
// byte), trimmed of white space; empty parts are skipped, as list syntax
// allows them. A quote left open runs to the end of `s`.
template <typename F>
void SplitOutsideQuotes(std::string_view s, char sep, F&& piece) {
  bool quoted = false;
  bool escaped = false;
  size_t start = 0;
  auto emit = [&](size_t end) {
    std::string_view part = base::Trim(s.substr(start, end - start), kOWS);
    if (!part.empty()) piece(part);
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == sep) {
      emit(i);
      start = i + 1;
    }
  }
  emit(s.size());
}

// The right-most kMaxForwardedHops entries of a list, kept in a ring so
// that a list of any length costs one pass and no allocation.
class LastEntries {
 public:
  void Add(std::string_view entry) {
    ring_[added_ % ring_.size()] = entry;
    ++added_;
  }
  size_t size() const { return std::min(added_, ring_.size()); }
  // The i-th entry counted from the right, 0 being the right-most.
  std::string_view FromRight(size_t i) const {
    return ring_[(added_ - 1 - i) % ring_.size()];
  }

 private:
  std::array<std::string_view, kMaxForwardedHops> ring_;
  size_t added_ = 0;
};

// A port as a node may carry it: up to 65535, or an obfuscated one ("_"
// and letters, digits, ".", "_", "-").
bool ValidPort(std::string_view port) {
  if (port.empty()) return false;
  if (port.front() == '_') {
    port.remove_prefix(1);
    return !port.empty() &&
           std::all_of(port.begin(), port.end(), [](char c) {
             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
           });
  }
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// The address of one hop: "a.b.c.d", "a.b.c.d:port", "[v6]", "[v6]:port",
// and with `bare_v6` a bare IPv6 address too (as X-Forwarded-For writes
// them; Forwarded requires brackets, without which "v6:port" would read as
// another address). Nothing for "unknown", obfuscated names and everything
// malformed.
std::optional<IPAddress> ParseNode(std::string_view node, bool bare_v6) {
  if (node.empty()) return std::nullopt;
  std::string_view host;
  if (node.front() == '[') {
    const size_t close = node.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = node.substr(1, close - 1);
    const std::string_view rest = node.substr(close + 1);
    // Brackets are only for IPv6, whose colons would read as a port.
    if (host.find(':') == std::string_view::npos) return std::nullopt;
    if (!rest.empty() && (rest.front() != ':' || !ValidPort(rest.substr(1)))) {
      return std::nullopt;
    }
  } else if (auto whole = ParseIPAddress(node); whole.ok()) {
    if (!bare_v6 && node.find(':') != std::string_view::npos) {
      return std::nullopt;
    }
    return *whole;
  } else {
    const size_t colon = node.find(':');
    if (colon == std::string_view::npos ||
        node.find(':', colon + 1) != std::string_view::npos ||
        !ValidPort(node.substr(colon + 1))) {
      return std::nullopt;
    }
    host = node.substr(0, colon);
  }
  auto addr = ParseIPAddress(host);
  if (!addr.ok()) return std::nullopt;
  return *addr;
}

// A Forwarded parameter value: a token as it stands, or a quoted string
// with its escapes undone. Nothing when the quoting is broken.
std::optional<std::string> Unquote(std::string_view value) {
  if (value.empty() || value.front() != '"') {
    if (value.find('"') != std::string_view::npos) return std::nullopt;
    return std::string(value);
  }
  if (value.size() < 2 || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '"') return std::nullopt;
    if (c == '\\') {
      if (++i == value.size()) return std::nullopt;
      c = value[i];
    }
    out.push_back(c);
  }
  return out;
}

// The "for" value of one Forwarded element (pairs joined by ";"), unquoted.
// Nothing when the element has none, has two, or has a pair without "=".
std::optional<std::string> ForParameter(std::string_view element) {
  std::optional<std::string> found;
  bool bad = false;
  SplitOutsideQuotes(element, ';', [&](std::string_view pair) {
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      bad = true;
      return;
    }
    if (!base::EqualFoldASCII(base::Trim(pair.substr(0, eq), kOWS), "for")) {
      return;
    }
    std::optional<std::string> value =
        Unquote(base::Trim(pair.substr(eq + 1), kOWS));
    if (found || !value) bad = true;
    found = std::move(value);
  });
  if (bad) return std::nullopt;
  return found;
}

}  // namespace

base::Error TrustedProxies::Set(std::string_view list) {
  std::vector<IPRange> added;
  for (std::string_view piece : base::Split(list, ",")) {
    for (std::string_view entry : base::Fields(piece)) {
      base::Result<IPRange> range = ParseIPRangeEntry(entry);
      if (!range.ok()) return range.error();
      added.push_back(*range);
    }
  }
  ranges_.insert(ranges_.end(), added.begin(), added.end());
  return {};
}

bool TrustedProxies::Contains(const IPAddress& addr) const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const IPRange& r) { return r.Contains(addr); });
}

std::optional<IPAddress> ForwardedClient(const TrustedProxies& trusted,
                                         std::string_view peer,
                                         const http::HeaderMap& headers) {
  if (trusted.empty()) return std::nullopt;
  base::Result<IPAddress> peer_addr = ParseRemoteAddress(peer);
  if (!peer_addr.ok() || !trusted.Contains(*peer_addr)) return std::nullopt;

  // One header only: mixing two lists could interleave hops written by
  // different proxies.
  bool forwarded = true;
  auto it = headers.find("Forwarded");
  if (it == headers.end()) {
    forwarded = false;
    it = headers.find("X-Forwarded-For");
    if (it == headers.end()) return std::nullopt;
  }
  LastEntries entries;
  for (const std::string& line : it->second) {
    SplitOutsideQuotes(line, ',',
                       [&](std::string_view entry) { entries.Add(entry); });
  }

  std::optional<IPAddress> last_good;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::optional<IPAddress> addr;
    if (forwarded) {
      std::optional<std::string> node = ForParameter(entries.FromRight(i));
      if (node) addr = ParseNode(*node, /*bare_v6=*/false);
    } else {
      addr = ParseNode(entries.FromRight(i), /*bare_v6=*/true);
    }
    // Left of an entry that names no address, nothing is vouched for.
    if (!addr) break;
    if (!trusted.Contains(*addr)) return addr;
    last_good = addr;
  }
  return last_good;
}

}  // namespace kestrum::hook
