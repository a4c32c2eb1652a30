// Tests of trigger-rule evaluation: node kinds, error travel, match types.
#include "hook/rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/log_capture.h"
#include "base/stdout_capture.h"
#include "hook/sender_signature.h"
#include "hook/signature.h"
#include "request/json.h"

namespace kestrum::hook {
namespace {

using request::DynamicValue;
using request::ValueMap;

// RFC 4231 test case 2, and RFC 2202's for SHA-1.
constexpr char kSecret[] = "Jefe";
constexpr char kBody[] = "what do ya want for nothing?";
constexpr char kSHA1[] = "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79";
constexpr char kSHA256[] =
    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
constexpr char kSHA512[] =
    "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
    "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737";

request::Request MakeRequest() {
  request::Request r;
  r.Body = kBody;
  r.Headers = ValueMap::MakeSet();
  auto set = [&](const char* name, std::string value) {
    // The "value from header" case looks up "x-event" and expects this "X-Event" entry, so header
    // lookup in this map must ignore case.
    r.Headers.Insert(name, DynamicValue::String(std::move(value)));
  };
  set("X-Hub-Signature", std::string("sha1=") + kSHA1);
  set("X-Hub-Signature-256", std::string("sha256=") + kSHA256);
  set("X-Hub-Signature-512", std::string("sha512=") + kSHA512);
  set("X-Bad-Signature", "sha256=0000");
  set("X-Event", "push");
  r.Query = ValueMap::MakeSet();
  r.Query.Insert("token", DynamicValue::String("abc"));
  // If decoding fails, Payload keeps its default and the payload-sourced cases fail on their
  // expectations rather than crash.
  auto payload = request::DecodeJSONObject(R"({"ref": "rel-12"})");
  if (payload.ok()) r.Payload = std::move(*payload);
  r.RawRequest = std::make_shared<const request::RawRequestData>(
      request::RawRequestData{"POST", "127.0.0.1:5555"});
  return r;
}

// For the "string" source, Name is the parameter text itself, so such leaves read nothing from the
// request.
Argument Arg(std::string source, std::string name) {
  Argument a;
  a.Source = std::move(source);
  a.Name = std::move(name);
  return a;
}

// Only Match is set, so Evaluate(Rules) skips And, Or and Not and goes straight to the leaf.
Rules Leaf(MatchRule m) {
  Rules r;
  r.Match = std::move(m);
  return r;
}
// A "value" match of the parameter text against `value`.
Rules Value(Argument parameter, std::string value) {
  MatchRule m;
  m.Type = "value";
  m.Parameter = std::move(parameter);
  m.Value = std::move(value);
  return Leaf(std::move(m));
}
// Both compare the literal "x" with a value, so True gives (true, none) and False gives (false,
// none) whatever the request holds.
Rules True() { return Value(Arg("string", "x"), "x"); }
Rules False() { return Value(Arg("string", "x"), "y"); }
// A match whose header parameter does not exist.
Rules Missing() { return Value(Arg("header", "X-Missing"), "x"); }
// A match that fails with a generic error whenever it is evaluated.
Rules BadRegex() {
  MatchRule m;
  m.Type = "regex";
  m.Parameter = Arg("string", "x");
  // An unbalanced parenthesis makes RE2 refuse to compile. The parameter read succeeds first, so
  // the result is a generic error that neither EvaluateOr's parameter rule nor its signature rule
  // drops.
  m.Regex = "(";
  return Leaf(std::move(m));
}
// The header named by `header` carries the signature, and the request body is what it must sign.
// The secret defaults to the one the hub headers were made with.
Rules Hmac(std::string type, std::string header, std::string secret = kSecret) {
  MatchRule m;
  m.Type = std::move(type);
  m.Parameter = Arg("header", std::move(header));
  m.Secret = std::move(secret);
  return Leaf(std::move(m));
}
// The header holds "sha256=0000", which fails verification with a SignatureError rather than a
// parameter error.
Rules BadSignature() { return Hmac("payload-hmac-sha256", "X-Bad-Signature"); }
Rules And(std::vector<Rules> nodes) {
  Rules r;
  r.And = std::move(nodes);
  return r;
}
Rules Or(std::vector<Rules> nodes) {
  Rules r;
  r.Or = std::move(nodes);
  return r;
}
Rules Not(Rules node) {
  Rules r;
  // Not is held through a shared pointer to a const node, so the wrapped tree is moved in once and
  // then only read.
  r.Not = std::make_shared<const Rules>(std::move(node));
  return r;
}

// These are the error classes EvaluateOr treats differently. It always drops kParameterNode, drops
// kSignature only when AllowSignatureErrors is set, and never drops kOther.
enum class Want { kNone, kParameterNode, kSignature, kOther };

// The parameter-node check comes before the signature check. An ok error is kNone whatever else it
// carries.
Want KindOf(const base::Error& err) {
  if (err.ok()) return Want::kNone;
  if (base::IsParameterNodeError(err)) return Want::kParameterNode;
  if (base::IsSignatureError(err)) return Want::kSignature;
  return Want::kOther;
}

TEST(EvaluateTest, TreesAndErrorTravel) {
  struct {
    const char* name;
    Rules rules;
    bool allow_signature_errors;
    bool want;
    Want want_error;
  } cases[] = {
      {"empty node", Rules{}, false, false, Want::kNone},
      {"and wins over or", [] {
         // The node has And, Or and Match all set. Evaluate checks And first, so the result is
         // true although Or and Match alone would each be false.
         Rules r = And({True()});
         r.Or = std::vector<Rules>{False()};
         r.Match = False().Match;
         return r;
       }(), false, true, Want::kNone},
      {"or wins over not", [] {
         // Or is checked before Not. Or over False does not hold, whereas Not over False would.
         Rules r = Or({False()});
         r.Not = std::make_shared<const Rules>(False());
         return r;
       }(), false, false, Want::kNone},
      {"not wins over match", [] {
         // Not is checked before Match. Not over True is false, whereas the True match alone would
         // hold.
         Rules r = Not(True());
         r.Match = True().Match;
         return r;
       }(), false, false, Want::kNone},
      {"empty and", And({}), false, true, Want::kNone},
      {"empty or", Or({}), false, false, Want::kNone},
      {"and of trues", And({True(), True()}), false, true, Want::kNone},
      // A later node that would fail is never reached.
      {"and stops at false", And({False(), BadRegex()}), false, false,
       Want::kNone},
      {"and stops at error", And({BadRegex(), Missing()}), false, false,
       Want::kOther},
      {"and over missing parameter", And({True(), Missing()}), false, false,
       Want::kParameterNode},
      {"or stops at true", Or({True(), BadRegex()}), false, true, Want::kNone},
      {"or drops missing parameter", Or({Missing(), True()}), false, true,
       Want::kNone},
      {"or of missing only", Or({Missing(), Missing()}), false, false,
       Want::kNone},
      {"or keeps other errors", Or({BadRegex(), True()}), false, false,
       Want::kOther},
      {"or soft signature", Or({BadSignature(), True()}), true, true,
       Want::kNone},
      {"or hard signature", Or({BadSignature(), True()}), false, false,
       Want::kSignature},
      {"or soft signature, nothing holds", Or({BadSignature(), False()}), true,
       false, Want::kNone},
      {"lone signature at root", BadSignature(), true, false, Want::kSignature},
      {"signature under and", And({BadSignature()}), true, false,
       Want::kSignature},
      {"signature under not", Not(BadSignature()), true, true,
       Want::kSignature},
      {"not over missing", Not(Missing()), false, true, Want::kParameterNode},
      {"or over not over missing", Or({Not(Missing())}), false, true,
       Want::kNone},
      {"not over true", Not(True()), false, false, Want::kNone},
      {"not over false", Not(False()), false, true, Want::kNone},
      {"not over empty node", Not(Rules{}), false, true, Want::kNone},
      {"not over not", Not(Not(True())), false, true, Want::kNone},
      {"nested", And({Or({Missing(), Not(False())}),
                      Hmac("payload-hmac-sha256", "X-Hub-Signature-256")}),
       false, true, Want::kNone},
  };
  // The same request is evaluated twice, without and with a trace, to show the trace never alters
  // the truth value or the error class.
  for (const auto& c : cases) {
    request::Request r = MakeRequest();
    // Only EvaluateOr reads this flag, so it changes nothing for trees without an or-node.
    r.AllowSignatureErrors = c.allow_signature_errors;
    auto [holds, err] = Evaluate(c.rules, r);
    EXPECT_EQ(holds, c.want) << c.name;
    EXPECT_EQ(KindOf(err), c.want_error) << c.name << ": " << err.message();
    // Tracing changes nothing about the outcome.
    RuleTrace trace;
    auto [traced_holds, traced_err] = Evaluate(c.rules, r, &trace);
    EXPECT_EQ(traced_holds, c.want) << c.name;
    EXPECT_EQ(KindOf(traced_err), c.want_error) << c.name;
  }
}

TEST(EvaluateTest, DeepTree) {
  // As deep as a loaded tree may be.
  Rules node = True();
  // An even i wraps in Not and an odd i in And, giving 500 Nots over True. An even number of
  // negations leaves the root true. The recursion goes about 1000 nodes deep.
  for (int i = 0; i < 1000; ++i) node = (i % 2 == 0) ? Not(node) : And({node});
  auto [holds, err] = Evaluate(node, MakeRequest());
  EXPECT_TRUE(holds);
  EXPECT_TRUE(err.ok());
}

// This leaves Value, Regex, Secret and the other type-specific fields at their defaults for each
// case to fill in.
MatchRule Match(std::string type, Argument parameter) {
  MatchRule m;
  m.Type = std::move(type);
  m.Parameter = std::move(parameter);
  return m;
}

TEST(EvaluateMatchTest, Types) {
  // This copies the rule and lets a setter lambda fill one field, so a case can be built inside
  // the braced case list.
  auto with = [](MatchRule m, auto set) {
    set(m);
    return m;
  };
  // With a "string" source the parameter text is the first argument itself, so these leaves test
  // the comparison alone.
  auto value = [&](std::string text, std::string want) {
    return with(Match("value", Arg("string", std::move(text))),
                [&](MatchRule& m) { m.Value = want; });
  };
  auto regex = [&](std::string text, std::string pattern) {
    return with(Match("regex", Arg("string", std::move(text))),
                [&](MatchRule& m) { m.Regex = pattern; });
  };
  auto hmac = [&](std::string type, std::string header, std::string secret) {
    return with(Match(std::move(type), Arg("header", std::move(header))),
                [&](MatchRule& m) { m.Secret = secret; });
  };
  // The parameter names a header that does not exist. These cases only pass because ip-whitelist
  // never reads its parameter.
  auto ip = [&](std::string range) {
    return with(Match("ip-whitelist", Arg("header", "X-Missing")),
                [&](MatchRule& m) { m.IPRange = range; });
  };
  struct {
    const char* name;
    MatchRule rule;
    bool want;
    Want want_error;
    std::string want_message;  // checked when not empty
  } cases[] = {
      {"value equal", value("abc", "abc"), true, Want::kNone, ""},
      {"value longer", value("abcd", "abc"), false, Want::kNone, ""},
      {"value case", value("ABC", "abc"), false, Want::kNone, ""},
      {"value empty", value("", ""), true, Want::kNone, ""},
      {"value from header", with(Match("value", Arg("header", "x-event")),
                                 [](MatchRule& m) { m.Value = "push"; }),
       true, Want::kNone, ""},
      {"value from payload", with(Match("value", Arg("payload", "ref")),
                                  [](MatchRule& m) { m.Value = "rel-12"; }),
       true, Want::kNone, ""},
      {"value missing", with(Match("value", Arg("payload", "nope")),
                             [](MatchRule& m) { m.Value = ""; }),
       false, Want::kParameterNode, "parameter node not found: nope"},
      {"regex anchored", regex("rel-12", "^rel-[0-9]+$"), true, Want::kNone, ""},
      {"regex anchored miss", regex("xrel-12", "^rel-[0-9]+$"), false,
       Want::kNone, ""},
      {"regex anywhere", regex("xaby", "ab"), true, Want::kNone, ""},
      {"regex no match", regex("xby", "ab"), false, Want::kNone, ""},
      {"regex bad", regex("x", "("), false, Want::kOther, ""},
      {"regex bad, missing parameter",
       with(Match("regex", Arg("header", "X-Missing")),
            [](MatchRule& m) { m.Regex = "("; }),
       false, Want::kParameterNode, ""},
      {"sha1", hmac("payload-hmac-sha1", "X-Hub-Signature", kSecret), true,
       Want::kNone, ""},
      {"sha256", hmac("payload-hmac-sha256", "X-Hub-Signature-256", kSecret),
       true, Want::kNone, ""},
      {"sha512", hmac("payload-hmac-sha512", "X-Hub-Signature-512", kSecret),
       true, Want::kNone, ""},
      {"sha256 wrong", hmac("payload-hmac-sha256", "X-Bad-Signature", kSecret),
       false, Want::kSignature, "invalid payload signatures [0000]"},
      {"sha256 given sha1",
       hmac("payload-hmac-sha256", "X-Hub-Signature", kSecret), false,
       Want::kSignature, ""},
      {"sha256 wrong secret",
       hmac("payload-hmac-sha256", "X-Hub-Signature-256", "other"), false,
       Want::kSignature, ""},
      {"sha256 empty secret",
       hmac("payload-hmac-sha256", "X-Hub-Signature-256", ""), false,
       Want::kOther, "signature validation secret can not be empty"},
      {"sha1 missing header", hmac("payload-hmac-sha1", "X-Missing", kSecret),
       false, Want::kParameterNode, ""},
      {"hash sha1", hmac("payload-hash-sha1", "X-Hub-Signature", kSecret), true,
       Want::kNone, ""},
      {"hash sha256",
       hmac("payload-hash-sha256", "X-Hub-Signature-256", kSecret), true,
       Want::kNone, ""},
      {"hash sha512",
       hmac("payload-hash-sha512", "X-Hub-Signature-512", kSecret), true,
       Want::kNone, ""},
      {"hash sha256 wrong",
       hmac("payload-hash-sha256", "X-Bad-Signature", kSecret), false,
       Want::kSignature, ""},
      // The payload types compare against the body, not the parameter.
      {"hmac over parameter text", with(Match("payload-hmac-sha1",
                                              Arg("string", kSHA1)),
                                        [](MatchRule& m) { m.Secret = kSecret; }),
       true, Want::kNone, ""},
      // Types are compared byte for byte.
      {"unknown type", Match("Value", Arg("string", "abc")), false, Want::kNone,
       ""},
      {"unknown type, missing parameter", Match("Value", Arg("header", "X-No")),
       false, Want::kParameterNode, ""},
      {"empty type, bad source", Match("", Arg("nowhere", "x")), false,
       Want::kOther, ""},
      {"payload-hmac-SHA1", hmac("payload-hmac-SHA1", "X-Hub-Signature", kSecret),
       false, Want::kNone, ""},
      {" value", with(Match(" value", Arg("string", "a")),
                      [](MatchRule& m) { m.Value = "a"; }),
       false, Want::kNone, ""},
      // These read no parameter, so a missing one does not matter.
      {"ip in range", ip("10.0.0.0/8 127.0.0.0/8"), true, Want::kNone, ""},
      {"ip out of range", ip("10.0.0.0/8"), false, Want::kNone, ""},
      {"ip bad range", ip("10.0.0.0/99"), false, Want::kOther,
       "invalid CIDR address: 10.0.0.0/99"},
      {"scalr without headers",
       with(Match("scalr-signature", Arg("header", "X-Missing")),
            [](MatchRule& m) { m.Secret = ""; }),
       false, Want::kNone, ""},
  };
  // Each case gets its own request, so no case can see state left by another.
  for (const auto& c : cases) {
    request::Request r = MakeRequest();
    auto [holds, err] = Evaluate(c.rule, r);
    EXPECT_EQ(holds, c.want) << c.name;
    EXPECT_EQ(KindOf(err), c.want_error) << c.name << ": " << err.message();
    if (!c.want_message.empty()) {
      EXPECT_EQ(err.message(), c.want_message) << c.name;
    }
  }
}

TEST(EvaluateMatchTest, RegexErrorIsReported) {
  MatchRule m = Match("regex", Arg("string", "x"));
  m.Regex = "(";
  auto [holds, err] = Evaluate(m, MakeRequest());
  EXPECT_FALSE(holds);
  // rfind with position 0 only finds a match at the start, so comparing its result with 0 checks
  // that the message begins with the prefix.
  EXPECT_EQ(err.message().rfind("error parsing regexp: ", 0), 0u)
      << err.message();
}

TEST(EvaluateMatchTest, IPWhitelistWithoutRawRequest) {
  // The parameter is empty because ip-whitelist reads none. Only IPRange and the request matter.
  MatchRule m = Match("ip-whitelist", Argument{});
  m.IPRange = "0.0.0.0/0";
  request::Request r = MakeRequest();
  // Without a raw request there is no address to check, and the evaluator reports a generic error
  // rather than a parameter-node one.
  r.RawRequest = nullptr;
  auto [holds, err] = Evaluate(m, r);
  EXPECT_FALSE(holds);
  EXPECT_EQ(KindOf(err), Want::kOther) << err.message();

  r.RawRequest = std::make_shared<const request::RawRequestData>(
      request::RawRequestData{"POST", "[::1]:80"});
  auto [v6_holds, v6_err] = Evaluate(m, r);
  EXPECT_FALSE(v6_holds);
  EXPECT_TRUE(v6_err.ok());
}

using base::LogCapture;

// The search advances one byte past each hit, so overlapping occurrences count. Count("aaa", "aa")
// finds 0 then 1, giving 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(EvaluateMatchTest, DeprecatedHashTypesWarnAtEveryEvaluation) {
  struct {
    std::string type;
    std::string header;
    std::string warning;
  } cases[] = {
      {"payload-hash-sha1", "X-Hub-Signature",
       "warn: use of deprecated option payload-hash-sha1; use "
       "payload-hmac-sha1 instead\n"},
      {"payload-hash-sha256", "X-Hub-Signature-256",
       "warn: use of deprecated option payload-hash-sha256: use "
       "payload-hmac-sha256 instead\n"},
      {"payload-hash-sha512", "X-Hub-Signature-512",
       "warn: use of deprecated option payload-hash-sha512: use "
       "payload-hmac-sha512 instead\n"},
  };
  for (const auto& c : cases) {
    MatchRule m = Match(c.type, Arg("header", c.header));
    m.Secret = kSecret;
    // These are copies with a failing signature header and a missing header. Type and secret stay
    // the same, so only the parameter differs.
    MatchRule wrong = m;
    wrong.Parameter = Arg("header", "X-Bad-Signature");
    MatchRule missing = m;
    missing.Parameter = Arg("header", "X-Missing");
    std::string log;
    std::pair<bool, base::Error> first, second, failed, unread;
    {
      // The capture lives in this inner block so that its text is taken before it ends. The block
      // sees exactly four evaluations.
      LogCapture capture;
      first = Evaluate(m, MakeRequest());
      second = Evaluate(m, MakeRequest());
      failed = Evaluate(wrong, MakeRequest());
      // The parameter is read before the warning is written.
      unread = Evaluate(missing, MakeRequest());
      log = capture.Text();
    }
    EXPECT_TRUE(first.first && first.second.ok()) << c.type;
    EXPECT_TRUE(second.first && second.second.ok()) << c.type;
    EXPECT_TRUE(base::IsSignatureError(failed.second)) << c.type;
    EXPECT_TRUE(base::IsParameterNodeError(unread.second)) << c.type;
    // The warning is written three times, by the two successful evaluations and the failed one.
    // The missing-header evaluation writes nothing because its parameter read fails before the
    // warning.
    EXPECT_EQ(Count(log, c.warning), 3u) << c.type << ":\n" << log;
    // Three newlines in all means the log holds nothing but the three warnings, with no other line
    // from the signature checks.
    EXPECT_EQ(Count(log, "\n"), 3u) << log;
  }
  // The current names write nothing.
  LogCapture capture;
  // "payload-hmac-sha1" has an empty warning in the type table, so a successful evaluation leaves
  // the capture empty.
  MatchRule m = Match("payload-hmac-sha1", Arg("header", "X-Hub-Signature"));
  m.Secret = kSecret;
  auto result = Evaluate(m, MakeRequest());
  EXPECT_TRUE(result.first);
  EXPECT_EQ(capture.Text(), "");
}

using base::StdoutCapture;

TEST(EvaluateMatchTest, ExpressionReadsNoParameter) {
  MatchRule m = Match("expression", Arg("header", "X-Missing"));
  // MakeRequest sets the query token to "abc", so the expression holds even though the named
  // header is missing.
  m.Expression = R"(Query.token == "abc")";
  StdoutCapture capture;
  auto [holds, err] = Evaluate(m, MakeRequest());
  const std::string out = capture.Finish();
  EXPECT_TRUE(holds);
  EXPECT_TRUE(err.ok()) << err.message();
  // The expression check prints a line to stdout, which the capture collects. Only its opening
  // words are checked.
  EXPECT_EQ(out.rfind("Expression Query.token", 0), 0u) << out;
}

// A tree that does not hold names the node that decided, and never a
// value, a secret or a signature.
TEST(EvaluateTraceTest, NamesTheFailingNode) {
  // This edits the leaf inside an already built node, so a Value leaf can be turned into another
  // type.
  auto with = [](Rules r, auto set) {
    set(*r.Match);
    return r;
  };
  // The node starts as a value leaf and is switched to regex. X-Event holds "push", so "^tag$"
  // fails with no error, and only the type and header may appear in the trace.
  Rules regex = with(Value(Arg("header", "X-Event"), ""), [](MatchRule& m) {
    m.Type = "regex";
    m.Regex = "^tag$";
  });
  Rules ip = Leaf(Match("ip-whitelist", Argument{}));
  ip.Match->IPRange = "192.0.2.0/24";
  // The test request carries no scalr signature headers, so this leaf cannot hold.
  Rules scalr = Leaf(Match("scalr-signature", Argument{}));
  scalr.Match->Secret = kSecret;
  Rules expression = Leaf(Match("expression", Argument{}));
  // The token is "abc", so the expression is false. The expected text must not reach the trace.
  expression.Match->Expression = R"(Query.token == "zzz-expected")";
  Rules signature = Leaf(Match("signature", Argument{}));
  signature.Match->Scheme = "github";
  signature.Match->Secret = "s3cr3t-never-logged";
  // The signature leaf needs PrepareMatchRule to succeed before it is evaluated. The test stops
  // here if preparation fails.
  ASSERT_TRUE(PrepareMatchRule(*signature.Match).ok());
  // The header's signature was made with kSecret, not with this secret, so verification fails with
  // a signature error. The test then checks that the secret stays out of the trace.
  Rules wrong_secret = Hmac("payload-hmac-sha512", "X-Hub-Signature-512",
                            "s3cr3t-never-logged");
  struct {
    const char* name;
    Rules rules;
    bool allow_signature_errors;
    std::string want;
  } cases[] = {
      {"leaf at root", Value(Arg("payload", "ref"), "main"),
       false, "match value on payload ref"},
      {"second of and", And({True(), Value(Arg("payload", "ref"), "main")}),
       false, "and[1] match value on payload ref"},
      {"first failure of and", And({True(), regex, False()}), false,
       "and[1] match regex on header X-Event"},
      {"missing parameter", And({Missing()}), false,
       "and[0] match value on header X-Missing"},
      {"nested and", And({True(), And({True(), True(), BadSignature()})}), true,
       "and[1] and[2] match payload-hmac-sha256 on header X-Bad-Signature"},
      {"or is the failure", And({True(), Or({False(), Missing()})}), false,
       "and[1] or"},
      {"empty or", Or({}), false, "or"},
      {"soft signature inside or", Or({BadSignature(), False()}), true, "or"},
      {"not is the failure", And({Not(True())}), false, "and[0] not"},
      {"not over or that held", Not(Or({False(), True()})), false, "not"},
      // A not over a missing value holds, but its error fails the and.
      {"not over missing", And({Not(Missing())}), false,
       "and[0] not match value on header X-Missing"},
      {"not over not over missing", And({Not(Not(Missing()))}), false,
       "and[0] not"},
      {"empty node", And({True(), Rules{}}), false, "and[1] empty rule"},
      {"string source names no value", Value(Arg("string", "hunter2"), "x"),
       false, "match value on string"},
      {"unknown type", Leaf(Match("Value", Arg("query", "token"))), false,
       "match Value on query token"},
      {"sha1 secret", Hmac("payload-hmac-sha1", "X-Bad-Signature"), true,
       "match payload-hmac-sha1 on header X-Bad-Signature"},
      {"sha512 wrong secret", And({wrong_secret}), true,
       "and[0] match payload-hmac-sha512 on header X-Hub-Signature-512"},
      {"ip-whitelist", And({ip}), false, "and[0] match ip-whitelist"},
      {"scalr", And({scalr}), false, "and[0] match scalr-signature"},
      {"signature", And({True(), signature}), false, "and[1] match signature"},
  };
  for (const auto& c : cases) {
    request::Request r = MakeRequest();
    // Setting the flag lets the signature cases fail through a false result rather than stop an
    // or-node with an error. Where no or-node is present it changes nothing.
    r.AllowSignatureErrors = c.allow_signature_errors;
    RuleTrace trace;
    auto [holds, err] = Evaluate(c.rules, r, &trace);
    EXPECT_FALSE(holds) << c.name;
    const std::string path = trace.Path();
    EXPECT_EQ(path, c.want) << c.name;
    // The path must hold none of the secrets, signatures or compared values used in the cases.
    // This includes the string-source text "hunter2", which is itself a parameter's value.
    for (const char* hidden : {kSecret, "s3cr3t-never-logged", kSHA1, kSHA512,
                               "0000", "main", "hunter2", "tag"}) {
      EXPECT_EQ(path.find(hidden), std::string::npos) << c.name << ": " << path;
    }
  }
  // An expression leaf, whose evaluation prints, reads nothing else.
  StdoutCapture capture;
  RuleTrace trace;
  auto result = Evaluate(And({True(), expression}), MakeRequest(), &trace);
  capture.Finish();
  EXPECT_FALSE(result.first);
  EXPECT_EQ(trace.Path(), "and[1] match expression");
}

}  // namespace
}  // namespace kestrum::hook
