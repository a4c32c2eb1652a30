// Tests of HMAC payload signatures, the signed-request check and its dates.
#include "hook/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/strings.h"
#include "request/json.h"

namespace kestrum::hook {
namespace {

using base::ErrorKind;
using request::DynamicValue;
using request::ValueMap;

// RFC 2202 / RFC 4231 test case 2.
constexpr char kJefe[] = "Jefe";
constexpr char kJefeData[] = "what do ya want for nothing?";
constexpr char kJefeSHA1[] = "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79";
constexpr char kJefeSHA256[] =
    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
constexpr char kJefeSHA512[] =
    "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
    "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737";
// HMAC-SHA1 keyed with "Jefe" over no bytes.
constexpr char kJefeEmptySHA1[] = "09d9e59d72239e62a8155c583d52743de9b7231a";

// Each case runs New, two Updates and Final, then feeds once more. Final resets the Hmac's context
// before it checks the result, so any later Update gets "HMAC already finished" whether or not the
// MAC came out.
TEST(HmacTest, KnownVectors) {
  // One vector: digest, key bytes, data bytes and the lowercase hex MAC expected from HexEncode of
  // Final's raw bytes.
  struct {
    Digest digest;
    std::string key;
    std::string data;
    std::string want;
  } cases[] = {
      {Digest::kSHA1, kJefe, kJefeData, kJefeSHA1},
      {Digest::kSHA256, kJefe, kJefeData, kJefeSHA256},
      {Digest::kSHA512, kJefe, kJefeData, kJefeSHA512},
      {Digest::kSHA256, "It's a Secret to Everybody", "Hello, World!",
       "757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17"},
      // An empty key is a key of no bytes, not "no key".
      {Digest::kSHA1, "", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
      {Digest::kSHA256, "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {Digest::kSHA512, "", "",
       "b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec66b70ab5b1f4ac673"
       "0c6c515421b327ec1d69402e53dfb49ad7381eb067b338fd7b0cb22247225d47"},
  };
  // Each digest has its own kept keyed state per thread, so the three "Jefe" cases each key a
  // fresh state. The empty-key cases then replace those states, because their key length differs
  // from the one kept.
  for (const auto& c : cases) {
    auto mac = Hmac::New(c.digest, c.key);
    ASSERT_TRUE(mac.ok()) << mac.error().message();
    // Fed in two pieces: the result must not depend on how data arrives.
    const size_t half = c.data.size() / 2;
    // For "what do ya want for nothing?" (28 bytes) half is 14, so each Update gets 14 bytes. For
    // empty data both pieces are empty, and Update returns no error without touching the context.
    EXPECT_TRUE(mac->Update(c.data.substr(0, half)).ok());
    EXPECT_TRUE(mac->Update(c.data.substr(half)).ok());
    // When this Hmac's context is released, it is kept as a spare for the next New with the same
    // key and digest on this thread. This happens only if the kept state still has the same family
    // and fewer than four spares.
    auto sum = mac->Final();
    ASSERT_TRUE(sum.ok());
    // A match also shows the hex is lowercase: the payload checks below compare text byte for
    // byte, so case matters.
    EXPECT_EQ(base::HexEncode(*sum), c.want) << c.key << " / " << c.data;
    // A finished computation refuses more input.
    EXPECT_FALSE(mac->Update("x").ok());
  }
}

// The MAC of `data` under `key` from the crypto library's one-shot call,
// which keeps no state between calls: the reference for Hmac.
std::string ReferenceMAC(Digest digest, const std::string& key,
                         const std::string& data) {
  // Anything other than SHA-1 or SHA-256 falls to SHA-512, which covers the three Digest values.
  const EVP_MD* md = digest == Digest::kSHA1     ? EVP_sha1()
                     : digest == Digest::kSHA256 ? EVP_sha256()
                                                 : EVP_sha512();
  // EVP_MAX_MD_SIZE is enough for the largest of the three digests, SHA-512's 64 bytes.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // As in NewKeyedState, an empty key still gets a non-null pointer, so both sides are keyed with
  // zero bytes in the same way.
  static const unsigned char kNoBytes = 0;
  const void* key_bytes = key.empty() ? static_cast<const void*>(&kNoBytes)
                                      : static_cast<const void*>(key.data());
  // The return value is not checked; len takes the digest size (20, 32 or 64 bytes) and decides
  // how much is hex encoded.
  HMAC(md, key_bytes, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
       &len);
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(out), len));
}

// Hmac keeps keyed states between calls on a thread: every computation must
// still use its own key and digest, whatever came before it, and two at once
// must not share a state.
TEST(HmacTest, SuccessiveKeysAndDigestsMatchTheReference) {
  // 200 bytes is more than the 64-byte block of SHA-1 and SHA-256 and the 128-byte block of
  // SHA-512.
  const std::string long_key(200, 'k');  // longer than any block: hashed
  // One computation: the digest and key for the next New; the data is the same for every step.
  struct Step {
    Digest digest;
    std::string key;
  } steps[] = {
      {Digest::kSHA256, "secret"},
      {Digest::kSHA256, "secret"},          // the same again
      {Digest::kSHA256, "secre"},           // a prefix of the last key
      {Digest::kSHA256, "secret2"},         // the last key extended
      {Digest::kSHA256, ""},                // no bytes after some
      {Digest::kSHA256, std::string(1, '\0')},  // one zero byte after none
      {Digest::kSHA1, "secret"},            // same key, other digest
      {Digest::kSHA512, "secret"},
      {Digest::kSHA256, "secret"},          // back to the first
      {Digest::kSHA512, long_key},
      {Digest::kSHA512, long_key + "x"},    // differs past the block size
      {Digest::kSHA1, ""},
  };
  // A single payload, so a wrong result can come only from the key or digest used.
  const std::string data = "the payload";
  // Traced for SHA-256: the first "secret" keys a new state and gets a copy of it. Its Final hands
  // that copy back as a spare. The second "secret" matches in length and bytes, so it takes the
  // spare and resets it with a null key. "secre" differs in length, so the slot is cleared,
  // rekeyed and given a new family.
  for (const Step& step : steps) {
    auto mac = Hmac::New(step.digest, step.key);
    ASSERT_TRUE(mac.ok());
    ASSERT_TRUE(mac->Update(data).ok());
    auto sum = mac->Final();
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(base::HexEncode(*sum), ReferenceMAC(step.digest, step.key, data))
        << static_cast<int>(step.digest) << " key of " << step.key.size();
  }

  // Generated: keys drawn from a few that share prefixes, fed in pieces,
  // with a second computation under another key started and finished in
  // the middle of each.
  std::mt19937 rng(17);
  // "a" and "b" have equal lengths, so telling them apart depends on the byte comparison. "", "a",
  // "ab" and "abc" differ by length only.
  const std::string keys[] = {"", "a", "ab", "abc", "b", long_key};
  const Digest digests[] = {Digest::kSHA1, Digest::kSHA256, Digest::kSHA512};
  // Seeded with 17, so each run draws the same 300 cases.
  for (int i = 0; i < 300; ++i) {
    const Digest digest = digests[rng() % 3];
    const std::string& key = keys[rng() % 6];
    const Digest other_digest = digests[rng() % 3];
    const std::string& other_key = keys[rng() % 6];
    // Up to 299 random bytes, embedded zeros included, so the MAC must take the data by length.
    std::string input(rng() % 300, '\0');
    for (char& c : input) c = static_cast<char>(rng());
    auto mac = Hmac::New(digest, key);
    ASSERT_TRUE(mac.ok());
    // An empty input has no cut to draw, and taking a remainder by zero would be undefined; such a
    // case gets cut 0.
    const size_t cut = input.empty() ? 0 : rng() % input.size();
    ASSERT_TRUE(mac->Update(input.substr(0, cut)).ok());
    // Started while mac is unfinished. Under another key with the same digest, New clears and
    // rekeys that slot with a new family. mac's context is its own copy, so it still finishes
    // correctly, and it is freed instead of kept.
    auto other = Hmac::New(other_digest, other_key);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->Update("other").ok());
    // other's context is kept as a spare at this point only while its slot still has the family it
    // was made under.
    auto other_sum = other->Final();
    ASSERT_TRUE(other_sum.ok());
    EXPECT_EQ(base::HexEncode(*other_sum),
              ReferenceMAC(other_digest, other_key, "other"));
    // The rest of the input goes in after the other computation, so the MAC covers both pieces in
    // order across that interruption.
    ASSERT_TRUE(mac->Update(input.substr(cut)).ok());
    auto sum = mac->Final();
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(base::HexEncode(*sum), ReferenceMAC(digest, key, input))
        << "step " << i;
  }
}

