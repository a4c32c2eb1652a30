// Tests of the HTTPS server context: protocol settings, suite lists, ALPN
// choice and certificate loading (curves are checked end to end).
#include "http/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestrum::http {
namespace {

// Deleter that lets std::unique_ptr own an SSL_CTX and free it when a case ends.
struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

// The Ctx is null when SSL_CTX_new fails.
Ctx NewServerCtx() { return Ctx(SSL_CTX_new(TLS_server_method())); }

// True when this build of OpenSSL implements the suite.
bool Implemented(std::string_view iana_name) {
  // OPENSSL_cipher_name gives "(NONE)" for an IANA name this OpenSSL build does not know, so
  // expectations follow the build in use.
  return std::string(OPENSSL_cipher_name(std::string(iana_name).c_str())) !=
         "(NONE)";
}

// The TLS 1.0-1.2 part of the context's suite list, in order.
std::vector<std::string> ListedSuites(SSL_CTX* ctx) {
  std::vector<std::string> names;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    // TLS 1.3 suites report NID_kx_any as key exchange; skipping them leaves only the list that
    // ApplyTLSSettings sets.
    if (SSL_CIPHER_get_kx_nid(c) == NID_kx_any) continue;  // TLS 1.3
    names.emplace_back(SSL_CIPHER_standard_name(c));
  }
  return names;
}

// The last case has lengths 2 and 9 in 12 bytes: after "h2", i is 3 and 3 + 1 + 9 = 13 > 12, so
// the loop stops with no choice. The upper-case "HTTP/1.1" shows the match is exact.
TEST(TLSContext, SelectALPN) {
  struct Case {
    std::string wire;  // length-prefixed names
    std::string want;
  } cases[] = {
      {std::string("\x02h2\x08http/1.1", 12), "http/1.1"},
      {std::string("\x08http/1.1\x02h2", 12), "http/1.1"},
      {std::string("\x02h2", 3), ""},
      {std::string("\x08http/1.0", 9), ""},
      {std::string("\x08HTTP/1.1", 9), ""},
      {"", ""},
      // A length running past the end is not read past it.
      {std::string("\x02h2\x09http/1.1", 12), ""},
  };
  for (const Case& c : cases) {
    std::span<const unsigned char> wire(
        reinterpret_cast<const unsigned char*>(c.wire.data()), c.wire.size());
    EXPECT_EQ(SelectALPN(wire), c.want) << c.wire;
  }
}

TEST(TLSContext, ApplyTLSSettings) {
  // Every table ID, TLS 1.3 ones included; ApplyTLSSettings skips those, so they appear in neither
  // the listed nor the missing names.
  std::vector<uint16_t> all;
  for (const CipherSuite& s : CipherSuites()) all.push_back(s.id);
  std::vector<std::string> all_listed, all_missing;
  for (const CipherSuite& s : CipherSuites()) {
    if (s.versions == std::vector<uint16_t>{kVersionTLS13}) continue;
    (Implemented(s.name) ? all_listed : all_missing).emplace_back(s.name);
  }
  // 3DES is left out of some OpenSSL builds, so the "only 3DES" case expects either a listed suite
  // at TLS 1.0 with level 0, or a missing one that raises the minimum to TLS 1.3 at level 2.
  bool has_3des = Implemented("TLS_RSA_WITH_3DES_EDE_CBC_SHA");

  // In the duplicate case 0xC030 appears twice and keeps its first place, and 0x1301 is TLS 1.3
  // only and is dropped, leaving two suites in the given order. At minimum 1.0 the level is 0.
  struct Case {
    std::string label;
    uint16_t min_version;
    std::vector<uint16_t> suites;
    std::vector<std::string> listed;   // TLS 1.0-1.2 suites, in order
    std::vector<std::string> missing;  // left out as not implemented
    int want_min;                      // effective minimum version
    int want_level;                    // security level
  } cases[] = {
      {"all, 1.2", kVersionTLS12, all, all_listed, all_missing, TLS1_2_VERSION,
       2},
      {"given order, duplicate dropped, 1.0",
       kVersionTLS10,
       {0xC030, 0xC013, 0xC030, 0x1301},
       {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
        "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
       {},
       TLS1_VERSION,
       0},
      {"1.1",
       kVersionTLS11,
       {0x002F},
       {"TLS_RSA_WITH_AES_128_CBC_SHA"},
       {},
       TLS1_1_VERSION,
       0},
      {"1.3 with a 1.2 list",
       kVersionTLS13,
       {0x009C},
       {"TLS_RSA_WITH_AES_128_GCM_SHA256"},
       {},
       TLS1_3_VERSION,
       2},
      // Nothing for TLS 1.0-1.2: only TLS 1.3 is served.
      {"only TLS 1.3 suites",
       kVersionTLS12,
       {0x1302, 0x1301},
       {},
       {},
       TLS1_3_VERSION,
       2},
      {"only 3DES",
       kVersionTLS10,
       {0x000A},
       has_3des ? std::vector<std::string>{"TLS_RSA_WITH_3DES_EDE_CBC_SHA"}
                : std::vector<std::string>{},
       has_3des ? std::vector<std::string>{}
                : std::vector<std::string>{"TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
       has_3des ? TLS1_VERSION : TLS1_3_VERSION,
       has_3des ? 0 : 2},
  };
  for (const Case& c : cases) {
    Ctx ctx = NewServerCtx();
    ASSERT_TRUE(ctx);
    base::Result<std::vector<std::string>> missing =
        ApplyTLSSettings(ctx.get(), c.min_version, c.suites);
    ASSERT_TRUE(missing.ok()) << c.label << ": " << missing.error().message();
    EXPECT_EQ(*missing, c.missing) << c.label;
    // With no usable suite the context keeps the library's own list, so its contents are compared
    // only when some suite is expected.
    if (!c.listed.empty()) {
      EXPECT_EQ(ListedSuites(ctx.get()), c.listed) << c.label;
    }
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), c.want_min) << c.label;
    // A maximum of 0 means no upper limit on the protocol version.
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), 0) << c.label;
    EXPECT_EQ(SSL_CTX_get_security_level(ctx.get()), c.want_level) << c.label;
    EXPECT_NE(SSL_CTX_get_options(ctx.get()) & SSL_OP_CIPHER_SERVER_PREFERENCE,
              0u)
        << c.label;
  }
}

