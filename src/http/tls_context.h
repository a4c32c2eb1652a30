// The OpenSSL server context behind HTTPS: certificate and key, protocol
// versions, cipher suites, curves and protocol negotiation.
#ifndef KESTRUM_HTTP_TLS_CONTEXT_H_
#define KESTRUM_HTTP_TLS_CONTEXT_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "http/tls_settings.h"

// OpenSSL's SSL_CTX, declared here so that callers need no OpenSSL headers.
struct ssl_ctx_st;

namespace kestrum::http {

// TLS settings for serving HTTPS.
struct TLSConfig {
  std::string cert_file;  // PEM: the certificate chain, leaf first
  std::string key_file;   // PEM: the private key of the leaf
  uint16_t min_version = kVersionTLS12;
  // Suite IDs from the cipher-suite table, most preferred first. They govern
  // TLS 1.0-1.2; TLS 1.3 keeps the library's own suites.
  std::vector<uint16_t> cipher_suites;
};

// Sets the protocol settings on `ctx` (a server context): the minimum
// version and no maximum, a security level that allows the table's suites
// at that version, the TLS 1.0-1.2 suites in the given order with the
// server's order preferred, the curves P-521, P-384, P-256, and ALPN that
// selects only "http/1.1". Returns the names of the suites the TLS library
// does not implement (left out), or an error when OpenSSL refuses a setting.
// When no suite for TLS 1.0-1.2 remains, only TLS 1.3 is served.
base::Result<std::vector<std::string>> ApplyTLSSettings(
    ssl_ctx_st* ctx, uint16_t min_version,
    std::span<const uint16_t> cipher_suites);

// Reads the certificate chain from the PEM file `cert_file` and the private
// key from the PEM file `key_file` into `ctx`. An unreadable file, a file
// without PEM data, an encrypted key or a key that does not belong to the
// certificate is an error naming the file.
base::Error LoadCertificate(ssl_ctx_st* ctx, const std::string& cert_file,
                            const std::string& key_file);

// Both of the above; logs the suites left out. The context to serve with.
base::Error ConfigureServerContext(ssl_ctx_st* ctx, const TLSConfig& config);

// The ALPN choice for a client's protocol list in wire form (length-prefixed
// names): "http/1.1" when the client offers it, else nothing (empty).
std::string_view SelectALPN(std::span<const unsigned char> client_protocols);

}  // namespace kestrum::http

#endif  // KESTRUM_HTTP_TLS_CONTEXT_H_