// The embedded zero byte makes both strings three bytes long. A comparison that stopped at the
// first zero would call them equal.
TEST(ConstantTimeEqualTest, Cases) {
  struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},       {"abc", "abc", true},   {"abc", "abd", false},
      {"abc", "ab", false}, {"ab", "abc", false},   {"abc", "ABC", false},
      {"", "a", false},     {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

// Without a comma the whole value is one signature, with the prefix removed only at the front.
// With a comma, only the parts starting with the prefix are kept; a leading space or another
// prefix drops a part.
TEST(ExtractSignaturesTest, Cases) {
  struct {
    std::string source;
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"sha1=abc", "sha1=", {"abc"}},
      {"abc", "sha1=", {"abc"}},
      {"sha256=abc", "sha1=", {"sha256=abc"}},
      {"", "sha1=", {""}},
      {"sha1=", "sha1=", {""}},
      // Only the front prefix is removed.
      {"sha1=sha1=abc", "sha1=", {"sha1=abc"}},
      {"sha1=a,sha1=b", "sha1=", {"a", "b"}},
      {"sha1=a, sha1=b", "sha1=", {"a"}},
      {"sha1=a,b,sha256=c", "sha1=", {"a"}},
      {"a,b", "sha1=", {}},
      {",", "sha1=", {}},
      {"sha1=a,", "sha1=", {"a"}},
      {"sha1=,sha1=b", "sha1=", {"", "b"}},
  };
  // The output is compared as an ordered vector, so both order and empty entries count.
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractSignatures(c.source, c.prefix), c.want) << c.source;
  }
}

