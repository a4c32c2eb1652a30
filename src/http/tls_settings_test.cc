// Tests of the cipher-suite table, the minimum version and suite options,
// and the listing of usable suites.
#include "http/tls_settings.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/log.h"

namespace kestrum::http {
namespace {

// Owning copies of the expected rows, kept apart from the code under test so that a changed table
// row fails.
struct Row {
  uint16_t id;
  std::string name;
  std::string openssl_name;
  std::vector<uint16_t> versions;
};

const std::vector<uint16_t> k10to12 = {kVersionTLS10, kVersionTLS11,
                                       kVersionTLS12};
const std::vector<uint16_t> k12 = {kVersionTLS12};
const std::vector<uint16_t> k13 = {kVersionTLS13};

const std::vector<Row> kRows = {
    {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA", k10to12},
    {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA", k10to12},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA", k10to12},
    {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256", k12},
    {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384", k12},
    {0x1301, "TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", k13},
    {0x1302, "TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", k13},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256",
     k13},
    {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA",
     k10to12},
    {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA",
     k10to12},
    {0xC012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA",
     k10to12},
    {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA",
     k10to12},
    {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA",
     k10to12},
    {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
     "ECDHE-ECDSA-AES128-GCM-SHA256", k12},
    {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
     "ECDHE-ECDSA-AES256-GCM-SHA384", k12},
    {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
     "ECDHE-RSA-AES128-GCM-SHA256", k12},
    {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
     "ECDHE-RSA-AES256-GCM-SHA384", k12},
    {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
     "ECDHE-RSA-CHACHA20-POLY1305", k12},
    {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
     "ECDHE-ECDSA-CHACHA20-POLY1305", k12},
};

// IDs in table order, the expected result for an empty suite option.
std::vector<uint16_t> AllIDs() {
  std::vector<uint16_t> ids;
  for (const Row& row : kRows) ids.push_back(row.id);
  return ids;
}

TEST(TLSSettings, CipherSuiteTable) {
  std::span<const CipherSuite> table = CipherSuites();
  // The count is checked first so that indexing both tables stays in range.
  ASSERT_EQ(table.size(), kRows.size());
  for (size_t i = 0; i < kRows.size(); ++i) {
    const Row& want = kRows[i];
    EXPECT_EQ(table[i].id, want.id) << i;
    EXPECT_EQ(table[i].name, want.name) << i;
    EXPECT_EQ(table[i].openssl_name, want.openssl_name) << want.name;
    EXPECT_EQ(table[i].versions, want.versions) << want.name;
    // OpenSSL's own translation, for the suites this build of it has.
    std::string translated = OPENSSL_cipher_name(want.name.c_str());
    if (translated != "(NONE)") {
      EXPECT_EQ(translated, want.openssl_name) << want.name;
    }
  }
}

TEST(TLSSettings, MinVersion) {
  struct Case {
    std::string v;
    uint16_t want;
  } cases[] = {
      {"1.0", 0x0301}, {"1.1", 0x0302}, {"1.2", 0x0303},
      {"", 0x0303},    {"1.3", 0x0304},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getTLSMinVersion(c.v), c.want) << '"' << c.v << '"';
  }
}

// Runs `fn` in a death-test child whose process log writes to standard
// error, whatever other tests did to the log.
template <typename Fn>
void LoggingToStderr(Fn fn) {
  base::log::SetOutput(base::Sink::Stderr());
  base::log::SetPrefix("");
  fn();
}

// Variants with spaces, a prefix, a bare major number or a trailing newline are all fatal.
TEST(TLSSettingsDeathTest, UnknownMinVersionEndsTheProcess) {
  // Compared exactly: no trimming, no case folding, no other spellings.
  for (std::string v : {"1.4", " 1.2", "1.2 ", "TLS1.2", "1", "1.3\n"}) {
    // The log shows an argument with its control characters escaped; the
    // escape's backslash is doubled for the pattern.
    std::string shown;
    // The expected text is a regular expression, so each backslash that EscapeControls shows is
    // doubled to match itself.
    for (char c : base::EscapeControls(v)) {
      if (c == '\\') shown += '\\';
      shown += c;
    }
    // "\n$" anchors the pattern so the message must be the last line of the output.
    std::string want = "error: unknown minimum TLS version: " + shown + "\n$";
    EXPECT_EXIT(LoggingToStderr([&] { (void)getTLSMinVersion(v); }),
                ::testing::ExitedWithCode(1), want)
        << '"' << v << '"';
  }
}

// The result follows the given order, keeps duplicates and accepts TLS 1.3 names without any
// version check.
TEST(TLSSettings, CipherSuiteIDs) {
  struct Case {
    std::string v;
    std::vector<uint16_t> want;
  } cases[] = {
      {"", AllIDs()},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", {0xC013}},
      // The order given, not the table's.
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,"
       "TLS_RSA_WITH_3DES_EDE_CBC_SHA",
       {0xCCA9, 0x000A}},
      // A name given twice yields its ID twice.
      {"TLS_RSA_WITH_AES_128_CBC_SHA,TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,"
       "TLS_RSA_WITH_AES_128_CBC_SHA",
       {0x002F, 0xC02F, 0x002F}},
      // TLS 1.3 names are accepted, and not checked against any version.
      {"TLS_AES_128_GCM_SHA256,TLS_CHACHA20_POLY1305_SHA256", {0x1301, 0x1303}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getTLSCipherSuites(c.v), c.want) << '"' << c.v << '"';
  }
  // Every name of the table is accepted alone.
  for (const Row& row : kRows) {
    // Each name alone gives exactly its own row's ID.
    EXPECT_EQ(getTLSCipherSuites(row.name), std::vector<uint16_t>{row.id});
  }
}

// Each case names the piece expected in the message, spaces included.
TEST(TLSSettingsDeathTest, UnknownCipherSuiteEndsTheProcess) {
  struct Case {
    std::string v;
    std::string piece;  // the piece the message names
  } cases[] = {
      // The piece after ", " keeps its space: two spaces after the colon.
      {"TLS_RSA_WITH_AES_128_CBC_SHA, TLS_RSA_WITH_AES_256_CBC_SHA",
       " TLS_RSA_WITH_AES_256_CBC_SHA"},
      // Empty pieces are names too.
      {"TLS_RSA_WITH_AES_128_CBC_SHA,", ""},
      {",TLS_RSA_WITH_AES_128_CBC_SHA", ""},
      {"TLS_RSA_WITH_AES_128_CBC_SHA,,TLS_RSA_WITH_AES_256_CBC_SHA", ""},
      {"tls_rsa_with_aes_128_cbc_sha", "tls_rsa_with_aes_128_cbc_sha"},
      // OpenSSL's names are not accepted.
      {"ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES128-SHA"},
      // The first unknown piece is reported, before later ones.
      {"TLS_AES_128_GCM_SHA256,X,Y", "X"},
  };
  for (const Case& c : cases) {
    // After the colon and space the piece is printed as given, so an empty piece leaves the line
    // ending in ": ".
    std::string want = "error: unknown TLS cipher suite: " + c.piece + "\n$";
    EXPECT_EXIT(LoggingToStderr([&] { (void)getTLSCipherSuites(c.v); }),
                ::testing::ExitedWithCode(1), want)
        << '"' << c.v << '"';
  }
}

// Every row lists TLS 1.2 or TLS 1.3, so minimums 1.0 to 1.2 list all 19 suites; at 1.3 only the
// three TLS 1.3 suites remain.
TEST(TLSSettings, SupportedCipherStrings) {
  std::string all;
  for (const Row& row : kRows) all += row.name + "\n";
  struct Case {
    uint16_t min_version;
    std::string want;
  } cases[] = {
      {kVersionTLS10, all},
      {kVersionTLS11, all},
      {kVersionTLS12, all},
      {kVersionTLS13,
       "TLS_AES_128_GCM_SHA256\nTLS_AES_256_GCM_SHA384\n"
       "TLS_CHACHA20_POLY1305_SHA256\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> writes;
    base::Error err = writeTLSSupportedCipherStrings(
        [&](std::string_view data) {
          writes.emplace_back(data);
          return base::Error();
        },
        c.min_version);
    EXPECT_TRUE(err.ok()) << err.message();
    std::string joined;
    for (const std::string& w : writes) {
      // One write per line.
      EXPECT_EQ(w.find('\n'), w.size() - 1) << w;
      joined += w;
    }
    // The version is printed in hex to match the constants, such as 304 for TLS 1.3.
    EXPECT_EQ(joined, c.want) << std::hex << c.min_version;
  }
}

// At minimum 1.2 all 19 names would be written; the error on the third call must stop the loop and
// be returned as it is.
TEST(TLSSettings, SupportedCipherStringsStopsAtTheFirstWriteError) {
  int calls = 0;
  base::Error err = writeTLSSupportedCipherStrings(
      [&](std::string_view) {
        ++calls;
        return calls == 3 ? base::Error::New("write /dev/full: no space")
                          : base::Error();
      },
      kVersionTLS12);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "write /dev/full: no space");
  // A fourth call would mean a write went on after the error.
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace kestrum::http

namespace kestrum::http {
namespace {

TEST(TLSSettings, DefaultOrderPrefersForwardSecrecy) {
  std::vector<std::string> names;
  // The full default list, ranked and sorted, is mapped back to names so a failure shows the names
  // rather than IDs.
  for (uint16_t id : PreferForwardSecrecy(getTLSCipherSuites(""))) {
    for (const CipherSuite& suite : CipherSuites()) {
      if (suite.id == id) names.emplace_back(suite.name);
    }
  }
  // Ranks 0 to 4 in turn, table order within each: the TLS 1.3 suites, then the ECDHE AEAD suites,
  // the ECDHE CBC suites, the RSA AEAD and CBC suites, and the two 3DES suites in table order.
  std::vector<std::string> want = {
      "TLS_AES_128_GCM_SHA256",
      "TLS_AES_256_GCM_SHA384",
      "TLS_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
      "TLS_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_RSA_WITH_AES_128_CBC_SHA",
      "TLS_RSA_WITH_AES_256_CBC_SHA",
      "TLS_RSA_WITH_3DES_EDE_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA",
  };
  EXPECT_EQ(names, want);
}

}  // namespace
}  // namespace kestrum::http
