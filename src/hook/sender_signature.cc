// Sender signatures: scheme presets, load-time preparation and the
// verification of HMAC, Ed25519 and token signatures.
#include "hook/sender_signature.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/file.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/log.h"
#include "hook/signature.h"
#include "http/headers.h"
#include "request/value.h"

namespace kestrum::hook {
namespace {

// The hash algorithms choose an HMAC digest; kEd25519 verifies with public keys, and kToken
// compares the raw signature value with each secret, with no template or digest.
enum class Algorithm { kSHA1, kSHA256, kSHA512, kEd25519, kToken };
enum class Encoding { kHex, kBase64 };
// kNone is used only for the timestamp and means no timestamp is read; kSignature means the
// timestamp is an item inside the signature value itself, found by its timestamp prefix.
enum class Place { kNone, kHeader, kQuery, kSignature };

// A scheme preset: the generic settings one sender uses. Empty texts are
// "not used"; header names are written as the sender documents them.
struct Scheme {
  std::string_view name;
  std::string_view algorithm;
  std::string_view key;         // raw, base64 or hex
  std::string_view key_prefix;  // dropped from a secret that starts with it
  std::string_view signed_template;
  // Read by ReadPlace as "header", "query" or "url"; for the signature, an empty text or
  // "signature" is refused.
  std::string_view signature_source;
  std::string_view signature_name;
  std::string_view separator;
  std::string_view prefix;
  std::string_view timestamp_prefix;
  // "hex" or "base64"; New refuses any other text.
  std::string_view encoding;
  std::string_view timestamp_source;
  std::string_view timestamp_name;
  // "unix" or "rfc3339"; it chooses how ParseSigningTime reads the timestamp text.
  std::string_view timestamp_format;
  int64_t tolerance;  // seconds; 0: no clock check
};

// The row a rule without "scheme" starts from: every field must then be
// written out, except those with a plain default.
constexpr Scheme kCustom = {"", "sha256", "raw", "", "{body}", "header", "",
                            "", "", "", "hex", "", "", "unix", 0};

// Presets are looked up by exact name, and each column only supplies a default that a written rule
// field overrides through Pick; SignatureSchemeNames reports the names in this order.
constexpr Scheme kSchemes[] = {
    {"github", "sha256", "raw", "", "{body}", "header", "X-Hub-Signature-256",
     "", "sha256=", "", "hex", "", "", "unix", 0},
    {"gitea", "sha256", "raw", "", "{body}", "header", "X-Gitea-Signature", "",
     "", "", "hex", "", "", "unix", 0},
    {"bitbucket", "sha256", "raw", "", "{body}", "header", "X-Hub-Signature",
     "", "sha256=", "", "hex", "", "", "unix", 0},
    // A shared token sent as it is, not a signature over the delivery.
    {"gitlab-token", "token", "raw", "", "", "header", "X-Gitlab-Token", "",
     "", "", "hex", "", "", "unix", 0},
    {"slack", "sha256", "raw", "", "v0:{t}:{body}", "header",
     "X-Slack-Signature", "", "v0=", "", "hex", "header",
     "X-Slack-Request-Timestamp", "unix", 300},
    {"stripe", "sha256", "raw", "", "{t}.{body}", "header", "Stripe-Signature",
     ",", "v1=", "t=", "hex", "signature", "", "unix", 300},
    {"standard-webhooks", "sha256", "base64", "whsec_",
     "{header:webhook-id}.{t}.{body}", "header", "webhook-signature", " ",
     "v1,", "", "base64", "header", "webhook-timestamp", "unix", 300},
    {"standard-webhooks-ed25519", "ed25519", "base64", "whpk_",
     "{header:webhook-id}.{t}.{body}", "header", "webhook-signature", " ",
     "v1a,", "", "base64", "header", "webhook-timestamp", "unix", 300},
    {"shopify", "sha256", "raw", "", "{body}", "header",
     "X-Shopify-Hmac-Sha256", "", "", "", "base64", "", "", "unix", 0},
    {"pagerduty", "sha256", "raw", "", "{body}", "header",
     "X-PagerDuty-Signature", ",", "v1=", "", "hex", "", "", "unix", 0},
    {"circleci", "sha256", "raw", "", "{body}", "header", "Circleci-Signature",
     ",", "v1=", "", "hex", "", "", "unix", 0},
    {"discord", "ed25519", "hex", "", "{t}{body}", "header",
     "X-Signature-Ed25519", "", "", "", "hex", "header",
     "X-Signature-Timestamp", "unix", 300},
    {"twitch", "sha256", "raw", "",
     "{header:Twitch-Eventsub-Message-Id}{t}{body}", "header",
     "Twitch-Eventsub-Message-Signature", "", "sha256=", "", "hex", "header",
     "Twitch-Eventsub-Message-Timestamp", "rfc3339", 600},
    {"zoom", "sha256", "raw", "", "v0:{t}:{body}", "header", "X-Zm-Signature",
     "", "v0=", "", "hex", "header", "X-Zm-Request-Timestamp", "unix", 300},
};

// A linear search in table order; nullptr for an unknown name, which New turns into a rule error.
// An empty name never reaches here, since New keeps kCustom then.
const Scheme* FindScheme(std::string_view name) {
  for (const Scheme& s : kSchemes) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The written value when there is one, else the scheme's.
std::string Pick(const std::optional<std::string>& written,
                 std::string_view preset) {
  // A written value wins even when it is empty: a github rule that writes prefix "" expects the
  // bare hex digest instead of "sha256=...".
  return written ? *written : std::string(preset);
}

// The bytes a signature or key names; nullopt when `text` is not valid in
// the encoding. Hex takes either letter case; Base64 the standard or the
// URL alphabet, with or without padding.
std::optional<std::string> Decode(std::string_view text, Encoding encoding) {
  std::string out;
  if (encoding == Encoding::kHex) {
    // Each byte takes two digits, so an odd length such as "abc" is refused before any digit is
    // read.
    if (text.size() % 2 != 0) return std::nullopt;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
      const int hi = base::HexDigitValue(text[i]);
      const int lo = base::HexDigitValue(text[i + 1]);
      // HexDigitValue gives a negative value for a non-hex character, and one bad digit refuses
      // the whole text. Example: "4g" fails at 'g', and "4F" gives 4*16+15 = 79.
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
  }
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A length of 1 mod 4 leaves a lone 6-bit digit that cannot fill a byte: a 5-character text is
  // refused, while a 6-character one gives 4 bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int nbits = 0;
  for (char c : text) {
    int d;
    if (c >= 'A' && c <= 'Z') {
      d = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      d = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      d = 62;
    } else if (c == '/' || c == '_') {
      d = 63;
    } else {
      return std::nullopt;
    }
    // Each digit adds 6 bits, and a byte is emitted once 8 are held; the mask keeps only that
    // byte. Example: "TWE" gives 'M' after the second digit, 'a' after the third, and its 2
    // leftover bits are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(d);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<char>((bits >> nbits) & 0xff));
    }
  }
  return out;
}

// The start of a signature for the log: enough to tell deliveries apart,
// too little to replay.
std::string Glimpse(std::string_view signature) {
  constexpr size_t kShown = 8;
  // A signature of eight characters or fewer would be shown whole, so nothing of it is logged; a
  // longer one shows only its first eight characters, followed by "...".
  if (signature.size() <= kShown) return "(short)";
  return std::string(signature.substr(0, kShown)) + "...";
}

// These deleters release the OpenSSL objects with their own free calls whenever the unique_ptr is
// destroyed, including on each early return in New and Verify.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Takes the oldest queued OpenSSL error for the message and clears the rest of the queue, so a
// later call does not report a stale entry; with an empty queue only `what` is returned.
std::string CryptoFailure(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return std::string(what) + ": " + buf;
}

base::Error RuleError(std::string_view message) {
  return base::Error::New("signature rule: " + std::string(message));
}

}  // namespace

// ---- The verifier ------------------------------------------------------------

struct SenderSignature::Impl {
  // Filled only by New and read by Verify through a const reference; nothing in the shown code
  // changes it afterwards.
  Algorithm algorithm = Algorithm::kSHA256;
  // Kept in the order the secrets were gathered; Verify tries them in that order and stops at the
  // first that verifies.
  std::vector<std::string> keys;   // HMAC keys or tokens, decoded
  // Filled only for kEd25519, in which case keys stays empty; for every other algorithm this stays
  // empty.
  std::vector<PkeyPtr> public_keys;  // Ed25519
  std::vector<SignedPart> signed_parts;
  Place signature_place = Place::kHeader;
  std::string signature_name;
  // Copied from the rule or the scheme at load, and passed to ParseSignatureValue on each request.
  SignatureValueFormat format;
  Encoding encoding = Encoding::kHex;
  Place timestamp_place = Place::kNone;
  std::string timestamp_name;
  // True when the timestamp format is "rfc3339"; otherwise the timestamp is read as Unix seconds.
  bool rfc3339 = false;
  int64_t tolerance = 0;
  // Decides whether Verify reads a timestamp at all; New refuses a rule where this is true but
  // timestamp_place is kNone.
  bool uses_timestamp = false;  // the template has {t} or the clock is checked
};

SenderSignature::SenderSignature(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
SenderSignature::~SenderSignature() = default;

std::vector<std::string_view> SignatureSchemeNames() {
  std::vector<std::string_view> names;
  for (const Scheme& s : kSchemes) names.push_back(s.name);
  return names;
}

namespace {

// `signature_allowed` is true only for the timestamp, which may also sit inside the signature
// value ("signature") or be absent (empty text); both are refused for the signature itself. "url"
// is another word for a query value.
base::Result<Place> ReadPlace(const std::string& text, bool signature_allowed,
                              std::string_view what) {
  if (text == "header") return Place::kHeader;
  if (text == "query" || text == "url") return Place::kQuery;
  if (signature_allowed && text == "signature") return Place::kSignature;
  if (signature_allowed && text.empty()) return Place::kNone;
  return RuleError(base::Format("unknown %s source %q", what, text));
}

}  // namespace

base::Result<std::shared_ptr<const SenderSignature>> SenderSignature::New(
    const MatchRule& rule, const std::vector<std::string>& secrets) {
  // kCustom supplies the defaults when a rule names no scheme, so every Pick below falls back to
  // its column.
  const Scheme* scheme = &kCustom;
  if (!rule.Scheme.empty()) {
    scheme = FindScheme(rule.Scheme);
    if (scheme == nullptr) {
      return RuleError(base::Format("unknown scheme %q", rule.Scheme));
    }
  }
  auto impl = std::make_unique<Impl>();

  const std::string algorithm = Pick(rule.Algorithm, scheme->algorithm);
  if (algorithm == "sha1") {
    impl->algorithm = Algorithm::kSHA1;
  } else if (algorithm == "sha256") {
    impl->algorithm = Algorithm::kSHA256;
  } else if (algorithm == "sha512") {
    impl->algorithm = Algorithm::kSHA512;
  } else if (algorithm == "ed25519") {
    impl->algorithm = Algorithm::kEd25519;
  } else if (algorithm == "token") {
    impl->algorithm = Algorithm::kToken;
  } else {
    return RuleError(base::Format("unknown algorithm %q", algorithm));
  }

  // Example: standard-webhooks takes a secret of "whsec_" followed by base64; the prefix is
  // stripped and the rest is decoded into the HMAC key. A secret without the prefix is decoded as
  // it stands.
  const std::string key_encoding = Pick(rule.Key, scheme->key);
  const std::string key_prefix = Pick(rule.KeyPrefix, scheme->key_prefix);
  if (key_encoding != "raw" && key_encoding != "base64" &&
      key_encoding != "hex") {
    return RuleError(base::Format("unknown key encoding %q", key_encoding));
  }
  if (secrets.empty()) return RuleError("no secret");
  for (size_t i = 0; i < secrets.size(); ++i) {
    std::string_view secret = secrets[i];
    if (!key_prefix.empty() && secret.starts_with(key_prefix)) {
      secret.remove_prefix(key_prefix.size());
    }
    // A raw key is the secret's bytes as written; holding it in an optional lets the raw and
    // decoded paths share the check below.
    std::optional<std::string> key = std::string(secret);
    if (key_encoding != "raw") {
      key = Decode(secret, key_encoding == "hex" ? Encoding::kHex
                                                 : Encoding::kBase64);
    }
    // An empty result also counts as invalid, for example a secret that is only the key prefix.
    // The number is 1-based in the gathered order: secret, then secrets, then the file.
    if (!key || key->empty()) {
      // The secret itself stays out of the message, as out of the log.
      return RuleError(base::Format("secret %d is not a valid %s key", i + 1,
                                    key_encoding));
    }
    if (impl->algorithm == Algorithm::kEd25519) {
      // The key is accepted only at the Ed25519 public key length, and the error queue is cleared
      // on failure so it does not show up in a later CryptoFailure message.
      PkeyPtr pkey(EVP_PKEY_new_raw_public_key(
          EVP_PKEY_ED25519, nullptr,
          reinterpret_cast<const unsigned char*>(key->data()), key->size()));
      if (pkey == nullptr) {
        ERR_clear_error();
        return RuleError(base::Format(
            "secret %d is not an Ed25519 public key (%d bytes, want 32)",
            i + 1, key->size()));
      }
      impl->public_keys.push_back(std::move(pkey));
    } else {
      impl->keys.push_back(std::move(*key));
    }
  }

  // A token is compared whole, so only the signing algorithms parse a template; for a token,
  // signed_parts stays empty.
  if (impl->algorithm != Algorithm::kToken) {
    auto parts = ParseSignedTemplate(Pick(rule.Signed, scheme->signed_template));
    if (!parts.ok()) return RuleError(parts.error().message());
    impl->signed_parts = std::move(*parts);
  }

  const SignatureField& sig = rule.Signature;
  auto signature_place =
      ReadPlace(Pick(sig.Source, scheme->signature_source), false, "signature");
  if (!signature_place.ok()) return signature_place.error();
  impl->signature_place = *signature_place;
  impl->signature_name = Pick(sig.Name, scheme->signature_name);
  if (impl->signature_name.empty()) {
    return RuleError("the signature needs a name");
  }
  // Header names are put in canonical form before they are looked up; query names are kept exactly
  // as written.
  if (impl->signature_place == Place::kHeader) {
    impl->signature_name = http::CanonicalHeaderKey(impl->signature_name);
  }
  impl->format.separator = Pick(sig.Separator, scheme->separator);
  impl->format.prefix = Pick(sig.Prefix, scheme->prefix);
  impl->format.timestamp_prefix =
      Pick(sig.TimestampPrefix, scheme->timestamp_prefix);
  const std::string encoding = Pick(sig.Encoding, scheme->encoding);
  if (encoding == "hex") {
    impl->encoding = Encoding::kHex;
  } else if (encoding == "base64") {
    impl->encoding = Encoding::kBase64;
  } else {
    return RuleError(base::Format("unknown signature encoding %q", encoding));
  }

  const TimestampField& ts = rule.Timestamp;
  std::string ts_source = Pick(ts.Source, scheme->timestamp_source);
  // A timestamp prefix with no source implies the timestamp is inside the signature value, so a
  // custom rule that writes only timestamp-prefix "t=" reads it from there.
  if (ts_source.empty() && !impl->format.timestamp_prefix.empty()) {
    ts_source = "signature";
  }
  auto ts_place = ReadPlace(ts_source, true, "timestamp");
  if (!ts_place.ok()) return ts_place.error();
  impl->timestamp_place = *ts_place;
  impl->timestamp_name = Pick(ts.Name, scheme->timestamp_name);
  if (impl->timestamp_place == Place::kHeader) {
    impl->timestamp_name = http::CanonicalHeaderKey(impl->timestamp_name);
  }
  if ((impl->timestamp_place == Place::kHeader ||
       impl->timestamp_place == Place::kQuery) &&
      impl->timestamp_name.empty()) {
    return RuleError("the timestamp needs a name");
  }
  // With an empty prefix, ParseSignatureValue never marks an item as the timestamp, so such a rule
  // could not find one.
  if (impl->timestamp_place == Place::kSignature &&
      impl->format.timestamp_prefix.empty()) {
    return RuleError("a timestamp in the signature needs a timestamp-prefix");
  }
  const std::string format = Pick(ts.Format, scheme->timestamp_format);
  if (format != "unix" && format != "rfc3339") {
    return RuleError(base::Format("unknown timestamp format %q", format));
  }
  impl->rfc3339 = format == "rfc3339";
  // A written tolerance, even 0, overrides the preset: a slack rule with tolerance 0 skips the
  // clock check but still signs {t}.
  impl->tolerance = rule.Tolerance.value_or(scheme->tolerance);
  if (impl->tolerance < 0) return RuleError("tolerance must not be negative");

  // Example: slack's "v0:{t}:{body}" signs the time, so a timestamp place is needed even with
  // tolerance 0; github's "{body}" with tolerance 0 needs none.
  const bool signs_time = std::any_of(
      impl->signed_parts.begin(), impl->signed_parts.end(),
      [](const SignedPart& p) { return p.kind == SignedPart::Kind::kTimestamp; });
  impl->uses_timestamp = signs_time || impl->tolerance > 0;
  if (impl->uses_timestamp && impl->timestamp_place == Place::kNone) {
    return RuleError(signs_time ? "the template signs {t} but no timestamp is set"
                                : "a tolerance needs a timestamp");
  }
  // The constructor is private, so New is the only way a verifier is built, and the result can
  // only be used through a const pointer.
  return std::shared_ptr<const SenderSignature>(
      new SenderSignature(std::move(impl)));
}

namespace {

// The text of header or query value `name`; nullopt when absent or not
// text (a header replaced by parsed JSON).
std::optional<std::string_view> FindText(const request::Request& request,
                                         Place place, const std::string& name) {
  // Query values are used for any place other than kHeader; the callers here pass only kHeader or
  // kQuery.
  const request::ValueMap& map =
      place == Place::kHeader ? request.Headers : request.Query;
  const request::DynamicValue* value = map.Find(name);
  // Only string values count: a header replaced by parsed JSON is treated as missing.
  if (value == nullptr ||
      value->kind() != request::DynamicValue::Kind::kString) {
    return std::nullopt;
  }
  return value->text();
}

// Used only in refusal messages; any place other than kHeader reads as a query value.
std::string PlaceName(Place place) {
  return place == Place::kHeader ? "header" : "query value";
}

// Called only on the HMAC path, after tokens have returned and Ed25519 has taken its own branch;
// kSHA256 falls to the default.
Digest DigestOf(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kSHA1:
      return Digest::kSHA1;
    case Algorithm::kSHA512:
      return Digest::kSHA512;
    default:
      return Digest::kSHA256;
  }
}

}  // namespace

base::Result<SignatureVerdict> SenderSignature::Verify(
    const request::Request& request,
    std::chrono::system_clock::time_point now) const {
  const Impl& m = *impl_;
  // Every refusal is a verdict and not an error; Verify returns an error only when a crypto call
  // fails.
  auto refuse = [](std::string why) {
    return SignatureVerdict{false, std::move(why)};
  };

  const std::optional<std::string_view> raw =
      FindText(request, m.signature_place, m.signature_name);
  if (!raw) {
    return refuse("missing " + PlaceName(m.signature_place) + " " +
                  m.signature_name);
  }
  const std::string_view raw_value = *raw;

  // A token rule compares the whole raw value, with no prefix split or decoding, against each
  // secret; the timestamp and tolerance are not consulted on this path.
  if (m.algorithm == Algorithm::kToken) {
    for (const std::string& token : m.keys) {
      if (ConstantTimeEqual(raw_value, token)) return SignatureVerdict{true, ""};
    }
    return refuse(base::Format("%s %s does not match any secret",
                               PlaceName(m.signature_place), m.signature_name));
  }

  // Example for stripe: "t=1000,v1=ab12,v0=cd34" splits at ","; "t=" gives the timestamp, "v1="
  // gives the signature "ab12", and "v0=cd34" is ignored.
  const SignatureValue value = ParseSignatureValue(raw_value, m.format);
  // Refused when no item carries the prefix, for example a value that starts with something other
  // than github's "sha256=".
  if (value.signatures.empty()) {
    return refuse(base::Format("no signature item in %s %s",
                               PlaceName(m.signature_place), m.signature_name));
  }

  std::string_view timestamp;
  // The timestamp is read only when the template signs it or the clock is checked; otherwise it
  // stays empty and is never used.
  if (m.uses_timestamp) {
    if (m.timestamp_place == Place::kSignature) {
      if (!value.has_timestamp) {
        return refuse("missing timestamp item in " + m.signature_name);
      }
      timestamp = value.timestamp;
    } else {
      const std::optional<std::string_view> ts =
          FindText(request, m.timestamp_place, m.timestamp_name);
      if (!ts) {
        return refuse("missing timestamp " + PlaceName(m.timestamp_place) +
                      " " + m.timestamp_name);
      }
      timestamp = *ts;
    }
  }

  // The signed text's parts; the body is fed separately so it is never
  // copied for an HMAC.
  std::vector<std::string_view> pieces;
  pieces.reserve(m.signed_parts.size());
  for (const SignedPart& part : m.signed_parts) {
    switch (part.kind) {
      case SignedPart::Kind::kText:
        pieces.push_back(part.text);
        break;
      case SignedPart::Kind::kBody:
        pieces.push_back(request.Body);
        break;
      case SignedPart::Kind::kTimestamp:
        pieces.push_back(timestamp);
        break;
      case SignedPart::Kind::kHeader:
      case SignedPart::Kind::kQuery: {
        const Place place = part.kind == SignedPart::Kind::kHeader
                                ? Place::kHeader
                                : Place::kQuery;
        const std::optional<std::string_view> piece =
            FindText(request, place, part.text);
        // A header or query value named in the template must be present as text; when it is
        // absent, the request is refused rather than signed with an empty value.
        if (!piece) {
          return refuse("missing signed " + PlaceName(place) + " " + part.text);
        }
        pieces.push_back(*piece);
        break;
      }
    }
  }

  // Items that do not decode in the expected encoding are skipped; if all of them are skipped,
  // nothing verifies, and the refusal below still reports the count given.
  std::vector<std::string> decoded;
  decoded.reserve(value.signatures.size());
  for (std::string_view s : value.signatures) {
    if (auto bytes = Decode(s, m.encoding)) decoded.push_back(std::move(*bytes));
  }

  bool verified = false;
  if (m.algorithm == Algorithm::kEd25519) {
    std::string message;
    // Ed25519 verifies the whole message in one call, so the pieces are joined into one string
    // here, unlike on the HMAC path.
    for (std::string_view piece : pieces) message.append(piece);
    for (const PkeyPtr& key : m.public_keys) {
      for (const std::string& sig : decoded) {
        // Each key and signature pair gets its own context and init, freed at the end of that
        // iteration.
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        if (ctx == nullptr ||
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr,
                                 key.get()) != 1) {
          return base::Error::New(CryptoFailure("cannot start Ed25519"));
        }
        const int rc = EVP_DigestVerify(
            ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
            sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
            message.size());
        // 0 is a bad signature, a negative value a malformed one: both are
        // a refusal, not a failure of the library.
        ERR_clear_error();
        // The loops stop at the first key and signature that verify.
        if (rc == 1) verified = true;
        if (verified) break;
      }
      if (verified) break;
    }
  } else {
    // Each key gets its own HMAC over all pieces in template order, and the loop stops at the
    // first key that matches any decoded signature.
    for (const std::string& key : m.keys) {
      auto mac = Hmac::New(DigestOf(m.algorithm), key);
      if (!mac.ok()) return mac.error();
      for (std::string_view piece : pieces) {
        if (base::Error err = mac->Update(piece); !err.ok()) return err;
      }
      auto sum = mac->Final();
      if (!sum.ok()) return sum.error();
      for (const std::string& sig : decoded) {
        // The inner loop does not stop on a match, so every decoded signature is compared with
        // this key's sum.
        if (ConstantTimeEqual(sig, *sum)) verified = true;
      }
      if (verified) break;
    }
  }
  // front() always has an item here, since an empty list was refused earlier; decoded, however,
  // may be empty.
  if (!verified) {
    return refuse(base::Format(
        "no signature in %s %s matches (%d given, first %s)",
        PlaceName(m.signature_place), m.signature_name,
        value.signatures.size(), Glimpse(value.signatures.front())));
  }

