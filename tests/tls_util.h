// HTTPS end-to-end support: certificates made with the openssl tool, an OpenSSL
// client with explicit versions, suites, curves and ALPN, and the TLSE2E suite.
#ifndef KESTRUM_TESTS_TLS_UTIL_H_
#define KESTRUM_TESTS_TLS_UTIL_H_

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/tls_settings.h"
#include "tests/e2e_util.h"

namespace kestrum::e2e {

inline constexpr char kHooks[] = R"([
  {"id": "hello", "response-message": "hello over tls"},
  {"id": "echo", "execute-command": "/bin/echo",
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [{"source": "payload", "name": "word"}]},
  {"id": "seq", "execute-command": "/usr/bin/seq",
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [{"source": "string", "name": "300000"}]},
  {"id": "fds",
   "execute-command": ")" KESTRUM_SOURCE_DIR R"(/tests/fixtures/list_fds.sh",
   "include-command-output-in-response": true}
])";

// Runs the openssl command-line tool in `dir`; true when it exits with 0
// within 30 seconds.
inline bool RunOpenSSL(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return RunTool(std::move(args), dir, true).status == 0;
}

// Self-signed certificates made once for the whole suite: RSA 2048 and
// ECDSA P-256.
struct Certs {
  TempDir dir;
  std::string rsa_cert, rsa_key, ec_cert, ec_key;
  bool ok = false;
};

inline Certs* MakeCerts() {
  auto* c = new Certs;
  const std::string& d = c->dir.path();
  c->rsa_cert = d + "/rsa-cert.pem";
  c->rsa_key = d + "/rsa-key.pem";
  c->ec_cert = d + "/ec-cert.pem";
  c->ec_key = d + "/ec-key.pem";
  c->ok = RunOpenSSL(d, {"req", "-x509", "-newkey", "rsa:2048", "-nodes",
                         "-keyout", "rsa-key.pem", "-out", "rsa-cert.pem",
                         "-days", "1", "-subj", "/CN=localhost"}) &&
          RunOpenSSL(d, {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                         "ec-key.pem", "-out", "ec-cert.pem", "-days", "1",
                         "-subj", "/CN=localhost"});
  return c;
}

struct ClientOptions {
  int max_version = 0;  // 0: the library's highest
  std::string ciphers;  // TLS 1.0-1.2 suites, OpenSSL names; empty: default
  std::string tls13_suites;  // empty: default
  std::string groups;        // empty: default
  std::vector<std::string> alpn;

  ClientOptions& Max(int v) {
    max_version = v;
    return *this;
  }
  ClientOptions& Ciphers(std::string v) {
    ciphers = std::move(v);
    return *this;
  }
  ClientOptions& TLS13Suites(std::string v) {
    tls13_suites = std::move(v);
    return *this;
  }
  ClientOptions& Groups(std::string v) {
    groups = std::move(v);
    return *this;
  }
  ClientOptions& ALPN(std::vector<std::string> v) {
    alpn = std::move(v);
    return *this;
  }
};

// One TLS connection to 127.0.0.1:port; every blocking call is bounded by
// socket time-outs.
class TLSClient {
 public:
  TLSClient(int port, const ClientOptions& options) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Old versions and suites must be offered when a test asks for them.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, options.max_version);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (!options.ciphers.empty() &&
        SSL_CTX_set_cipher_list(ctx_, options.ciphers.c_str()) != 1) {
      error_ = "client cannot offer " + options.ciphers;
      return;
    }
    if (!options.tls13_suites.empty()) {
      SSL_CTX_set_ciphersuites(ctx_, options.tls13_suites.c_str());
    }
    if (!options.groups.empty()) {
      SSL_CTX_set1_groups_list(ctx_, options.groups.c_str());
    }
    if (!options.alpn.empty()) {
      std::string wire;
      for (const std::string& p : options.alpn) {
        wire += static_cast<char>(p.size());
        wire += p;
      }
      SSL_CTX_set_alpn_protos(
          ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
          static_cast<unsigned>(wire.size()));
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error_ = "connect failed";
      return;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ERR_clear_error();
    if (SSL_connect(ssl_) != 1) {
      char buf[256] = "handshake failed";
      if (unsigned long e = ERR_get_error())
        ERR_error_string_n(e, buf, sizeof buf);
      error_ = buf;
      return;
    }
    connected_ = true;
  }
  ~TLSClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }

  bool ok() const { return connected_; }
  const std::string& error() const { return error_; }
  std::string version() const { return SSL_get_version(ssl_); }
  std::string cipher() const {
    return SSL_CIPHER_standard_name(SSL_get_current_cipher(ssl_));
  }
  std::string alpn() const {
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &data, &len);
    return std::string(reinterpret_cast<const char*>(data), len);
  }
  std::string group() const {
    const char* name = EC_curve_nid2nist(SSL_get_negotiated_group(ssl_));
    return name ? name : "";
  }

  bool Send(const std::string& data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }

  // Reads one response (every kestrum answer carries Content-Length).
  std::optional<HttpResponse> Read() {
    for (;;) {
      size_t offset = 0;
      HttpResponse r;
      if (ParseResponse(buffer_, &offset, false, &r) &&
          r.HasHeader("Content-Length")) {
        buffer_.erase(0, offset);
        return r;
      }
      char buf[16384];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        last_read_error_ = SSL_get_error(ssl_, n);
        return std::nullopt;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Sends a GET and reads its answer.
  std::optional<HttpResponse> Get(const std::string& target,
                                  bool close = false) {
    std::string raw = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    if (close) raw += "Connection: close\r\n";
    if (!Send(raw + "\r\n")) return std::nullopt;
    return Read();
  }

  // True when the server ended the TLS session with close_notify.
  bool ReadCloseNotify() {
    char buf[256];
    int n = SSL_read(ssl_, buf, sizeof buf);
    return n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
  }

  // True when the server closed the TCP connection within `timeout`,
  // whether or not this side sent its own close_notify.
  bool PeerClosedTCP(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, 0) == 0;
  }
  // Reads and drops raw bytes (tickets, alerts) until the peer closes the
  // TCP connection; false when it has not within `timeout`.
  bool DrainUntilClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      char buf[4096];
      if (recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  std::string error_;
  std::string buffer_;
  int last_read_error_ = 0;
};

class TLSE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = MakeCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(certs_->ok) << "the openssl tool could not make certificates";
  }

  // Starts kestrum -secure with the RSA certificate (or the EC one) and
  // `args`.
  static std::unique_ptr<Server> StartTLS(std::vector<std::string> args = {},
                                          bool ec = false) {
    std::vector<std::string> full = {
        "-secure", "-cert", ec ? certs_->ec_cert : certs_->rsa_cert, "-key",
        ec ? certs_->ec_key : certs_->rsa_key};
    full.insert(full.end(), args.begin(), args.end());
    return StartServer(kHooks, full);
  }

  static inline Certs* certs_ = nullptr;
};

}  // namespace kestrum::e2e

#endif  // KESTRUM_TESTS_TLS_UTIL_H_
