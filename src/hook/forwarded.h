// The client behind trusted proxies: the -trusted-proxies list and the walk
// over the Forwarded and X-Forwarded-For headers.
#ifndef KESTRUM_HOOK_FORWARDED_H_
#define KESTRUM_HOOK_FORWARDED_H_

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hook/ipcheck.h"
#include "http/headers.h"

namespace kestrum::hook {

// The address ranges whose peers are believed when they name the client
// they forward for. Empty: no peer is.
class TrustedProxies {
 public:
  // Adds the comma-separated entries of `list`: CIDR ranges or single
  // addresses. White space around an entry and empty entries are skipped.
  // Errors: the first bad entry ("invalid CIDR address: %s"); nothing of
  // `list` is added then.
  base::Error Set(std::string_view list);

  bool empty() const { return ranges_.empty(); }
  bool Contains(const IPAddress& addr) const;
  const std::vector<IPRange>& ranges() const { return ranges_; }

 private:
  std::vector<IPRange> ranges_;
};

// The most forwarding entries looked at for one request, counted from the
// right; a chain of trusted proxies longer than this ends where the count
// does.
inline constexpr size_t kMaxForwardedHops = 16;

// The client of a request whose connection comes from `peer` ("ip:port",
// as the server records it), or nothing when the client is the peer itself.
//
// Only a peer inside `trusted` is believed, and then only through one
// header: Forwarded (the "for" parameter of each element) when the request
// carries it, X-Forwarded-For otherwise; several lines of a header are one
// list, in the order received. The entries are walked from the right (the
// one the peer added) leftwards, at most kMaxForwardedHops of them:
//   - the first address that is not itself trusted is the client;
//   - when every address walked is trusted, the left-most of them is;
//   - an entry that names no address ("unknown", an obfuscated identifier,
//     a Forwarded element without "for", anything malformed) ends the walk
//     and the address right of it stands: the last one a trusted proxy
//     vouched for, or the peer when there is none.
// Entries may carry a port, and IPv6 addresses brackets; neither is kept.
// The address returned was parsed, so its text form (FormatIPAddress) is
// always a bare, valid address.
std::optional<IPAddress> ForwardedClient(const TrustedProxies& trusted,
                                         std::string_view peer,
                                         const http::HeaderMap& headers);

}  // namespace kestrum::hook

#endif  // KESTRUM_HOOK_FORWARDED_H_
