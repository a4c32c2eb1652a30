// HTTPS end to end: versions, cipher suites, curves and ALPN as the server offers them.
#include "tests/tls_util.h"

namespace kestrum::e2e {
namespace {

// Cases are ordered so that rows sharing a minimum sit together; the loop restarts the server only
// when the minimum changes, so nine rows need six servers. An empty minimum passes an empty value
// to -tls-min-version, and under it a client that stops at TLS 1.1 is refused.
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
  // "-" matches no case's minimum, not even the empty one, so the first row always starts a server
  // before any client connects.
  std::string running_min = "-";
  std::unique_ptr<Server> server;
  for (const Case& c : cases) {
    if (c.min != running_min) {
      server = StartTLS({"-tls-min-version", c.min});
      running_min = c.min;
      ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
    }
    // A client maximum of 0 leaves the library's highest version, which is why those rows expect
    // TLSv1.3 even when the server allows 1.0.
    TLSClient client(server->port, ClientOptions().Max(c.client_max));
    std::string label =
        "min " + c.min + " client max " + std::to_string(c.client_max);
    // For a refused row, version() is printed only to show what was negotiated if the handshake
    // wrongly succeeds; no request is sent.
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

// The server lists CBC before GCM, so the chosen suite follows the server's order. For example, a
// client offering AES256-GCM first and then AES128-SHA still gets AES_128_CBC_SHA. A client
// offering neither listed suite is refused.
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

// Uses the server's default suite list, with no -cipher-suites given.
TEST_F(TLSE2E, DefaultSuitesPreferForwardSecrecy) {
  auto server = StartTLS();
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  // A TLS 1.2 client that offers everything gets an ECDHE AEAD suite, not
  // the first row of the table.
  TLSClient client(server->port, ClientOptions().Max(TLS1_2_VERSION));
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(client.cipher(), "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
}

// Walks the server's own suite table and connects once per suite, offering exactly that suite and
// nothing else.
TEST_F(TLSE2E, EverySuiteOfTheTable) {
  // All suites at the lowest minimum version, so that every level of the
  // table is allowed.
  auto rsa = StartTLS({"-tls-min-version", "1.0"});
  auto ec = StartTLS({"-tls-min-version", "1.0"}, true);
  ASSERT_TRUE(rsa->process->Running()) << rsa->process->Stderr();
  ASSERT_TRUE(ec->process->Running()) << ec->process->Stderr();

  for (const http::CipherSuite& suite : http::CipherSuites()) {
    std::string name(suite.name), openssl_name(suite.openssl_name);
    // A suite counts as TLS 1.3 when the first entry of its versions is 1.3, so each table entry
    // must list at least one version.
    bool tls13 = suite.versions.front() == http::kVersionTLS13;
    // ECDSA suites can only be negotiated against the ECDSA certificate, so they go to the second
    // server.
    bool ecdsa = name.find("_ECDSA_") != std::string::npos;
    ClientOptions options;
    if (tls13) {
      options.tls13_suites = openssl_name;
    } else {
      options.max_version = TLS1_2_VERSION;
      options.ciphers = openssl_name;
    }
    TLSClient client((ecdsa ? ec : rsa)->port, options);
    // The constructor sets this message only when SSL_CTX_set_cipher_list rejects the list, before
    // any connection is made. A TLS 1.3 suite string is not checked that way, so only pre-1.3
    // suites can take this branch.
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
      // An empty offer list makes the client send no ALPN extension at all.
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

// X25519 and X448 are never accepted. With TLS 1.3 the first acceptable group the client offers is
// used, so X25519:P-384 gives P-384. The TLS 1.2 rows imply the server ranks P-521 above P-384
// above P-256.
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
      // group() maps the negotiated group through EC_curve_nid2nist and returns an empty string
      // for a group with no NIST name.
      EXPECT_FALSE(client.ok()) << label << ": " << client.group();
      continue;
    }
    ASSERT_TRUE(client.ok()) << label << ": " << client.error();
    EXPECT_EQ(client.group(), c.want) << label;
  }
}

}  // namespace
}  // namespace kestrum::e2e