TEST(SignatureErrorTest, MessagesAndFields) {
  // The format appends an empty second argument, so the message ends with the given text and no
  // suffix.
  base::Error one = SignatureError("outdated");
  EXPECT_TRUE(base::IsSignatureError(one));
  EXPECT_EQ(one.message(), "invalid payload signature outdated");
  EXPECT_EQ(one.fields().key, "outdated");
  // SignatureError leaves the signatures list unset; only PayloadSignaturesError fills it.
  EXPECT_FALSE(one.fields().signatures.has_value());

  // The list prints in brackets with spaces between items, and an empty list prints as "[]".
  struct {
    std::vector<std::string> signatures;
    bool empty_payload;
    std::string want;
  } cases[] = {
      {{"a", "b"}, false, "invalid payload signatures [a b]"},
      {{"a"}, true, "invalid payload signatures [a] on empty payload"},
      {{}, false, "invalid payload signatures []"},
      {{}, true, "invalid payload signatures [] on empty payload"},
  };
  for (const auto& c : cases) {
    base::Error err = PayloadSignaturesError(c.signatures, c.empty_payload);
    EXPECT_TRUE(base::IsSignatureError(err)) << c.want;
    EXPECT_EQ(err.message(), c.want);
    ASSERT_TRUE(err.fields().signatures.has_value()) << c.want;
    EXPECT_EQ(*err.fields().signatures, c.signatures) << c.want;
    EXPECT_EQ(err.fields().empty_payload, c.empty_payload) << c.want;
  }
}

// Chooses which of the three payload checks RunCheck calls.
enum class Check { k1, k256, k512 };

