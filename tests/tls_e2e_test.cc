// HTTPS end to end: the real binary under -secure, spoken to by an OpenSSL
// client with explicit versions, suites, curves and ALPN.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

extern char** environ;

namespace kestrum::e2e {
namespace {

constexpr char kHooks[] = R"([
  {"id": "hello", "response-message": "hello over tls"},
  {"id": "echo", "execute-command": "/bin/echo",
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [{"source": "payload", "name": "word"}]},
  {"id": "fds",
   "execute-command": ")" KESTRUM_SOURCE_DIR R"(/tests/fixtures/list_fds.sh",
   "include-command-output-in-response": true}
])";

// Runs the openssl command-line tool in `dir`; true when it exits with 0
// within 30 seconds.
bool RunOpenSSL(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  int rc =
      posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Self-signed certificates made once for the whole suite: RSA 2048 and
// ECDSA P-256.
struct Certs {
  TempDir dir;
  std::string rsa_cert, rsa_key, ec_cert, ec_key;
  bool ok = false;
};

Certs* MakeCerts() {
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

  static Certs* certs_;
};
Certs* TLSE2E::certs_ = nullptr;

TEST_F(TLSE2E, ServesRootAndHooks) {
  auto server = StartTLS();
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  EXPECT_TRUE(server->process->WaitForOutput(
      "serving hooks on https://127.0.0.1:" + std::to_string(server->port) +
      "/hooks/{id}\n"))
      << server->process->Stderr();

  TLSClient client(server->port, ClientOptions());
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(client.version(), "TLSv1.3");
  EXPECT_EQ(client.alpn(), "");

  // Several requests on one connection.
  std::optional<HttpResponse> root = client.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->body, "OK");
  std::optional<HttpResponse> hello = client.Get("/hooks/hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "hello over tls");

  // A body read over TLS reaches the command.
  std::string body = R"({"word": "secret"})";
  ASSERT_TRUE(client.Send(
      "POST /hooks/echo HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
  std::optional<HttpResponse> echo = client.Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(echo->body, "secret\n");

  // The server ends the session with close_notify and closes the socket
  // without waiting for ours.
  EXPECT_TRUE(client.ReadCloseNotify());
  EXPECT_TRUE(client.PeerClosedTCP(std::chrono::seconds(5)));
}

// A command sees none of the server's descriptors: neither the TLS
// connections, idle or in the middle of a request, nor its own.
TEST_F(TLSE2E, CommandSeesOnlyStandardDescriptors) {
  auto server = StartTLS();
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  std::vector<std::unique_ptr<TLSClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<TLSClient>(server->port, ClientOptions()));
    ASSERT_TRUE(idle.back()->ok()) << idle.back()->error();
    ASSERT_TRUE(idle.back()->Get("/"));
  }
  TLSClient partial(server->port, ClientOptions());
  ASSERT_TRUE(partial.ok()) << partial.error();
  ASSERT_TRUE(partial.Send("POST /hooks/fds HTTP/1.1\r\nHost: x\r\n"));

  TLSClient client(server->port, ClientOptions());
  ASSERT_TRUE(client.ok()) << client.error();
  std::optional<HttpResponse> r = client.Get("/hooks/fds");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0\n1\n2\n");
}

// Requests the server refuses are refused the same way over TLS: one
// answer, then the session ends, and the server goes on serving.
TEST_F(TLSE2E, MalformedRequestsAreRefused) {
  auto server = StartTLS();
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  struct Case {
    std::string name;
    std::string raw;
    int status;
  } cases[] = {
      {"two spaces in the request line", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"a header value of 64 KiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65534, 'a') +
           "\r\n\r\n",
       431},
      {"a transfer coding other than chunked",
       "POST /hooks/hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
       "\r\nGET /hooks/hello HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSClient client(server->port, ClientOptions());
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(client.Send(c.raw));
    std::optional<HttpResponse> answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(client.ReadCloseNotify());
  }
  TLSClient after(server->port, ClientOptions());
  ASSERT_TRUE(after.ok()) << after.error();
  std::optional<HttpResponse> root = after.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_TRUE(server->process->Running());
  EXPECT_EQ(server->process->Stderr().find("panic"), std::string::npos);
}

TEST_F(TLSE2E, MinimumVersion) {
  struct Case {
    std::string min;   // -tls-min-version
    int client_max;    // the client's highest version
    std::string want;  // negotiated version; empty: refused
  } cases[] = {
      {"1.3", TLS1_2_VERSION, ""},
      {"1.3", 0, "TLSv1.3"},
      {"1.2", TLS1_1_VERSION, ""},
      {"1.2", TLS1_2_VERSION, "TLSv1.2"},
      {"", TLS1_1_VERSION, ""},
      {"1.1", TLS1_VERSION, ""},
      {"1.1", TLS1_1_VERSION, "TLSv1.1"},
      {"1.0", TLS1_VERSION, "TLSv1"},
      {"1.0", 0, "TLSv1.3"},
  };
  std::string running_min = "-";
  std::unique_ptr<Server> server;
  for (const Case& c : cases) {
    if (c.min != running_min) {
      server = StartTLS({"-tls-min-version", c.min});
      running_min = c.min;
      ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
    }
    TLSClient client(server->port, ClientOptions().Max(c.client_max));
    std::string label =
        "min " + c.min + " client max " + std::to_string(c.client_max);
    if (c.want.empty()) {
      EXPECT_FALSE(client.ok()) << label << ": " << client.version();
      continue;
    }
    ASSERT_TRUE(client.ok()) << label << ": " << client.error();
    EXPECT_EQ(client.version(), c.want) << label;
    std::optional<HttpResponse> r = client.Get("/hooks/hello");
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->body, "hello over tls") << label;
  }
}

TEST_F(TLSE2E, ChosenCipherSuitesInServerOrder) {
  auto server = StartTLS({"-cipher-suites",
                          "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,TLS_ECDHE_RSA_"
                          "WITH_AES_256_GCM_SHA384"});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  struct Case {
    ClientOptions options;
    std::string want;  // negotiated suite; empty: refused
  } cases[] = {
      // The library's whole list, strongest first: the server's first wins.
      {ClientOptions().Max(TLS1_2_VERSION),
       "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
      {ClientOptions()
           .Max(TLS1_2_VERSION)
           .Ciphers("ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-SHA"),
       "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
      {ClientOptions()
           .Max(TLS1_2_VERSION)
           .Ciphers("ECDHE-RSA-AES256-GCM-SHA384"),
       "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {ClientOptions()
           .Max(TLS1_2_VERSION)
           .Ciphers("ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA"),
       ""},
      // TLS 1.3 keeps the library's suites.
      {ClientOptions().TLS13Suites("TLS_CHACHA20_POLY1305_SHA256"),
       "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const Case& c : cases) {
    TLSClient client(server->port, c.options);
    if (c.want.empty()) {
      EXPECT_FALSE(client.ok()) << c.options.ciphers << ": " << client.cipher();
      continue;
    }
    ASSERT_TRUE(client.ok()) << c.options.ciphers << ": " << client.error();
    EXPECT_EQ(client.cipher(), c.want) << c.options.ciphers;
    std::optional<HttpResponse> r = client.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "OK");
  }
}

TEST_F(TLSE2E, DefaultSuitesPreferForwardSecrecy) {
  auto server = StartTLS();
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  // A TLS 1.2 client that offers everything gets an ECDHE AEAD suite, not
  // the first row of the table.
  TLSClient client(server->port, ClientOptions().Max(TLS1_2_VERSION));
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(client.cipher(), "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
}

TEST_F(TLSE2E, EverySuiteOfTheTable) {
  // All suites at the lowest minimum version, so that every level of the
  // table is allowed.
  auto rsa = StartTLS({"-tls-min-version", "1.0"});
  auto ec = StartTLS({"-tls-min-version", "1.0"}, true);
  ASSERT_TRUE(rsa->process->Running()) << rsa->process->Stderr();
  ASSERT_TRUE(ec->process->Running()) << ec->process->Stderr();

  for (const http::CipherSuite& suite : http::CipherSuites()) {
    std::string name(suite.name), openssl_name(suite.openssl_name);
    bool tls13 = suite.versions.front() == http::kVersionTLS13;
    bool ecdsa = name.find("_ECDSA_") != std::string::npos;
    ClientOptions options;
    if (tls13) {
      options.tls13_suites = openssl_name;
    } else {
      options.max_version = TLS1_2_VERSION;
      options.ciphers = openssl_name;
    }
    TLSClient client((ecdsa ? ec : rsa)->port, options);
    if (client.error().starts_with("client cannot offer")) {
      // This build of OpenSSL lacks the suite (3DES); the server says it
      // left the suite out.
      EXPECT_TRUE(rsa->process->WaitForOutput(name)) << name;
      continue;
    }
    ASSERT_TRUE(client.ok()) << name << ": " << client.error();
    EXPECT_EQ(client.cipher(), name);
    std::optional<HttpResponse> r = client.Get("/hooks/hello");
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->body, "hello over tls") << name;
  }

  // Suites usable in TLS 1.0 work there.
  TLSClient old(
      rsa->port,
      ClientOptions().Max(TLS1_VERSION).Ciphers("ECDHE-RSA-AES256-SHA"));
  ASSERT_TRUE(old.ok()) << old.error();
  EXPECT_EQ(old.version(), "TLSv1");
  EXPECT_EQ(old.cipher(), "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA");
}

TEST_F(TLSE2E, ALPNNeverNegotiatesHTTP2) {
  auto server = StartTLS();
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  struct Case {
    std::vector<std::string> offered;
    std::string want;
  } cases[] = {
      {{"h2", "http/1.1"}, "http/1.1"},
      {{"http/1.1"}, "http/1.1"},
      {{"h2"}, ""},
      {{"spdy/3", "http/1.0"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    for (int max : {TLS1_2_VERSION, 0}) {
      TLSClient client(server->port, ClientOptions().Max(max).ALPN(c.offered));
      ASSERT_TRUE(client.ok()) << c.offered.size() << ": " << client.error();
      EXPECT_EQ(client.alpn(), c.want) << c.offered.size() << " " << max;
      std::optional<HttpResponse> r = client.Get("/");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->version, "HTTP/1.1");
      EXPECT_EQ(r->body, "OK");
    }
  }
}

TEST_F(TLSE2E, OnlyNISTCurvesInServerOrder) {
  auto server = StartTLS();
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  struct Case {
    int max_version;
    std::string groups;  // offered by the client, in its order
    std::string want;    // negotiated curve; empty: refused
  } cases[] = {
      {0, "X25519", ""},
      {0, "X448:X25519", ""},
      {0, "P-256", "P-256"},
      {0, "X25519:P-384", "P-384"},
      {0, "P-521", "P-521"},
      // In TLS 1.2 the server's order decides.
      {TLS1_2_VERSION, "P-256:P-384:P-521", "P-521"},
      {TLS1_2_VERSION, "X25519:P-256:P-384", "P-384"},
      {TLS1_2_VERSION, "X25519", ""},
  };
  for (const Case& c : cases) {
    // Only ECDHE suites, so that a refused curve fails the handshake.
    TLSClient client(server->port, ClientOptions()
                                       .Max(c.max_version)
                                       .Ciphers("ECDHE-RSA-AES128-GCM-SHA256")
                                       .Groups(c.groups));
    std::string label = c.groups + " max " + std::to_string(c.max_version);
    if (c.want.empty()) {
      EXPECT_FALSE(client.ok()) << label << ": " << client.group();
      continue;
    }
    ASSERT_TRUE(client.ok()) << label << ": " << client.error();
    EXPECT_EQ(client.group(), c.want) << label;
  }
}

TEST_F(TLSE2E, FailedHandshakeLeavesServerServing) {
  auto server = StartTLS();
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();

  TLSClient refused(server->port, ClientOptions().Groups("X25519"));
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(server->process->WaitForOutput(
      "http: TLS handshake error from 127.0.0.1:"))
      << server->process->Stderr();

  // Plain HTTP on the HTTPS port is a failed handshake too.
  HttpResponse plain = Request(server->port, "GET", "/");
  EXPECT_NE(plain.status, 200);

  // A client that connects and never says anything holds only its own
  // connection.
  Client silent(server->port);
  ASSERT_TRUE(silent.connected());

  TLSClient client(server->port, ClientOptions());
  ASSERT_TRUE(client.ok()) << client.error();
  std::optional<HttpResponse> r = client.Get("/hooks/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello over tls");
  EXPECT_TRUE(server->process->Running());
}

// A client that never starts its handshake, or starts it and stalls, is
// cut off at the handshake limit; one that completes it but sends no
// request runs into the header limit.
TEST_F(TLSE2E, StalledHandshakesAndHeadsTimeOut) {
  auto server = StartTLS({"-tls-handshake-timeout", "1s",
                          "-read-header-timeout", "2s"});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();

  auto start = std::chrono::steady_clock::now();
  RawExchange silent =
      ExchangeRaw(server->port, "", false, std::chrono::seconds(5));
  EXPECT_TRUE(silent.ended);
  EXPECT_EQ(silent.received, "");
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(900));
  // The first bytes of a ClientHello, and then nothing.
  RawExchange partial = ExchangeRaw(server->port, std::string("\x16\x03\x01\x02", 4),
                                    false, std::chrono::seconds(5));
  EXPECT_TRUE(partial.ended);
  EXPECT_TRUE(server->process->WaitForOutput(
      "http: TLS handshake from 127.0.0.1:"))
      << server->process->Stderr();
  EXPECT_NE(server->process->Stderr().find("timed out after 1s"),
            std::string::npos);

  TLSClient idle(server->port, ClientOptions());
  ASSERT_TRUE(idle.ok()) << idle.error();
  EXPECT_TRUE(idle.DrainUntilClosed(std::chrono::seconds(6)));
  EXPECT_TRUE(server->process->WaitForOutput(
      "http: reading the request header from 127.0.0.1:"))
      << server->process->Stderr();

  TLSClient client(server->port, ClientOptions());
  ASSERT_TRUE(client.ok()) << client.error();
  std::optional<HttpResponse> r = client.Get("/hooks/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello over tls");
}

TEST_F(TLSE2E, CertificateErrorsEndServing) {
  TempDir scratch;
  std::string junk = scratch.Write("junk.pem", "no PEM here\n");
  struct Case {
    std::string cert, key;
    std::string error;  // the start of the logged error
  } cases[] = {
      {certs_->rsa_cert, scratch.path() + "/missing-key.pem",
       "tls: reading private key from \"" + scratch.path() +
           "/missing-key.pem\": no such file or directory"},
      {scratch.path() + "/missing-cert.pem", certs_->rsa_key,
       "tls: reading certificate chain from \"" + scratch.path() +
           "/missing-cert.pem\": no such file or directory"},
      {certs_->rsa_cert, certs_->ec_key,
       "tls: private key in \"" + certs_->ec_key +
           "\" does not belong to the certificate in \"" + certs_->rsa_cert +
           "\""},
      {junk, certs_->rsa_key,
       "tls: reading certificate chain from \"" + junk + "\": "},
  };
  for (const Case& c : cases) {
    for (bool verbose : {true, false}) {
      std::string pid_path = scratch.path() + "/kestrum.pid";
      std::vector<std::string> args = {"-secure", "-cert",    c.cert,  "-key",
                                       c.key,     "-pidfile", pid_path};
      if (!verbose) args.push_back("-nopanic");
      auto server = StartServer(kHooks, args);
      EXPECT_EQ(server->process->Wait(), 0) << c.error;
      std::string err = server->process->Stderr();
      // Clean-ups ran: the PID file is gone.
      EXPECT_FALSE(std::filesystem::exists(pid_path)) << c.error;
      if (!verbose) {
        EXPECT_EQ(err, "") << c.error;
        continue;
      }
      size_t serving = err.find("serving hooks on https://127.0.0.1:" +
                                std::to_string(server->port) + "/hooks/{id}\n");
      size_t failure = err.find(c.error);
      ASSERT_NE(serving, std::string::npos) << err;
      ASSERT_NE(failure, std::string::npos) << err;
      EXPECT_LT(serving, failure) << err;
    }
  }
}

TEST_F(TLSE2E, BadTLSOptionsEndStartUp) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-cipher-suites",
        "TLS_RSA_WITH_AES_128_CBC_SHA, TLS_AES_128_GCM_SHA256"},
       "error: unknown TLS cipher suite:  TLS_AES_128_GCM_SHA256\n"},
      // The suites are checked before the version.
      {{"-cipher-suites", "nope", "-tls-min-version", "1.9"},
       "error: unknown TLS cipher suite: nope\n"},
      {{"-tls-min-version", "1.9"},
       "error: unknown minimum TLS version: 1.9\n"},
  };
  for (const Case& c : cases) {
    for (bool verbose : {true, false}) {
      std::vector<std::string> args = {"-secure", "-cert", certs_->rsa_cert,
                                       "-key", certs_->rsa_key};
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (!verbose) args.push_back("-nopanic");
      auto server = StartServer(kHooks, args);
      EXPECT_EQ(server->process->Wait(), 1) << c.message;
      std::string err = server->process->Stderr();
      if (verbose) {
        EXPECT_TRUE(err.ends_with(c.message)) << err;
        EXPECT_EQ(err.find("serving hooks on"), std::string::npos) << err;
      } else {
        EXPECT_EQ(err, "") << c.message;
      }
    }
  }
}

}  // namespace
}  // namespace kestrum::e2e
