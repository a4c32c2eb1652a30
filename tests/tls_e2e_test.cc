// HTTPS end to end: the real binary under -secure, spoken to by an OpenSSL
// client with explicit versions, suites, curves and ALPN.
#include "tests/tls_util.h"

namespace kestrum::e2e {
namespace {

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
  // Output of megabytes goes out whole, and the connection carries on.
  std::string numbers;
  for (int i = 1; i <= 300000; ++i) numbers += std::to_string(i) + "\n";
  for (int round = 0; round < 2; ++round) {
    std::optional<HttpResponse> seq = client.Get("/hooks/seq");
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->status, 200);
    EXPECT_TRUE(seq->body == numbers) << seq->body.size() << " bytes";
  }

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