std::pair<std::string, base::Error> RunCheck(Check check, std::string_view payload,
                                        std::string_view secret,
                                        std::string_view signature) {
  switch (check) {
    case Check::k1:
      return CheckPayloadSignature(payload, secret, signature);
    case Check::k256:
      return CheckPayloadSignature256(payload, secret, signature);
    case Check::k512:
      return CheckPayloadSignature512(payload, secret, signature);
  }
  // Reached only for a value outside the enum; gives an empty MAC and a default error.
  return {};
}

TEST(CheckPayloadSignatureTest, Cases) {
  // The expected MAC is lowercase and the comparison is byte for byte, so the upper-case form of a
  // right MAC fails.
  const std::string upper_sha1 = base::ToUpperASCII(kJefeSHA1);
  struct {
    Check check;
    std::string payload;
    std::string secret;
    std::string signature;
    std::string want_error;  // empty: holds
    std::string want_mac;    // the expected MAC returned
  } cases[] = {
      {Check::k1, kJefeData, kJefe, std::string("sha1=") + kJefeSHA1, "",
       kJefeSHA1},
      {Check::k1, kJefeData, kJefe, kJefeSHA1, "", kJefeSHA1},
      {Check::k1, kJefeData, kJefe, "sha1=" + upper_sha1,
       "invalid payload signatures [" + upper_sha1 + "]", kJefeSHA1},
      {Check::k1, kJefeData, kJefe, std::string("sha1=bad,sha1=") + kJefeSHA1,
       "", kJefeSHA1},
      {Check::k1, kJefeData, kJefe, std::string("sha1=") + kJefeSHA1 + ",sha1=bad",
       "", kJefeSHA1},
      {Check::k256, kJefeData, kJefe, std::string("sha256=") + kJefeSHA256, "",
       kJefeSHA256},
      {Check::k256, kJefeData, kJefe, std::string("sha256=") + kJefeSHA256 +
       ", sha256=bad", "", kJefeSHA256},
      // A space after the comma drops the item that follows it.
      {Check::k256, kJefeData, kJefe, std::string("sha256=bad, sha256=") +
       kJefeSHA256, "invalid payload signatures [bad]", kJefeSHA256},
      // In a list, an item without the prefix is dropped even when right.
      {Check::k256, kJefeData, kJefe, std::string("sha256=bad,") + kJefeSHA256,
       "invalid payload signatures [bad]", kJefeSHA256},
      {Check::k256, kJefeData, kJefe, std::string("a,") + kJefeSHA256,
       "invalid payload signatures []", kJefeSHA256},
      // Without a comma another digest's prefix stays in the compared text.
      {Check::k256, kJefeData, kJefe, std::string("sha1=") + kJefeSHA256,
       std::string("invalid payload signatures [sha1=") + kJefeSHA256 + "]",
       kJefeSHA256},
      {Check::k256, kJefeData, kJefe, std::string("sha512=") + kJefeSHA256,
       std::string("invalid payload signatures [sha512=") + kJefeSHA256 + "]",
       kJefeSHA256},
      {Check::k512, kJefeData, kJefe, std::string("sha512=") + kJefeSHA512, "",
       kJefeSHA512},
      {Check::k512, kJefeData, kJefe, std::string("sha256=") + kJefeSHA256,
       std::string("invalid payload signatures [sha256=") + kJefeSHA256 + "]",
       kJefeSHA512},
      {Check::k256, "Hello, World!", "It's a Secret to Everybody",
       "sha256=757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17",
       "", "757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17"},
      {Check::k1, "", kJefe, "sha1=abc",
       "invalid payload signatures [abc] on empty payload", kJefeEmptySHA1},
      {Check::k1, "", kJefe, std::string("sha1=") + kJefeEmptySHA1, "",
       kJefeEmptySHA1},
      {Check::k1, "", kJefe, "",
       "invalid payload signatures [] on empty payload", kJefeEmptySHA1},
  };
  // The expected MAC comes back even when nothing matches, because ValidateMAC computes it before
  // comparing.
  for (const auto& c : cases) {
    auto [mac, err] = RunCheck(c.check, c.payload, c.secret, c.signature);
    EXPECT_EQ(mac, c.want_mac) << c.signature;
    EXPECT_EQ(err.message(), c.want_error) << c.signature;
    // Each mismatch is a kSignature error carrying the signatures tried. empty_payload follows the
    // payload alone, even when the list is empty.
    if (!c.want_error.empty()) {
      EXPECT_TRUE(base::IsSignatureError(err)) << c.signature;
      EXPECT_TRUE(err.fields().signatures.has_value()) << c.signature;
      EXPECT_EQ(err.fields().empty_payload, c.payload.empty()) << c.signature;
    }
  }
}

