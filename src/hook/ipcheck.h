// The ip-whitelist check: does a connection's peer lie in a list of
// address ranges?
#ifndef KESTRUM_HOOK_IPCHECK_H_
#define KESTRUM_HOOK_IPCHECK_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace kestrum::hook {

// An IP address: IPv4 addresses, also when written in IPv6 form
// (::ffff:a.b.c.d), are held as IPv4.
struct IPAddress {
  bool v4 = false;
  // IPv4: the first four bytes; IPv6: all sixteen.
  std::array<uint8_t, 16> bytes{};
};

// An address range: the addresses whose first `prefix` bits equal those of
// `base` and whose family is that of `base`. Bits of `base` beyond the
// prefix are zero.
struct IPRange {
  IPAddress base;
  int prefix = 0;

  bool Contains(const IPAddress& addr) const;
};

// Parses dotted-decimal IPv4 or textual IPv6 (an IPv4 tail allowed); no
// zone, no brackets, no port. Errors are generic, "invalid IP address: %s".
base::Result<IPAddress> ParseIPAddress(std::string_view text);

// The address as text: dotted decimal for IPv4 (also one that was written
// in IPv6 form), the shortest IPv6 text form (RFC 5952) otherwise.
std::string FormatIPAddress(const IPAddress& addr);

// The host of a connection's remote address ("ip:port", an IPv6 ip in
// brackets; a zone after "%" is dropped). Errors: "invalid IP address found
// in remote address '%s'" with the whole text.
base::Result<IPAddress> ParseRemoteAddress(std::string_view remote_addr);

// Parses "address/prefix" with a prefix of 0..32 (IPv4) or 0..128 (IPv6).
// An IPv6 range over ::ffff:0:0/96 is the IPv4 range of its last bits
// (::ffff:10.0.0.0/104 is 10.0.0.0/8). Errors are generic,
// "invalid CIDR address: %s".
base::Result<IPRange> ParseCIDR(std::string_view text);

// One entry of an address list: a CIDR range, or a single address
// standing for itself (/32 or /128). Errors: "invalid CIDR address: %s".
base::Result<IPRange> ParseIPRangeEntry(std::string_view entry);

// Whether the host of `remote_addr` ("ip:port", an IPv6 ip in brackets)
// lies in one of the white-space-separated entries of `ip_range` (CIDR
// ranges, or single addresses standing for themselves). Entries are tried
// in order and the first that holds ends the walk. A zone on the remote
// address ("[fe80::1%eth0]:80") is ignored: only the address itself is
// compared, and entries cannot name a zone. Errors: "invalid IP address
// found in remote address '%s'"; the first bad entry reached, as
// ParseCIDR's error. An empty list holds for nothing.
std::pair<bool, base::Error> CheckIPWhitelist(std::string_view remote_addr,
                                              std::string_view ip_range);

// CheckIPWhitelist for a bare address (no port, no brackets), as a trusted
// proxy named the client (see hook/forwarded.h). Errors: "invalid IP
// address found in client address '%s'"; bad entries as above.
std::pair<bool, base::Error> CheckClientIPWhitelist(std::string_view client_ip,
                                                    std::string_view ip_range);

}  // namespace kestrum::hook

#endif  // KESTRUM_HOOK_IPCHECK_H_
