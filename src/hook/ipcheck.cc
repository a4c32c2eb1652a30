// IP address and CIDR parsing and the ip-whitelist check.
#include "hook/ipcheck.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "base/format.h"
#include "base/strings.h"

namespace kestrum::hook {
namespace {

// The IPv6 form of IPv4 addresses: 80 zero bits, then 16 one bits.
constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0,    0,
                                       0, 0, 0, 0, 0xff, 0xff};

bool IsV4InV6(const uint8_t* b) {
  return std::memcmp(b, kV4InV6Prefix, sizeof(kV4InV6Prefix)) == 0;
}

// Clears every bit of `bytes` after the first `prefix`.
void MaskBits(std::array<uint8_t, 16>& bytes, int prefix, int total_bits) {
  for (int i = prefix; i < total_bits; ++i) {
    bytes[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  }
}

}  // namespace

bool IPRange::Contains(const IPAddress& addr) const {
  if (addr.v4 != base.v4) return false;
  std::array<uint8_t, 16> masked = addr.bytes;
  MaskBits(masked, prefix, addr.v4 ? 32 : 128);
  return masked == base.bytes;
}

base::Result<IPAddress> ParseIPAddress(std::string_view text) {
  auto invalid = [&] {
    return base::Error::New(base::Format("invalid IP address: %s", text));
  };
  // The longest valid text is an IPv6 address with an IPv4 tail; inet_pton
  // needs a terminated copy, which must not hide an embedded NUL.
  if (text.empty() || text.size() > 45 ||
      text.find('\0') != std::string_view::npos) {
    return invalid();
  }
  const std::string copy(text);
  IPAddress addr;
  if (copy.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, copy.c_str(), addr.bytes.data()) != 1) {
      return invalid();
    }
    addr.v4 = true;
    return addr;
  }
  uint8_t raw[16];
  if (inet_pton(AF_INET6, copy.c_str(), raw) != 1) return invalid();
  if (IsV4InV6(raw)) {
    addr.v4 = true;
    std::memcpy(addr.bytes.data(), raw + 12, 4);
  } else {
    std::memcpy(addr.bytes.data(), raw, 16);
  }
  return addr;
}

base::Result<IPRange> ParseCIDR(std::string_view text) {
  auto invalid = [&] {
    return base::Error::New(base::Format("invalid CIDR address: %s", text));
  };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  auto addr = ParseIPAddress(text.substr(0, slash));
  if (!addr.ok()) return invalid();
  const std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return invalid();
  int prefix = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return invalid();
    prefix = prefix * 10 + (c - '0');
  }
  // The length counts against the address as written: an IPv4 address in
  // IPv6 form takes an IPv6 length, of which the last 32 bits are its own.
  const bool written_v6 = text.substr(0, slash).find(':') != std::string_view::npos;
  if (prefix > (written_v6 ? 128 : 32)) return invalid();

  IPRange range;
  range.base = *addr;
  if (addr->v4 && written_v6) {
    if (prefix < 96) {
      // The range reaches into the fixed ::ffff: bits, so it is an IPv6
      // range; masking leaves none of the IPv4-form marker bits whole.
      range.base.v4 = false;
      range.base.bytes = {};
      std::memcpy(range.base.bytes.data(), kV4InV6Prefix, 12);
      std::memcpy(range.base.bytes.data() + 12, addr->bytes.data(), 4);
      range.prefix = prefix;
    } else {
      range.prefix = prefix - 96;
    }
  } else {
    range.prefix = prefix;
  }
  MaskBits(range.base.bytes, range.prefix, range.base.v4 ? 32 : 128);
  return range;
}

std::string FormatIPAddress(const IPAddress& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(addr.v4 ? AF_INET : AF_INET6, addr.bytes.data(), text,
            sizeof(text));
  return text;
}

base::Result<IPAddress> ParseRemoteAddress(std::string_view remote_addr) {
  constexpr std::string_view kCut = " []";
  std::string_view host = base::Trim(remote_addr, kCut);
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = base::Trim(host.substr(0, colon), kCut);
  }
  // A link-local peer carries its interface as a zone ("fe80::1%eth0");
  // only the address takes part in the comparison.
  if (const size_t zone = host.find('%'); zone != std::string_view::npos) {
    host = host.substr(0, zone);
  }
  auto addr = ParseIPAddress(host);
  if (!addr.ok()) {
    return base::Error::New(base::Format(
        "invalid IP address found in remote address '%s'", remote_addr));
  }
  return addr;
}

base::Result<IPRange> ParseIPRangeEntry(std::string_view entry) {
  if (entry.find('/') != std::string_view::npos) return ParseCIDR(entry);
  const bool v6 = entry.find(':') != std::string_view::npos;
  auto range = ParseCIDR(std::string(entry) + (v6 ? "/128" : "/32"));
  if (!range.ok()) {
    return base::Error::New(base::Format("invalid CIDR address: %s", entry));
  }
  return range;
}

namespace {

// The white-space-separated entries of `ip_range` in order, until one holds
// `addr` or one does not parse.
std::pair<bool, base::Error> InRanges(const IPAddress& addr,
                                      std::string_view ip_range) {
  for (std::string_view entry : base::Fields(ip_range)) {
    base::Result<IPRange> range = ParseIPRangeEntry(entry);
    if (!range.ok()) return {false, range.error()};
    if (range->Contains(addr)) return {true, {}};
  }
  return {false, {}};
}

}  // namespace

std::pair<bool, base::Error> CheckIPWhitelist(std::string_view remote_addr,
                                              std::string_view ip_range) {
  auto addr = ParseRemoteAddress(remote_addr);
  if (!addr.ok()) return {false, addr.error()};
  return InRanges(*addr, ip_range);
}

std::pair<bool, base::Error> CheckClientIPWhitelist(std::string_view client_ip,
                                                    std::string_view ip_range) {
  auto addr = ParseIPAddress(client_ip);
  if (!addr.ok()) {
    return {false, base::Error::New(base::Format(
                       "invalid IP address found in client address '%s'",
                       client_ip))};
  }
  return InRanges(*addr, ip_range);
}

}  // namespace kestrum::hook