// The empty secret is checked before any signature is extracted or any key is made. So the error
// is generic and the MAC empty, even for a list or a right SHA-1 signature.
TEST(CheckPayloadSignatureTest, EmptySecretIsAnErrorWhateverTheSignature) {
  const std::string signatures[] = {"", std::string("sha1=") + kJefeSHA1,
                                    "sha256=x,sha256=y"};
  for (Check check : {Check::k1, Check::k256, Check::k512}) {
    for (const std::string& signature : signatures) {
      auto [mac, err] = RunCheck(check, kJefeData, "", signature);
      EXPECT_EQ(mac, "") << signature;
      EXPECT_EQ(err.message(), "signature validation secret can not be empty")
          << signature;
      EXPECT_EQ(err.kind(), ErrorKind::kGeneric) << signature;
    }
  }
}

// ---- Signed requests ---------------------------------------------------------

constexpr char kKey[] = "signing-key";
// The body the signed-request check feeds to the MAC before the date text.
constexpr char kBody[] = R"({"event":"HostUp"})";

// Lowercase hex HMAC-SHA1 over body then date, computed with the crypto
// library's one-shot call rather than the code under test.
std::string Sign(std::string_view key, std::string_view body,
                 std::string_view date) {
  // Body first, then the date, the same order in which CheckScalrSignatureAt calls Update.
  std::string data = std::string(body) + std::string(date);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
       &len);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

// A header whose optional is empty is not inserted, so Find returns null for it. Content-Type
// stays present, so the request still has headers.
request::Request SignedRequest(std::optional<std::string> signature,
                               std::optional<std::string> date) {
  request::Request r;
  r.Body = kBody;
  r.Headers = ValueMap::MakeSet();
  r.Headers.Insert("Content-Type", DynamicValue::String("application/json"));
  if (signature) r.Headers.Insert("X-Signature", DynamicValue::String(*signature));
  if (date) r.Headers.Insert("Date", DynamicValue::String(*date));
  return r;
}

// `t` in the signed-request layout, in UTC.
std::string FormatDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  // Weekday with no comma, a two-digit day, and "%H" for a two-digit hour: the layout
  // ParseSignedRequestDate accepts.
  strftime(buf, sizeof(buf), "%a %d %b %Y %H:%M:%S UTC", &tm);
  return buf;
}

constexpr char kFixedDate[] = "Mon 02 Jan 2006 15:04:05 UTC";
// The Unix seconds of kFixedDate, as the layout test checks.
constexpr int64_t kFixedDateUnix = 1136214245;

// Fractional seconds become clock ticks, so offsets such as 299.999 and 300.001 stay on their own
// side of 300.
std::chrono::system_clock::time_point At(double unix_seconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(unix_seconds)));
}

