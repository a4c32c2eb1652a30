// TLS settings.
#include "http/tls_settings.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "base/strings.h"

namespace kestrum::http {

namespace {

// Short names keep the table rows on one line each.
constexpr uint16_t k10 = kVersionTLS10, k11 = kVersionTLS11,
                   k12 = kVersionTLS12, k13 = kVersionTLS13;

// A function-local static, built once on first use and shared by every function here. Its order is
// the order of CipherSuites, of getTLSCipherSuites(""), of the listing, and of ties in
// PreferForwardSecrecy.
const std::vector<CipherSuite>& Table() {
  static const std::vector<CipherSuite> table = {
      {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA", {k10, k11, k12}},
      {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA", {k10, k11, k12}},
      {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA", {k10, k11, k12}},
      {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256", {k12}},
      {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384", {k12}},
      {0x1301, "TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", {k13}},
      {0x1302, "TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", {k13}},
      {0x1303, "TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256", {k13}},
      {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA", {k10, k11, k12}},
      {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA", {k10, k11, k12}},
      {0xC012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA", {k10, k11, k12}},
      {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA", {k10, k11, k12}},
      {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA", {k10, k11, k12}},
      {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", {k12}},
      {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384", {k12}},
      {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256", {k12}},
      {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", {k12}},
      {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305", {k12}},
      {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305", {k12}},
  };
  return table;
}

}  // namespace

// The span views the static vector, so it stays valid for the life of the program.
std::span<const CipherSuite> CipherSuites() { return Table(); }

// The comparisons are exact: " 1.2" or "TLS1.2" match nothing and reach the fatal log.
uint16_t getTLSMinVersion(std::string_view v) {
  if (v == "1.0") return kVersionTLS10;
  if (v == "1.1") return kVersionTLS11;
  if (v == "1.2" || v.empty()) return kVersionTLS12;
  if (v == "1.3") return kVersionTLS13;
  // Per the header this ends the process, which is why no value is returned after it.
  base::log::Fatalln("error: unknown minimum TLS version:", v);
}

std::vector<uint16_t> getTLSCipherSuites(std::string_view v) {
  std::vector<uint16_t> ids;
  if (v.empty()) {
    for (const CipherSuite& suite : Table()) ids.push_back(suite.id);
    return ids;
  }
  // Pieces are not trimmed, so " X" after a comma or an empty piece between commas is unknown.
  for (const std::string& piece : base::Split(v, ",")) {
    bool found = false;
    // Names in the table are distinct, so each piece adds at most one ID, while a name given twice
    // is added twice.
    for (const CipherSuite& suite : Table()) {
      if (suite.name == piece) {
        ids.push_back(suite.id);
        found = true;
      }
    }
    if (!found) base::log::Fatalln("error: unknown TLS cipher suite:", piece);
  }
  return ids;
}

std::vector<uint16_t> PreferForwardSecrecy(std::vector<uint16_t> ids) {
  // The rank comes from the IANA name alone: TLS_AES_128_GCM_SHA256 has no "_WITH_" and GCM,
  // giving 0; TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA gives 1; TLS_RSA_WITH_AES_128_GCM_SHA256 gives 2;
  // TLS_RSA_WITH_AES_128_CBC_SHA gives 3. An ID missing from the table leaves the name empty,
  // which ranks 1.
  auto rank = [](uint16_t id) {
    std::string_view name;
    for (const CipherSuite& suite : Table()) {
      if (suite.id == id) name = suite.name;
    }
    // Any 3DES suite ranks 4, ahead of the key-exchange test, so the ECDHE 3DES suite also goes
    // last.
    if (name.find("3DES") != std::string_view::npos) return 4;
    bool aead = name.find("GCM") != std::string_view::npos ||
                name.find("CHACHA20") != std::string_view::npos;
    // TLS 1.3 suites have no key exchange in their name and are all AEAD.
    bool forward_secret = name.find("ECDHE") != std::string_view::npos ||
                          name.find("_WITH_") == std::string_view::npos;
    if (forward_secret) return aead ? 0 : 1;
    return aead ? 2 : 3;
  };
  // A stable sort keeps the input order within a rank, so two 3DES suites stay in table order.
  std::stable_sort(ids.begin(), ids.end(), [&](uint16_t a, uint16_t b) {
    return rank(a) < rank(b);
  });
  return ids;
}

base::Error writeTLSSupportedCipherStrings(
    const std::function<base::Error(std::string_view)>& write,
    uint16_t min_version) {
  for (const CipherSuite& suite : Table()) {
    for (uint16_t version : suite.versions) {
      // The break writes each suite once, even when several of its versions reach the minimum.
      if (version >= min_version) {
        base::Error err = write(std::string(suite.name) + "\n");
        if (!err.ok()) return err;
        break;
      }
    }
  }
  return base::Error();
}

}  // namespace kestrum::http
