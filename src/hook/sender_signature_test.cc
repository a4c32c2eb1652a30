/*
 * Tests sender signatures end to end and piece by piece. Signed deliveries are read from a JSON
 * fixture and built into requests keyed as the server keys them. Each one is run through
 * PrepareMatchRule and the prepared Verifier with changed bodies, clocks, keys and headers. Table
 * tests cover the three parsers on their own. Further tests cover load-time errors, secret files
 * read at each load, secret lists on payload HMAC rules, and the log line of a refusal.
 */
#include "hook/sender_signature.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/log_capture.h"
#include "hook/hooks_file.h"
#include "hook/rules.h"
#include "hook/signature.h"
#include "hook/yaml_typing.h"
#include "http/headers.h"

namespace kestrum::hook {
namespace {

using Clock = std::chrono::system_clock;

Clock::time_point At(int64_t seconds) {
  return Clock::time_point(std::chrono::seconds(seconds));
}

// One signed delivery of tests/fixtures/signatures/deliveries.json.
struct Delivery {
  std::string scheme;
  std::string source;
  std::string secret;
  int64_t now = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string signature_header;
};

// The JSON is read through ReadYAML, since JSON is valid YAML. An unreadable or unparsable fixture
// yields an empty list, which GenuineDeliveriesPerScheme turns into a failure. Unknown keys are
// ignored.
std::vector<Delivery> LoadDeliveries() {
  std::ifstream in(std::string(KESTRUM_SOURCE_DIR) +
                   "/tests/fixtures/signatures/deliveries.json");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = ReadYAML(text.str());
  std::vector<Delivery> out;
  if (!doc.ok()) return out;
  for (const YAMLValue& item : doc->items) {
    Delivery d;
    for (const YAMLEntry& e : item.entries) {
      if (e.key == "scheme") d.scheme = e.value.text;
      if (e.key == "source") d.source = e.value.text;
      if (e.key == "secret") d.secret = e.value.text;
      if (e.key == "now") d.now = e.value.integer;
      if (e.key == "body") d.body = e.value.text;
      if (e.key == "signature_header") d.signature_header = e.value.text;
      if (e.key == "headers") {
        for (const YAMLEntry& h : e.value.entries) {
          d.headers.emplace_back(h.key, h.value.text);
        }
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// A request as the server builds it: canonical header names.
request::Request MakeRequest(
    const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::string_view drop = "") {
  request::Request r;
  r.ID = "rid";
  r.Body = body;
  request::MultiMap map;
  for (const auto& [name, value] : headers) {
    // `drop` is compared after canonicalization, so any spelling of the signature header's name
    // removes it. Repeated names keep their values in order.
    if (http::CanonicalHeaderKey(name) == http::CanonicalHeaderKey(drop)) {
      continue;
    }
    map[http::CanonicalHeaderKey(name)].push_back(value);
  }
  r.ParseHeaders(map);
  r.ParseQuery({});
  return r;
}

MatchRule SignatureRule(std::string scheme, std::string secret,
                        std::vector<std::string> secrets = {}) {
  MatchRule m;
  m.Type = "signature";
  m.Scheme = std::move(scheme);
  m.Secret = std::move(secret);
  m.Secrets = std::move(secrets);
  return m;
}

// A key of the same form that is not the right one: one character swapped
// for another of the same alphabet.
std::string WrongKey(std::string secret) {
  // The middle character becomes 'A', or 'B' if it already was 'A': "abcd" turns into "abAd". The
  // secret must not be empty.
  char& c = secret[secret.size() / 2];
  c = c == 'A' ? 'B' : 'A';
  return secret;
}

// The lowercase hex HMAC of "body" under `key`, for rules whose list logic
// is under test rather than the MAC itself.
std::string MacHex(Digest digest, std::string_view key) {
  auto mac = Hmac::New(digest, key);
  EXPECT_TRUE(mac.ok());
  EXPECT_TRUE(mac->Update("body").ok());
  auto sum = mac->Final();
  // Gives "" when the MAC fails, after the EXPECTs above have already reported it.
  return sum.ok() ? base::HexEncode(*sum) : "";
}

// The verdict on `request` under `rule`, prepared as a load prepares it.
SignatureVerdict Verdict(MatchRule rule, const request::Request& request,
                         Clock::time_point now) {
  // `rule` is taken by value, so the caller's rule stays unprepared and can be reused for the next
  // trial.
  base::Error err = PrepareMatchRule(rule);
  EXPECT_TRUE(err.ok()) << err.message();
  if (rule.Verifier == nullptr) return {false, "not prepared"};
  auto verdict = rule.Verifier->Verify(request, now);
  EXPECT_TRUE(verdict.ok()) << verdict.error().message();
  return verdict.ok() ? *verdict : SignatureVerdict{};
}

// The schemes whose preset checks the clock, with their tolerance; the
// others sign no time.
int64_t ToleranceOf(std::string_view scheme) {
  // Must list every preset that checks the clock. A scheme missing here has its clock trials
  // skipped.
  if (scheme == "twitch") return 600;
  for (std::string_view s : {"slack", "stripe", "standard-webhooks",
                             "standard-webhooks-ed25519", "discord", "zoom"}) {
    if (s == scheme) return 300;
  }
  return 0;
}

TEST(SenderSignatureTest, FixturesCoverEveryScheme) {
  std::vector<Delivery> deliveries = LoadDeliveries();
  // Every name SignatureSchemeNames returns needs at least one fixture delivery, so adding a
  // scheme without a fixture fails here.
  for (std::string_view scheme : SignatureSchemeNames()) {
    bool found = false;
    for (const Delivery& d : deliveries) found = found || d.scheme == scheme;
    EXPECT_TRUE(found) << "no signed delivery for scheme " << scheme;
  }
}

// Every fixture through the same trials: the genuine delivery, a changed
// body, a time outside the tolerance either way and at its edge, a wrong
// key, the right key second in a list, and the signature header gone.
TEST(SenderSignatureTest, GenuineDeliveriesPerScheme) {
  std::vector<Delivery> deliveries = LoadDeliveries();
  ASSERT_FALSE(deliveries.empty());
  for (const Delivery& d : deliveries) {
    SCOPED_TRACE(d.scheme + " (" + d.source + ")");
    const request::Request good = MakeRequest(d.body, d.headers);
    const Clock::time_point now = At(d.now);

    SignatureVerdict v = Verdict(SignatureRule(d.scheme, d.secret), good, now);
    EXPECT_TRUE(v.verified) << v.why;

    // Appending one space must break the signature, and the reason must say that no signature
    // matches. gitlab-token is left out of this trial.
    if (d.scheme != "gitlab-token") {
      v = Verdict(SignatureRule(d.scheme, d.secret),
                  MakeRequest(d.body + " ", d.headers), now);
      EXPECT_FALSE(v.verified) << "tampered body";
      EXPECT_NE(v.why.find("matches"), std::string::npos) << v.why;
    }

    if (const int64_t tolerance = ToleranceOf(d.scheme); tolerance > 0) {
      // One second past the tolerance fails as too old, and one second before it fails as too far
      // ahead. Exactly at the tolerance passes, so the bound is inclusive: for Stripe, now+300
      // passes and now+301 fails.
      v = Verdict(SignatureRule(d.scheme, d.secret), good,
                  At(d.now + tolerance + 1));
      EXPECT_FALSE(v.verified) << "expired";
      EXPECT_NE(v.why.find("seconds old"), std::string::npos) << v.why;
      v = Verdict(SignatureRule(d.scheme, d.secret), good,
                  At(d.now - tolerance - 1));
      EXPECT_FALSE(v.verified) << "future";
      EXPECT_NE(v.why.find("seconds ahead"), std::string::npos) << v.why;
      v = Verdict(SignatureRule(d.scheme, d.secret), good,
                  At(d.now + tolerance));
      EXPECT_TRUE(v.verified) << "at the edge: " << v.why;
      // Tolerance 0 turns the clock check off.
      MatchRule unchecked = SignatureRule(d.scheme, d.secret);
      unchecked.Tolerance = 0;
      // Tolerance is set after SignatureRule and before preparing, and a clock 100 tolerances off
      // still verifies.
      v = Verdict(unchecked, good, At(d.now + 100 * tolerance));
      EXPECT_TRUE(v.verified) << "no clock check: " << v.why;
    }

    v = Verdict(SignatureRule(d.scheme, WrongKey(d.secret)), good, now);
    EXPECT_FALSE(v.verified) << "wrong key";

    // With Secret empty, the right key second in Secrets still verifies, so each list entry is
    // tried. The next trial shows that Secret and Secrets are tried together.
    v = Verdict(SignatureRule(d.scheme, "", {WrongKey(d.secret), d.secret}),
                good, now);
    EXPECT_TRUE(v.verified) << "rotated key: " << v.why;
    v = Verdict(SignatureRule(d.scheme, WrongKey(d.secret), {d.secret}), good,
                now);
    EXPECT_TRUE(v.verified) << "secret beside secrets: " << v.why;

    v = Verdict(SignatureRule(d.scheme, d.secret),
                MakeRequest(d.body, d.headers, d.signature_header), now);
    EXPECT_FALSE(v.verified) << "missing header";
    // The reason names the header in canonical form, whatever case the fixture uses.
    EXPECT_NE(v.why.find("missing header " +
                         http::CanonicalHeaderKey(d.signature_header)),
              std::string::npos)
        << v.why;
  }
}

// A preset is made of the generic fields: Stripe's, written out in full,
// verifies the same delivery; upper-case hex is the same signature.
TEST(SenderSignatureTest, GenericFieldsAndHexCase) {
  std::vector<Delivery> deliveries = LoadDeliveries();
  for (const Delivery& d : deliveries) {
    if (d.scheme != "stripe") continue;
    MatchRule m;
    m.Type = "signature";
    m.Secret = d.secret;
    m.Algorithm = "sha256";
    m.Key = "raw";
    m.Signed = "{t}.{body}";
    // These fields spell out the Stripe preset: the signed text is the timestamp, a dot and the
    // body; items are split at commas, the signature comes from the "v1=" item, and the timestamp
    // from the "t=" item.
    m.Signature.Name = "stripe-signature";
    m.Signature.Separator = ",";
    m.Signature.Prefix = "v1=";
    m.Signature.TimestampPrefix = "t=";
    m.Tolerance = 300;
    const request::Request good = MakeRequest(d.body, d.headers);
    EXPECT_TRUE(Verdict(m, good, At(d.now)).verified);
    EXPECT_FALSE(Verdict(m, good, At(d.now + 301)).verified);

    auto upper = d.headers;
    // Assumes the Stripe fixture's first header is its signature header, and that its value begins
    // with the timestamp item.
    for (char& c : upper[0].second) c = static_cast<char>(std::toupper(c));
    // "T=" and "V1=" no longer match the item prefixes; restore them.
    std::string& value = upper[0].second;
    value.replace(0, 2, "t=");
    // Each search restarts at the replaced spot, which now reads "v1=", so the loop moves on to
    // the next upper-case item and stops when none is left.
    for (size_t at = value.find("V1="); at != std::string::npos;
         at = value.find("V1=", at)) {
      value.replace(at, 3, "v1=");
    }
    // Verifying the upper-cased hex shows that hex signatures are compared without regard to case.
    EXPECT_TRUE(Verdict(m, MakeRequest(d.body, upper), At(d.now)).verified);
  }
}

TEST(SenderSignatureTest, SignedTemplate) {
  using K = SignedPart::Kind;
  struct Case {
    std::string text;
    std::vector<SignedPart> want;
  } cases[] = {
      {"{body}", {{K::kBody, ""}}},
      {"v0:{t}:{body}",
       {{K::kText, "v0:"}, {K::kTimestamp, ""}, {K::kText, ":"},
        {K::kBody, ""}}},
      {"{header:webhook-id}.{query:x}",
       {{K::kHeader, "Webhook-Id"}, {K::kText, "."}, {K::kQuery, "x"}}},
      {"{{literal}}{t}", {{K::kText, "{literal}"}, {K::kTimestamp, ""}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto parts = ParseSignedTemplate(c.text);
    ASSERT_TRUE(parts.ok()) << c.text << ": " << parts.error().message();
    ASSERT_EQ(parts->size(), c.want.size()) << c.text;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*parts)[i].kind, c.want[i].kind) << c.text << " part " << i;
      EXPECT_EQ((*parts)[i].text, c.want[i].text) << c.text << " part " << i;
    }
  }
  // Each of these fails for a different reason: unknown kind, empty name, missing name, unclosed
  // brace, lone "}", and kinds compared with case kept.
  for (std::string_view bad : {"{bodies}", "{header:}", "{header}", "{t",
                               "a}b", "{query:a", "{cookie:x}", "{T}"}) {
    EXPECT_FALSE(ParseSignedTemplate(bad).ok()) << bad;
  }
}

TEST(SenderSignatureTest, SignatureValue) {
  struct Case {
    std::string value;
    SignatureValueFormat format;
    std::vector<std::string_view> signatures;
    std::string_view timestamp;  // empty: none
  } cases[] = {
      {"t=12,v1=aa,v0=bb,v1=cc", {",", "v1=", "t="}, {"aa", "cc"}, "12"},
      {"v1,AAA= v1a,BBB= v1,CCC=", {" ", "v1,", ""}, {"AAA=", "CCC="}, ""},
      {"sha256=abc", {"", "sha256=", ""}, {"abc"}, ""},
      {"abc", {"", "sha256=", ""}, {}, ""},
      {"abc", {"", "", ""}, {"abc"}, ""},
      {"t=1,t=2,v1=x", {",", "v1=", "t="}, {"x"}, "1"},
      {"", {",", "v1=", "t="}, {}, ""},
      {",,", {",", "", ""}, {"", "", ""}, ""},
  };
  for (const Case& c : cases) {
    SignatureValue v = ParseSignatureValue(c.value, c.format);
    EXPECT_EQ(v.signatures, c.signatures) << c.value;
    EXPECT_EQ(v.has_timestamp, !c.timestamp.empty()) << c.value;
    EXPECT_EQ(v.timestamp, c.timestamp) << c.value;
  }
}

TEST(SenderSignatureTest, SigningTime) {
  struct Case {
    std::string text;
    bool rfc3339;
    int64_t want;  // -1: an error
  } cases[] = {
      {"1765828800", false, 1765828800},
      {"0", false, 0},
      {"", false, -1},
      {"-5", false, -1},
      {"12a", false, -1},
      {"1765828800.5", false, -1},
      {"2025-12-15T20:00:00Z", true, 1765828800},
      {"2025-12-15T20:00:00.123456789Z", true, 1765828800},
      {"2025-12-15T21:30:00+01:30", true, 1765828800},
      {"2025-12-15T18:00:00-02:00", true, 1765828800},
      {"1970-01-01T00:00:00Z", true, 0},
      {"2024-02-29T00:00:00Z", true, 1709164800},
      {"2025-12-15T20:00:00", true, -1},
      {"2025-13-15T20:00:00Z", true, -1},
      {"2025-12-15T20:00:00.Z", true, -1},
      {"2025-12-15T20:00:00Zjunk", true, -1},
  };
  for (const Case& c : cases) {
    auto got = ParseSigningTime(c.text, c.rfc3339);
    if (c.want < 0) {
      EXPECT_FALSE(got.ok()) << c.text;
    } else {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// Faults in a signature rule stop the load and name the hook; a reload
// then keeps the hooks it had.
TEST(SenderSignatureTest, LoadErrorsNameTheHook) {
  struct Case {
    std::string match;  // the match record's body
    std::string want;   // in the message
  } cases[] = {
      {"scheme: nosuch, secret: x", "unknown scheme \"nosuch\""},
      {"scheme: standard-webhooks, secret: \"whsec_@@@\"",
       "secret 1 is not a valid base64 key"},
      {"scheme: discord, secret: abcd", "not an Ed25519 public key"},
      {"secret: x, signature: {name: X-Sig}, signed: \"{body}{cookie:a}\"",
       "unknown part \"cookie:a\""},
      {"scheme: github", "needs a secret"},
      {"scheme: github, secret-file: /nonexistent/kestrum/secret",
       "cannot read secret-file"},
      {"scheme: github, secrets: [a, \"\"]", "secrets[1] is empty"},
      {"scheme: github, secret: x, tolerance: 60",
       "a tolerance needs a timestamp"},
      {"scheme: stripe, secret: x, algorithm: md5", "unknown algorithm"},
      {"scheme: stripe, secret: x, signature: {encoding: base32}",
       "unknown signature encoding"},
      {"scheme: slack, secret: x, timestamp: {format: iso}",
       "unknown timestamp format"},
  };
  for (const Case& c : cases) {
    // The faulty rule is nested under or/not in the second of two hooks, so the message must name
    // "sig-hook" and not only the nearest rule. Each case fails at a different check of the
    // signature rule.
    const std::string text =
        "- id: first\n- id: sig-hook\n  trigger-rule:\n    or:\n    - match: {"
        "type: value, value: a, parameter: {source: header, name: A}}\n"
        "    - not:\n        match: {type: signature, " +
        c.match + "}\n";
    std::vector<Hook> hooks;
    base::Error err = ParseHooks(text, hooks);
    ASSERT_FALSE(err.ok()) << c.match;
    EXPECT_NE(err.message().find("hook \"sig-hook\""), std::string::npos)
        << err.message();
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    // The secret never shows in the message.
    EXPECT_EQ(err.message().find("whsec_@@@"), std::string::npos);
  }
}

// A secret-file is read at each load, its final line end dropped.
TEST(SenderSignatureTest, SecretFileIsReadAtEachLoad) {
  char path[] = "/tmp/kestrum-secret-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Rewrites the file made by mkstemp through its path. The truncation makes a shorter secret
  // replace a longer one completely.
  auto write_secret = [&](std::string_view text) {
    std::ofstream(path, std::ios::trunc) << text;
  };
  const std::string hooks_text =
      std::string("- id: h\n  trigger-rule:\n    match:\n      type: "
                  "payload-hmac-sha256\n      secret-file: ") +
      path + "\n      parameter: {source: header, name: X-Sig}\n";
  const std::string sig_one = "sha256=" + MacHex(Digest::kSHA256, "one");
  const std::string sig_two = "sha256=" + MacHex(Digest::kSHA256, "two");
  // Parses the hooks afresh on every call, so each call reads the secret file as it is then. It
  // reports whether the rule holds for a body "body" with the given signature.
  auto holds = [&](const std::string& signature) {
    std::vector<Hook> hooks;
    base::Error err = ParseHooks(hooks_text, hooks);
    EXPECT_TRUE(err.ok()) << err.message();
    if (!err.ok()) return false;
    request::Request r = MakeRequest("body", {{"X-Sig", signature}});
    return Evaluate(*hooks[0].TriggerRule, r).first;
  };
  write_secret("one\n");
  const bool with_one = holds(sig_one);
  write_secret("two");
  const bool old_after_rotation = holds(sig_one);
  const bool new_after_rotation = holds(sig_two);
  // Only one line end is dropped, so the key becomes "two\n" and the MAC under "two" no longer
  // matches.
  write_secret("two\n\n");
  const bool one_line_end_only = holds(sig_two);
  // The file is removed before the EXPECTs run, so it goes away whatever they report.
  close(fd);
  unlink(path);
  EXPECT_TRUE(with_one);
  EXPECT_FALSE(old_after_rotation);
  EXPECT_TRUE(new_after_rotation);
  EXPECT_FALSE(one_line_end_only);
}

// Payload HMAC rules with a list: any secret may match; a secret alone
// behaves as it always did, empty included.
TEST(SenderSignatureTest, PayloadHmacSecretLists) {
  struct ListCase {
    std::string type;
    Digest digest;
    std::string prefix;
  } types[] = {{"payload-hmac-sha1", Digest::kSHA1, "sha1="},
               {"payload-hmac-sha256", Digest::kSHA256, "sha256="},
               {"payload-hmac-sha512", Digest::kSHA512, "sha512="}};
  for (const ListCase& t : types) {
    const std::string sig_two = t.prefix + MacHex(t.digest, "two");
    struct Trial {
      std::string secret;
      std::vector<std::string> secrets;
      bool want;
    } trials[] = {
        {"", {"one", "two"}, true},
        {"two", {"one"}, true},
        {"one", {"three"}, false},
        {"two", {}, true},
        {"one", {}, false},
    };
    for (const Trial& trial : trials) {
      MatchRule m;
      m.Type = t.type;
      m.Secret = trial.secret;
      m.Secrets = trial.secrets;
      m.Parameter.Source = "header";
      m.Parameter.Name = "X-Sig";
      ASSERT_TRUE(PrepareMatchRule(m).ok());
      request::Request r = MakeRequest("body", {{"X-Sig", sig_two}});
      auto [holds, err] = Evaluate(m, r);
      EXPECT_EQ(holds, trial.want) << t.type << " " << trial.secret;
      // A refusal is the signature error it always was.
      EXPECT_EQ(base::IsSignatureError(err), !trial.want) << t.type;
    }
  }
}

// A refused delivery is logged with its reason, never with the secret or
// the whole signature, and the rule is simply not satisfied.
TEST(SenderSignatureTest, RefusalIsLoggedWithoutSecrets) {
  std::vector<Delivery> deliveries = LoadDeliveries();
  for (const Delivery& d : deliveries) {
    if (d.scheme != "stripe") continue;
    MatchRule m = SignatureRule("stripe", WrongKey(d.secret));
    ASSERT_TRUE(PrepareMatchRule(m).ok());
    base::LogCapture log;
    // A wrong key is a plain "not satisfied", not an evaluation error. The refusal is logged under
    // the request ID "rid" that MakeRequest sets.
    auto [holds, err] = Evaluate(m, MakeRequest(d.body, d.headers));
    EXPECT_FALSE(holds);
    EXPECT_TRUE(err.ok()) << err.message();
    const std::string text = log.Text();
    EXPECT_NE(text.find("[rid] signature not verified: no signature in "
                        "header Stripe-Signature matches"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(WrongKey(d.secret)), std::string::npos) << text;
    const std::string value = d.headers[0].second;
    // v1 is everything after the first "v1=" in the header value. Neither it nor its first 16
    // characters may show in the log.
    const std::string v1 = value.substr(value.find("v1=") + 3);
    EXPECT_EQ(text.find(v1), std::string::npos) << text;
    EXPECT_EQ(text.find(v1.substr(0, 16)), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kestrum::hook
