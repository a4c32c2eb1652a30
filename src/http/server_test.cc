// The listener with its I/O threads, plain and over TLS, on a loopback port:
// where accepted connections are served, and request bodies over TLS.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/served_test_util.h"

namespace kestrum::http {
namespace {

using test_util::AnswerBodies;
using test_util::BodyBytes;
using test_util::ChunkedWire;
using test_util::Digest;
using test_util::DigestHandler;
using test_util::Reading;

// A server on a free loopback port with two I/O threads, serving on a
// thread of its own until the test ends: then its listening socket is shut
// down, which fails accepting for good and so ends serving.
class RunningServer {
 public:
  explicit RunningServer(Handler handler, const TLSConfig* tls = nullptr)
      : handler_(std::move(handler)) {
    base::Error err = server_.Listen("127.0.0.1:0");
    if (!err.ok()) {
      ADD_FAILURE() << err.message();
      return;
    }
    listen_fd_ = server_.listen_fd();
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, tls] {
      if (tls != nullptr) {
        (void)server_.ServeTLS(handler_, 2, *tls);
      } else {
        (void)server_.Serve(handler_, 2);
      }
    });
  }
  ~RunningServer() {
    if (!thread_.joinable()) return;
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  Handler handler_;
  HttpServer server_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A blocking client connection to the loopback port, plain or TLS; every
// wait is bounded by socket time-outs.
class Client {
 public:
  Client(int port, SSL_CTX* tls) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return;
    }
    if (tls == nullptr) {
      ok_ = true;
      return;
    }
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      int n = ssl_ != nullptr
                  ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                  : static_cast<int>(
                        send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the bytes received end with `tail` after `answers` final
  // answers have begun; false on a close or time-out first.
  bool ReadUntilEnd(std::string_view tail, int answers = 0) {
    auto begun = [this] {
      int n = 0;
      for (size_t at = got.find("HTTP/1.1 200 "); at != std::string::npos;
           at = got.find("HTTP/1.1 200 ", at + 1)) {
        ++n;
      }
      return n;
    };
    while (!std::string_view(got).ends_with(tail) || begun() < answers) {
      char buf[16384];
      int n = ssl_ != nullptr
                  ? SSL_read(ssl_, buf, sizeof buf)
                  : static_cast<int>(recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  std::string got;

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// Each connection is handed to the I/O thread that serves the fewest, so
// connections that arrive together (as a load tester's do) are shared out
// evenly, whichever thread accepts them.
TEST(HttpServerTest, ConnectionsSpreadOverTheIOThreads) {
  std::mutex mu;
  std::vector<std::thread::id> threads;  // Guarded by mu.
  Handler handler = [&](ResponseWriter& w,
                        HttpRequest&) -> boost::asio::awaitable<void> {
    std::lock_guard lock(mu);
    auto id = std::this_thread::get_id();
    auto it = std::find(threads.begin(), threads.end(), id);
    w.Write(std::to_string(it - threads.begin()) + ";");
    if (it == threads.end()) threads.push_back(id);
    co_return;
  };
  RunningServer server(handler);
  // Connected before any is used: the kernel completes them in the
  // listening socket's queue.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Client>(server.port(), nullptr));
    ASSERT_TRUE(clients.back()->ok());
  }
  int served[2] = {0, 0};
  std::string order;
  for (auto& c : clients) {
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(c->ReadUntilEnd(";"));
    std::string thread = c->got.substr(c->got.find("\r\n\r\n") + 4);
    ASSERT_TRUE(thread == "0;" || thread == "1;") << thread;
    order += thread;
    ++served[thread[0] - '0'];
  }
  // Two threads accepting at the same moment may each keep one.
  EXPECT_LE(std::abs(served[0] - served[1]), 2) << order;
}

// A self-signed P-256 certificate and its key in a scratch directory.
class Certificate {
 public:
  Certificate() {
    std::string templ =
        (std::filesystem::temp_directory_path() / "kestrum-srv-XXXXXX")
            .string();
    if (mkdtemp(templ.data()) == nullptr) return;
    dir_ = templ;
    config.cert_file = dir_ + "/cert.pem";
    config.key_file = dir_ + "/key.pem";
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ok = X509_sign(cert, key, EVP_sha256()) > 0;
    FILE* f = std::fopen(config.cert_file.c_str(), "w");
    ok = ok && f != nullptr && PEM_write_X509(f, cert) == 1;
    if (f != nullptr) std::fclose(f);
    f = std::fopen(config.key_file.c_str(), "w");
    ok = ok && f != nullptr &&
         PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) ==
             1;
    if (f != nullptr) std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~Certificate() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TLSConfig config;
  bool ok = false;

 private:
  std::string dir_;
};

// Bodies over TLS arrive whole and exact, in pieces of a record or more.
TEST(HttpServerTest, TLSBodiesArriveExact) {
  Certificate cert;
  ASSERT_TRUE(cert.ok);
  std::atomic<int> reads{0};
  RunningServer server(DigestHandler(Reading::kAll, &reads), &cert.config);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(
      SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  struct Framing {
    const char* name;
    bool chunked;
    bool expect_continue;
  } framings[] = {
      {"length", false, false},
      {"chunked", true, false},
      {"length, 100-continue", false, true},
  };
  uint32_t seed = 100;
  for (const Framing& f : framings) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384},
                        size_t{16385}, size_t{65537}, size_t{(1 << 20) + 3}}) {
      SCOPED_TRACE(testing::Message() << f.name << ", " << size << " bytes");
      std::string body = BodyBytes(size, seed++);
      std::string head = "POST /b HTTP/1.1\r\nHost: h\r\n";
      head += f.chunked ? "Transfer-Encoding: chunked\r\n"
                        : "Content-Length: " + std::to_string(size) + "\r\n";
      if (f.expect_continue) head += "Expect: 100-continue\r\n";
      head += "\r\n";
      // Chunks of 64 KiB: the pieces the handler gets are bounded by the
      // transport, not by the chunking.
      std::string rest = f.chunked ? ChunkedWire(body, {64 << 10}) : body;
      rest += "GET /after HTTP/1.1\r\nHost: h\r\n\r\n";

      reads = 0;
      Client client(server.port(), ctx.get());
      ASSERT_TRUE(client.ok());
      ASSERT_TRUE(client.Send(head));
      const bool continues = f.expect_continue && size > 0;
      if (continues) {
        ASSERT_TRUE(client.ReadUntilEnd("HTTP/1.1 100 Continue\r\n\r\n"));
      }
      ASSERT_TRUE(client.Send(rest));
      // The second answer is the digest of an empty body.
      ASSERT_TRUE(client.ReadUntilEnd("\r\n\r\n" + Digest(""), 2));
      int interim = 0;
      EXPECT_EQ(AnswerBodies(client.got, &interim),
                (std::vector<std::string>{Digest(body), Digest("")}));
      EXPECT_EQ(interim, continues ? 1 : 0);
      // A TLS record holds at most 16 KiB, so a piece per record and the
      // reads that see the ends of both bodies; 512-byte reads would take
      // 32 times as many.
      EXPECT_LE(reads.load(), static_cast<int>(size / 8192 + 3));
    }
  }
}

}  // namespace
}  // namespace kestrum::http
