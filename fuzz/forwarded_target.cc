// Fuzz target for the forwarding-header walk: Forwarded and X-Forwarded-For
// lists from a trusted and from an untrusted peer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/targets.h"
#include "hook/forwarded.h"
#include "hook/ipcheck.h"
#include "http/headers.h"

namespace kestrum::fuzz {

// Input: header lines separated by line feeds; a first byte of 'F' makes
// them Forwarded lines, anything else X-Forwarded-For lines.
void FuzzForwarded(std::string_view input) {
  static const hook::TrustedProxies trusted = [] {
    hook::TrustedProxies t;
    if (!t.Set("10.0.0.0/8, 127.0.0.1, 2001:db8::/32").ok()) {
      Fail("trusted list refused");
    }
    return t;
  }();
  const bool forwarded = !input.empty() && input.front() == 'F';
  if (forwarded) input.remove_prefix(1);
  http::HeaderMap headers;
  std::vector<std::string>& lines =
      headers[forwarded ? "Forwarded" : "X-Forwarded-For"];
  while (true) {
    const size_t end = input.find('\n');
    lines.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }

  // Nothing a stranger sends is believed.
  if (hook::ForwardedClient(trusted, "192.0.2.1:80", headers)) {
    Fail("an untrusted peer named the client");
  }
  std::optional<hook::IPAddress> client =
      hook::ForwardedClient(trusted, "[2001:db8::1]:443", headers);
  if (!client) return;
  // What is stored for the request is a bare address that reads back as
  // itself and that the ip-whitelist check takes.
  const std::string text = hook::FormatIPAddress(*client);
  auto back = hook::ParseIPAddress(text);
  if (!back.ok() || back->v4 != client->v4 || back->bytes != client->bytes) {
    Fail("client address does not read back: " + text);
  }
  auto [holds, err] = hook::CheckClientIPWhitelist(text, "0.0.0.0/0 ::/0");
  if (!holds || !err.ok()) Fail("client address refused by the check: " + text);
}

}  // namespace kestrum::fuzz
