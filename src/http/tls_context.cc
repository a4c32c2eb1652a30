// The OpenSSL server context for HTTPS.
#include "http/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"

namespace kestrum::http {

namespace {

constexpr std::string_view kHTTP11 = "http/1.1";
constexpr char kCurves[] = "P-521:P-384:P-256";

// The oldest error OpenSSL queued on this thread; the queue is emptied.
std::string TakeOpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  if (ERR_SYSTEM_ERROR(code)) {
    return base::ErrnoText(static_cast<int>(ERR_GET_REASON(code)));
  }
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

const CipherSuite* FindSuite(uint16_t id) {
  for (const CipherSuite& suite : CipherSuites()) {
    if (suite.id == id) return &suite;
  }
  return nullptr;
}

bool OnlyTLS13(const CipherSuite& suite) {
  return std::all_of(suite.versions.begin(), suite.versions.end(),
                     [](uint16_t v) { return v == kVersionTLS13; });
}

bool HasCipher(SSL_CTX* ctx, std::string_view openssl_name) {
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    if (SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)) == openssl_name) {
      return true;
    }
  }
  return false;
}

int ALPNCallback(SSL*, const unsigned char** out, unsigned char* out_len,
                 const unsigned char* in, unsigned int in_len, void*) {
  std::string_view chosen = SelectALPN({in, in_len});
  if (chosen.empty()) return SSL_TLSEXT_ERR_NOACK;
  *out = reinterpret_cast<const unsigned char*>(chosen.data());
  *out_len = static_cast<unsigned char>(chosen.size());
  return SSL_TLSEXT_ERR_OK;
}

// Keys are never decrypted with a pass phrase: without this OpenSSL would
// prompt on the terminal.
int NoPassword(char*, int, int, void*) { return 0; }

}  // namespace

std::string_view SelectALPN(std::span<const unsigned char> client_protocols) {
  size_t i = 0;
  while (i < client_protocols.size()) {
    size_t len = client_protocols[i];
    if (len == 0 || i + 1 + len > client_protocols.size()) break;
    std::string_view name(
        reinterpret_cast<const char*>(client_protocols.data() + i + 1), len);
    if (name == kHTTP11) return kHTTP11;
    i += 1 + len;
  }
  return {};
}

base::Result<std::vector<std::string>> ApplyTLSSettings(
    ssl_ctx_st* ctx, uint16_t min_version,
    std::span<const uint16_t> cipher_suites) {
  ERR_clear_error();
  // A suite listed twice keeps its first place: OpenSSL ignores a name that
  // is already in the list.
  std::string list;
  std::vector<const CipherSuite*> wanted;
  for (uint16_t id : cipher_suites) {
    const CipherSuite* suite = FindSuite(id);
    if (suite == nullptr || OnlyTLS13(*suite)) continue;
    if (std::find(wanted.begin(), wanted.end(), suite) != wanted.end()) {
      continue;
    }
    wanted.push_back(suite);
    if (!list.empty()) list += ':';
    list += suite->openssl_name;
  }
  // SSL_CTX_set_cipher_list fails when no name is one the library knows.
  bool listed =
      !list.empty() && SSL_CTX_set_cipher_list(ctx, list.c_str()) == 1;
  ERR_clear_error();
  std::vector<std::string> missing;
  size_t usable = 0;
  for (const CipherSuite* suite : wanted) {
    if (listed && HasCipher(ctx, suite->openssl_name)) {
      ++usable;
    } else {
      missing.emplace_back(suite->name);
    }
  }
  // With no suite for TLS 1.0-1.2 only TLS 1.3 can be negotiated; saying so
  // keeps the library's default list from standing in for the empty one.
  if (usable == 0) min_version = std::max(min_version, kVersionTLS13);

  // The context's own settings replace whatever the system-wide OpenSSL
  // configuration set when the context was made. TLS 1.0 and 1.1 sign the
  // handshake with MD5+SHA-1 or SHA-1, which every security level above 0
  // refuses; from TLS 1.2 on, level 2 allows every suite of the table (and
  // asks for RSA keys of 2048 bits or more).
  SSL_CTX_set_security_level(ctx, min_version < kVersionTLS12 ? 0 : 2);
  if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, 0) != 1) {
    return base::Error::New("tls: setting the protocol versions: " +
                            TakeOpenSSLError());
  }
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set1_groups_list(ctx, kCurves) != 1) {
    return base::Error::New("tls: setting the curves: " + TakeOpenSSLError());
  }
  SSL_CTX_set_alpn_select_cb(ctx, ALPNCallback, nullptr);
  return missing;
}

base::Error LoadCertificate(ssl_ctx_st* ctx, const std::string& cert_file,
                            const std::string& key_file) {
  ERR_clear_error();
  SSL_CTX_set_default_passwd_cb(ctx, NoPassword);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return base::Error::New(
        base::Format("tls: reading certificate chain from %q: %s", cert_file,
                     TakeOpenSSLError()));
  }
  // Refuses a key of the certificate's type that does not match it.
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) !=
      1) {
    return base::Error::New(base::Format("tls: reading private key from %q: %s",
                                         key_file, TakeOpenSSLError()));
  }
  // A key of another type goes into a slot of its own; it must be the
  // certificate's slot.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return base::Error::New(
        base::Format("tls: private key in %q does not belong to the "
                     "certificate in %q",
                     key_file, cert_file));
  }
  return base::Error();
}

base::Error ConfigureServerContext(ssl_ctx_st* ctx, const TLSConfig& config) {
  base::Result<std::vector<std::string>> missing =
      ApplyTLSSettings(ctx, config.min_version, config.cipher_suites);
  if (!missing.ok()) return missing.error();
  if (!missing->empty()) {
    std::string names;
    for (const std::string& name : *missing) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    base::log::Printf(
        "tls: cipher suites left out, not implemented by the TLS library: %s",
        names);
  }
  return LoadCertificate(ctx, config.cert_file, config.key_file);
}

}  // namespace kestrum::http