TEST(CheckScalrSignatureTest, HeadersAndKey) {
  // Signed over kBody and kFixedDate with kKey, so it holds only when the request's body, date and
  // key match those.
  const std::string good = Sign(kKey, kBody, kFixedDate);
  struct {
    const char* name;
    request::Request request;
    std::string key;
    bool check_date;
    bool want;
    ErrorKind want_kind;
    std::string want_error;  // empty: none
  } cases[] = {
      // A missing header means "does not hold", even with an empty key.
      {"no signature", SignedRequest(std::nullopt, kFixedDate), "", true, false,
       ErrorKind::kGeneric, ""},
      {"no date", SignedRequest(good, std::nullopt), kKey, true, false,
       ErrorKind::kGeneric, ""},
      {"no headers", request::Request{}, kKey, true, false, ErrorKind::kGeneric,
       ""},
      {"empty key", SignedRequest(good, kFixedDate), "", true, false,
       ErrorKind::kGeneric,
       "signature validation signing key can not be empty"},
      {"right, date unchecked", SignedRequest(good, kFixedDate), kKey, false,
       true, ErrorKind::kGeneric, ""},
      {"wrong key", SignedRequest(good, kFixedDate), "other", false, false,
       ErrorKind::kSignature, "invalid payload signature " + good},
      {"upper case", SignedRequest(base::ToUpperASCII(good), kFixedDate), kKey,
       false, false, ErrorKind::kSignature,
       "invalid payload signature " + base::ToUpperASCII(good)},
      // The signature is compared before the date is read.
      {"wrong signature, bad date", SignedRequest("abc", "Mon, 02 Jan"), kKey,
       true, false, ErrorKind::kSignature, "invalid payload signature abc"},
  };
  // Each case is judged at kFixedDateUnix, so cases that reach the date check pass the window.
  for (const auto& c : cases) {
    auto [holds, err] = CheckScalrSignatureAt(c.request, c.key, c.check_date,
                                              At(kFixedDateUnix));
    EXPECT_EQ(holds, c.want) << c.name;
    EXPECT_EQ(err.message(), c.want_error) << c.name;
    if (!err.ok()) {
      EXPECT_EQ(err.kind(), c.want_kind) << c.name;
    }
  }
  // The date "x" cannot be parsed. The mismatching signature is reported first, with "abc" in
  // fields().key.
  auto [holds, err] = CheckScalrSignatureAt(
      SignedRequest("abc", "x"), kKey, true, At(kFixedDateUnix));
  EXPECT_EQ(err.fields().key, "abc");
}

TEST(CheckScalrSignatureTest, HeaderThatIsNotText) {
  const std::string good = Sign(kKey, kBody, kFixedDate);
  // A JSON object, stored below as a header value whose kind is not a string.
  auto map = request::DecodeJSONObject(R"({"a": 1})");
  ASSERT_TRUE(map.ok());
  for (const char* header : {"X-Signature", "Date"}) {
    request::Request r = SignedRequest(good, kFixedDate);
    // The signature is right but the header now holds a map, which the check rejects before
    // computing any MAC.
    r.Headers.Insert(header, DynamicValue::Map(*map));
    auto [holds, err] = CheckScalrSignature(r, kKey, true);
    EXPECT_FALSE(holds) << header;
    EXPECT_EQ(err.message(),
              std::string("signature header ") + header + " is not a string");
    // A generic error, neither a signature error nor a parameter-node error.
    EXPECT_FALSE(base::IsSignatureError(err)) << header;
    EXPECT_FALSE(base::IsParameterNodeError(err)) << header;
  }
}

// The skew is compared with ">", so exactly 300 seconds either way still holds, and 300.001 does
// not.
TEST(CheckScalrSignatureTest, WindowAtAFixedTime) {
  request::Request r = SignedRequest(Sign(kKey, kBody, kFixedDate), kFixedDate);
  struct {
    double now_offset;
    bool want;
  } cases[] = {
      {0, true},       {299.999, true}, {300, true},     {-300, true},
      {300.001, false}, {-300.001, false}, {301, false}, {-301, false},
      {86400 * 365.0 * 20, false},
  };
  for (const auto& c : cases) {
    auto [holds, err] =
        CheckScalrSignatureAt(r, kKey, true, At(kFixedDateUnix + c.now_offset));
    EXPECT_EQ(holds, c.want) << c.now_offset;
    if (c.want) {
      EXPECT_TRUE(err.ok()) << c.now_offset << ": " << err.message();
    } else {
      EXPECT_TRUE(base::IsSignatureError(err)) << c.now_offset;
      EXPECT_EQ(err.message(), "invalid payload signature outdated");
      EXPECT_EQ(err.fields().key, "outdated");
    }
  }
}