// A scratch directory with a self-signed P-256 certificate and its key.
class CertDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place, which needs the writable buffer of `templ`; on
  // failure `path_` stays empty.
  CertDir() {
    std::string templ =
        (std::filesystem::temp_directory_path() / "kestrum-tls-XXXXXX")
            .string();
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~CertDir() {
    std::error_code ec;
    // The error_code overload of remove_all reports failure through `ec` instead of throwing from
    // the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // Writes a fresh P-256 key and a self-signed certificate for it.
  bool MakePair(const std::string& cert_name, const std::string& key_name) {
    // A new P-256 key each call, so the two pairs made by the test have unrelated keys of the same
    // type.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key != nullptr && cert != nullptr;
    if (ok) {
      // Serial 1, valid from now for one hour, long enough for the test.
      ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
      X509_gmtime_adj(X509_getm_notBefore(cert), 0);
      X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
      X509_set_pubkey(cert, key);
      X509_NAME* name = X509_get_subject_name(cert);
      X509_NAME_add_entry_by_txt(
          name, "CN", MBSTRING_ASC,
          reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
      // Issuer equal to subject, together with signing by its own key, makes the certificate
      // self-signed.
      X509_set_issuer_name(cert, name);
      // X509_sign returns the signature size, so only a positive value is success.
      ok = X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (ok) {
      FILE* f = std::fopen(Path(cert_name).c_str(), "w");
      ok = f != nullptr && PEM_write_X509(f, cert) == 1;
      if (f != nullptr) std::fclose(f);
    }
    if (ok) {
      FILE* f = std::fopen(Path(key_name).c_str(), "w");
      // A null cipher writes the key unencrypted, so loading it never needs the pass-phrase
      // callback.
      ok = f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0,
                                                nullptr, nullptr) == 1;
      if (f != nullptr) std::fclose(f);
    }
    // Both free functions accept null, so this cleanup also covers a failed X509_new or
    // EVP_EC_gen.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
  }
  // A file that cannot be opened is skipped silently; the test then fails when the file is loaded.
  void WriteText(const std::string& name, const std::string& text) const {
    FILE* f = std::fopen(Path(name).c_str(), "w");
    if (f == nullptr) return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

 private:
  std::string path_;
};

// other-key.pem holds a P-256 key like cert.pem's, so it lands in the certificate's slot and is
// refused while the key is read, before any separate key check.
TEST(TLSContext, LoadCertificate) {
  CertDir dir;
  ASSERT_TRUE(dir.MakePair("cert.pem", "key.pem"));
  ASSERT_TRUE(dir.MakePair("other-cert.pem", "other-key.pem"));
  dir.WriteText("junk.pem", "not a certificate\n");

  struct Case {
    std::string cert, key;
    // Missing files fail through a system error, so the message ends in the errno text.
    std::string want_error;  // a part of the message; empty: loads
  } cases[] = {
      {"cert.pem", "key.pem", ""},
      {"cert.pem", "missing.pem",
       "tls: reading private key from \"" + dir.Path("missing.pem") +
           "\": no such file or directory"},
      {"missing.pem", "key.pem",
       "tls: reading certificate chain from \"" + dir.Path("missing.pem") +
           "\": no such file or directory"},
      {"cert.pem", "other-key.pem",
       "tls: reading private key from \"" + dir.Path("other-key.pem") + "\""},
      {"junk.pem", "key.pem",
       "tls: reading certificate chain from \"" + dir.Path("junk.pem") + "\""},
      {"cert.pem", "junk.pem",
       "tls: reading private key from \"" + dir.Path("junk.pem") + "\""},
  };
  for (const Case& c : cases) {
    Ctx ctx = NewServerCtx();
    base::Error err =
        LoadCertificate(ctx.get(), dir.Path(c.cert), dir.Path(c.key));
    if (c.want_error.empty()) {
      EXPECT_TRUE(err.ok()) << c.cert << " " << c.key << ": " << err.message();
      // On success the key loaded must match the certificate.
      EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
    } else {
      ASSERT_FALSE(err.ok()) << c.cert << " " << c.key;
      // Matched as a substring because OpenSSL's reason text may follow the file name.
      EXPECT_NE(err.message().find(c.want_error), std::string::npos)
          << err.message();
    }
  }
}

}  // namespace
}  // namespace kestrum::http