  // The clock is checked only after a signature verified. Example with tolerance 300 and now at
  // 1000 s: a timestamp of 700 gives skew 300 and passes, 699 gives 301 and is refused as old, and
  // 1301 gives -301 and is refused as ahead.
  if (m.tolerance > 0) {
    // An unparsable timestamp is a refusal and not an error, like any other bad input.
    auto at = ParseSigningTime(timestamp, m.rfc3339);
    if (!at.ok()) return refuse(at.error().message());
    const int64_t now_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())
            .count();
    const int64_t skew = now_seconds - *at;
    if (skew > m.tolerance) {
      return refuse(base::Format(
          "timestamp %d seconds old, beyond the tolerance of %d", skew,
          m.tolerance));
    }
    if (-skew > m.tolerance) {
      return refuse(base::Format(
          "timestamp %d seconds ahead, beyond the tolerance of %d", -skew,
          m.tolerance));
    }
  }
  return SignatureVerdict{true, ""};
}

// ---- Rules ---------------------------------------------------------------------

base::Error PrepareMatchRule(MatchRule& rule) {
  // Rules of other types go on only when they list secrets or a secret file; otherwise they return
  // at once, with LoadedSecrets left unset.
  const bool is_signature = rule.Type == "signature";
  const bool has_list = !rule.Secrets.empty() || !rule.SecretFile.empty();
  if (!is_signature && !has_list) return {};
  std::vector<std::string> secrets;
  // An empty single secret counts as not given, while an empty entry in Secrets is an error
  // reported with its 0-based index.
  if (!rule.Secret.empty()) secrets.push_back(rule.Secret);
  for (size_t i = 0; i < rule.Secrets.size(); ++i) {
    if (rule.Secrets[i].empty()) {
      return base::Error::New(
          base::Format("secrets[%d] is empty", i));
    }
    secrets.push_back(rule.Secrets[i]);
  }
  if (!rule.SecretFile.empty()) {
    // A secret is short; the bound keeps a wrong path (a device, a log)
    // from being read whole.
    constexpr size_t kLongestSecretFile = size_t{1} << 20;
    // The read is bounded at 1 << 20 bytes (1 MiB).
    auto text = base::ReadSecretFile(rule.SecretFile, kLongestSecretFile,
                                     "secret-file");
    if (!text.ok()) {
      return base::Error::New("cannot read secret-file: " +
                              text.error().message());
    }
    std::string secret = std::move(*text);
    if (secret.empty()) {
      return base::Error::New(
          base::Format("secret-file %s is empty", rule.SecretFile));
    }
    secrets.push_back(std::move(secret));
  }
  // The gathered order is secret, then secrets, then the file; New numbers its key errors from 1
  // in that order.
  if (is_signature) {
    if (secrets.empty()) {
      return RuleError("needs a secret, secrets or secret-file");
    }
    auto verifier = SenderSignature::New(rule, secrets);
    if (!verifier.ok()) return verifier.error();
    // Verifier and LoadedSecrets are set only after New succeeds, so a rule that fails here keeps
    // neither.
    rule.Verifier = std::move(*verifier);
  }
  rule.LoadedSecrets = std::move(secrets);
  return {};
}

std::pair<bool, base::Error> MatchSenderSignature(
    const MatchRule& rule, const request::Request& request) {
  // A rule that was never prepared, or whose preparation failed, has no Verifier and gives an
  // error here rather than a false match.
  if (rule.Verifier == nullptr) {
    return {false, RuleError("rule was not prepared at load")};
  }
  // The system clock is read once per call, and Verify receives it as a parameter, so any instant
  // can be passed to it.
  auto verdict = rule.Verifier->Verify(request, std::chrono::system_clock::now());
  if (!verdict.ok()) return {false, verdict.error()};
  // The reason for a refusal goes only to the log under the request ID; the caller sees false with
  // no error.
  if (!verdict->verified) {
    base::log::RequestPrintf(request.ID, "signature not verified: %s\n",
                             verdict->why);
  }
  return {verdict->verified, {}};
}

}  // namespace kestrum::hook