// With now 1000.4 the four dates are 702, 1299, 699 and 1302, with skews 298.4, 298.6, 301.4 and
// 301.6. That leaves about a second of margin for the time between reading the clock here and
// inside the check.
TEST(CheckScalrSignatureTest, WindowAgainstTheClock) {
  // Dates are whole seconds; rounding away from "now" keeps the margins
  // on the side the case is about, whatever the current fraction.
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  struct {
    const char* name;
    time_t date;
    bool want;
  } cases[] = {
      {"299 s old", static_cast<time_t>(std::ceil(now)) - 299, true},
      {"299 s ahead", static_cast<time_t>(std::floor(now)) + 299, true},
      {"301 s old", static_cast<time_t>(std::floor(now)) - 301, false},
      {"301 s ahead", static_cast<time_t>(std::ceil(now)) + 301, false},
  };
  for (const auto& c : cases) {
    const std::string date = FormatDate(c.date);
    // Signed over the formatted date text itself, so only the window decides each case.
    request::Request r = SignedRequest(Sign(kKey, kBody, date), date);
    auto [holds, err] = CheckScalrSignature(r, kKey, true);
    EXPECT_EQ(holds, c.want) << c.name << " " << date;
    if (c.want) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), "invalid payload signature outdated") << c.name;
    }
  }
}

// Each request is signed over its own bad date, so the signature matches. The failure then comes
// from the date parser as a generic error.
TEST(CheckScalrSignatureTest, BadDateIsAPlainError) {
  // An empty Date header is present, so it reaches the parser instead of counting as missing.
  const char* dates[] = {
      "Mon, 02 Jan 2006 15:04:05 UTC",  // the HTTP layout
      "Mon 02 Jan 2006 15:04:05",       // no zone
      "",
  };
  for (const char* date : dates) {
    request::Request r = SignedRequest(Sign(kKey, kBody, date), date);
    auto [holds, err] = CheckScalrSignature(r, kKey, true);
    EXPECT_FALSE(holds) << date;
    EXPECT_FALSE(err.ok()) << date;
    EXPECT_FALSE(base::IsSignatureError(err)) << date << ": " << err.message();
    EXPECT_NE(err.message().find("cannot parse date"), std::string::npos)
        << err.message();
  }
}

