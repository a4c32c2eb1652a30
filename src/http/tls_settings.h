// TLS settings: the cipher-suite table, the minimum version and the suite
// list chosen on the command line.
#ifndef KESTRUM_HTTP_TLS_SETTINGS_H_
#define KESTRUM_HTTP_TLS_SETTINGS_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrum::http {

inline constexpr uint16_t kVersionTLS10 = 0x0301;
inline constexpr uint16_t kVersionTLS11 = 0x0302;
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

struct CipherSuite {
  uint16_t id;
  std::string_view name;          // IANA name
  std::string_view openssl_name;  // the same suite in OpenSSL's naming
  std::vector<uint16_t> versions;
};

// The 19 supported suites, in their fixed order.
std::span<const CipherSuite> CipherSuites();

// The version code of "1.0" .. "1.3" ("" is 1.2). Anything else logs
// "error: unknown minimum TLS version: <v>" and ends the process (status 1).
uint16_t getTLSMinVersion(std::string_view v);

// All 19 IDs for "", else the IDs of the comma-separated names, in the
// order given. An unknown name logs "error: unknown TLS cipher suite: <name>"
// and ends the process (status 1).
std::vector<uint16_t> getTLSCipherSuites(std::string_view v);

// The default suite list for serving: the same suites, forward-secret AEAD
// suites first, then forward-secret CBC, then RSA key exchange, 3DES last
// (table order within each group). An operator's own -cipher-suites list is
// used in the order given instead.
std::vector<uint16_t> PreferForwardSecrecy(std::vector<uint16_t> ids);

// Writes, one write per line, the name of every suite usable at or above
// `min_version`; returns the first write error.
base::Error writeTLSSupportedCipherStrings(
    const std::function<base::Error(std::string_view)>& write,
    uint16_t min_version);

}  // namespace kestrum::http

#endif  // KESTRUM_HTTP_TLS_SETTINGS_H_