TEST(ParseSignedRequestDateTest, Layout) {
  struct {
    std::string date;
    // nullopt marks a date that must fail to parse; otherwise the expected Unix seconds.
    std::optional<int64_t> want;  // nullopt: an error
  } cases[] = {
      {kFixedDate, kFixedDateUnix},
      {"Mon 02 Jan 2006 15:04:05 GMT", kFixedDateUnix},
      {"Mon 02 Jan 2006 17:04:05 GMT+2", kFixedDateUnix},
      {"Mon 02 Jan 2006 10:04:05 GMT-5", kFixedDateUnix},
      {"Mon 02 Jan 2006 10:04:05 GMT-05", kFixedDateUnix},
      // The weekday is not checked against the date; names ignore case.
      {"Fri 02 Jan 2006 15:04:05 UTC", kFixedDateUnix},
      {"mon 02 JAN 2006 15:04:05 UTC", kFixedDateUnix},
      {"Mon 02 Jan 2006 5:04:05 UTC", kFixedDateUnix - 10 * 3600},
      {"Mon  02 Jan 2006  15:04:05 UTC", kFixedDateUnix},
      {"Thu 01 Jan 1970 00:00:00 UTC", 0},
      {"Tue 29 Feb 2000 00:00:00 UTC", 951782400},
      {"Fri 31 Dec 9999 23:59:59 UTC", 253402300799},
      {"Mon, 02 Jan 2006 15:04:05 UTC", std::nullopt},
      {"Mon 2 Jan 2006 15:04:05 UTC", std::nullopt},
      {"Mon 02 Foo 2006 15:04:05 UTC", std::nullopt},
      {"Mon 02 Jan 06 15:04:05 UTC", std::nullopt},
      {"Mon 02 Jan 2006 15:04 UTC", std::nullopt},
      {"Mon 02 Jan 2006 15:4:05 UTC", std::nullopt},
      {"Mon 02 Jan 2006 015:04:05 UTC", std::nullopt},
      {"Mon 02 Jan 2006 24:00:00 UTC", std::nullopt},
      {"Mon 02 Jan 2006 15:60:00 UTC", std::nullopt},
      {"Mon 02 Jan 2006 15:04:60 UTC", std::nullopt},
      {"Mon 30 Feb 2006 15:04:05 UTC", std::nullopt},
      {"Mon 29 Feb 2006 15:04:05 UTC", std::nullopt},
      {"Mon 00 Jan 2006 15:04:05 UTC", std::nullopt},
      {"Mon 02 Jan 2006 15:04:05 ", std::nullopt},
      {"Mon 02 Jan 2006 15:04:05 UTC extra", std::nullopt},
      {"Mon 02 Jan 2006 15:04:05 GMT+15", std::nullopt},
      {"Mon 02 Jan 2006 15:04:05 GMT+", std::nullopt},
      {"Mon 02 Jan 2006 15:04:05 GMTx", std::nullopt},
      {"Mon 02 Jan 2006 15:04:05 U", std::nullopt},
      {"Mon 02 Jan 2006 15:04:05 +0700", std::nullopt},
      {"Mon 02 Jan 2006T15:04:05 UTC", std::nullopt},
      {"Mon 02 Jan 2006 15:04:05.5 UTC", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseSignedRequestDate(c.date);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.date << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.date;
    } else {
      // got is printed only when parsing succeeded, to show what a rejected date came out as.
      EXPECT_FALSE(got.ok()) << c.date << " gave " << (got.ok() ? *got : 0);
    }
  }
}

// Sets the TZ variable for the lifetime of the object.
class ScopedTimeZone {
 public:
  // tzset makes the C time functions read the new TZ. The variable is process-wide, so the change
  // is seen by everything in the process while the object lives.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Restores the old TZ if one was set and unsets it otherwise, then rereads it.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set, so the destructor removes it rather than setting an empty value.
  std::optional<std::string> old_;
};

// In New York both local abbreviations apply on any date, each with its own offset. "07:00:00 EST"
// in July adds 5 hours to give 12:00 UTC, and "11:04:05 EDT" in January adds 4 hours to give
// 15:04:05 UTC.
TEST(ParseSignedRequestDateTest, LocalZoneAbbreviations) {
  ScopedTimeZone tz("America/New_York");
  constexpr int64_t kJulyNoonUTC = 1151841600;  // Sun 02 Jul 2006 12:00:00 UTC
  struct {
    std::string date;
    int64_t want;
  } cases[] = {
      {"Mon 02 Jan 2006 10:04:05 EST", kFixedDateUnix},
      {"Sun 02 Jul 2006 08:00:00 EDT", kJulyNoonUTC},
      // The other name of the same year counts with its own offset.
      {"Sun 02 Jul 2006 07:00:00 EST", kJulyNoonUTC},
      {"Mon 02 Jan 2006 11:04:05 EDT", kFixedDateUnix},
      // Names the local zone does not use, and GMT, stay UTC.
      {"Mon 02 Jan 2006 15:04:05 CET", kFixedDateUnix},
      {"Mon 02 Jan 2006 15:04:05 GMT", kFixedDateUnix},
      {"Mon 02 Jan 2006 15:04:05 UTC", kFixedDateUnix},
  };
  for (const auto& c : cases) {
    // Parsing depends on the TZ set above, so these cases stay inside the ScopedTimeZone's
    // lifetime.
    auto got = ParseSignedRequestDate(c.date);
    ASSERT_TRUE(got.ok()) << c.date << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.date;
  }
}

}  // namespace
}  // namespace kestrum::hook
