// HMAC payload signatures and the signed-request check.
#include "hook/signature.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"
#include "request/value.h"

namespace kestrum::hook {
namespace {

using request::DynamicValue;

constexpr char kEmptySecret[] = "signature validation secret can not be empty";
constexpr char kEmptySigningKey[] =
    "signature validation signing key can not be empty";
// How far a signed request's date may lie from the current time, either way.
constexpr double kMaxDateSkewSeconds = 300;

const char* DigestName(Digest digest) {
  switch (digest) {
    case Digest::kSHA1:
      return "SHA1";
    case Digest::kSHA256:
      return "SHA256";
    case Digest::kSHA512:
      return "SHA512";
  }
  return "SHA256";
}

// The crypto library's most recent error, for messages.
std::string CryptoError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return std::string(what) + ": " + buf;
}

// The HMAC algorithm, fetched once: fetching looks it up in the provider
// store, and the fetched object is immutable and safe to share between
// threads. It is kept for the life of the process.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

std::pair<std::string, base::Error> CheckPayload(Digest digest,
                                                 std::string_view prefix,
                                                 std::string_view payload,
                                                 std::string_view secret,
                                                 std::string_view signature) {
  if (secret.empty()) return {"", base::Error::New(kEmptySecret)};
  std::vector<std::string> signatures = ExtractSignatures(signature, prefix);
  auto mac = Hmac::New(digest, secret);
  if (!mac.ok()) return {"", mac.error()};
  return ValidateMAC(payload, *mac, signatures);
}

base::Error NotAString(std::string_view header) {
  return base::Error::New(
      base::Format("signature header %s is not a string", header));
}

}  // namespace

// ---- Hmac --------------------------------------------------------------

namespace {

// A keyed HMAC state that has taken no data yet, kept per thread and per
// digest for the key it was made with. Starting a computation costs the
// lookup of the digest in the provider store and the hashing of the key;
// with the same key as the last time (a hook's secret, request after
// request) a copy of the kept state does both at once, and a finished
// computation under that key comes back as a spare that is reset to the
// keyed state, which costs less than a copy.
struct KeyedState {
  KeyedState() = default;
  KeyedState(const KeyedState&) = delete;
  KeyedState& operator=(const KeyedState&) = delete;
  ~KeyedState() { Clear(); }

  void Clear() {
    for (EVP_MAC_CTX* c : spares) EVP_MAC_CTX_free(c);
    spares.clear();
    EVP_MAC_CTX_free(ctx);
    ctx = nullptr;
  }

  std::string key;
  EVP_MAC_CTX* ctx = nullptr;
  // Names the key this state was made with, unique in the process: a
  // computation finished on another thread, or after the key changed,
  // never becomes a spare here.
  uint64_t family = 0;
  std::vector<EVP_MAC_CTX*> spares;
};

// Spares kept per digest and thread: as many computations as a thread
// runs at once, commonly one.
constexpr size_t kMaxSpares = 4;

std::atomic<uint64_t> next_family{1};

KeyedState* KeptStates() {
  thread_local KeyedState kept[3];
  return kept;
}

}  // namespace

struct Hmac::Ctx {
  Ctx(EVP_MAC_CTX* c, int digest, uint64_t family)
      : ctx(c), digest(digest), family(family) {}
  ~Ctx() {
    if (ctx == nullptr) return;
    KeyedState& state = KeptStates()[digest];
    if (state.family == family && state.spares.size() < kMaxSpares) {
      state.spares.push_back(ctx);
    } else {
      EVP_MAC_CTX_free(ctx);
    }
  }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  EVP_MAC_CTX* ctx;
  int digest;
  uint64_t family;
};

Hmac::Hmac(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
Hmac::Hmac(Hmac&&) noexcept = default;
Hmac& Hmac::operator=(Hmac&&) noexcept = default;
Hmac::~Hmac() = default;

namespace {

// A new state for `digest` keyed with `key` into `out`; the error when the
// crypto library cannot make it.
base::Error NewKeyedState(EVP_MAC* mac, Digest digest, std::string_view key,
                          EVP_MAC_CTX** out) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) {
    return base::Error::New(CryptoError("cannot create an HMAC context"));
  }
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(
          OSSL_MAC_PARAM_DIGEST, const_cast<char*>(DigestName(digest)), 0),
      OSSL_PARAM_construct_end()};
  // A null key would mean "keep the previous key"; an empty key is a valid
  // key of no bytes, so it gets a pointer of its own.
  static const unsigned char kNoBytes = 0;
  const auto* key_bytes = key.empty()
                              ? &kNoBytes
                              : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx, key_bytes, key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return base::Error::New(CryptoError("cannot start the HMAC"));
  }
  *out = ctx;
  return base::Error();
}

}  // namespace

base::Result<Hmac> Hmac::New(Digest digest, std::string_view key) {
  EVP_MAC* mac = HmacAlgorithm();
  if (mac == nullptr) return base::Error::New(CryptoError("HMAC unavailable"));
  const int index = static_cast<int>(digest);
  KeyedState& state = KeptStates()[index];
  const bool same_key =
      state.ctx != nullptr && state.key.size() == key.size() &&
      (key.empty() ||
       CRYPTO_memcmp(state.key.data(), key.data(), key.size()) == 0);
  if (!same_key) {
    EVP_MAC_CTX* fresh = nullptr;
    if (base::Error err = NewKeyedState(mac, digest, key, &fresh); !err.ok()) {
      return err;
    }
    state.Clear();
    state.ctx = fresh;
    state.key.assign(key);
    state.family = next_family.fetch_add(1, std::memory_order_relaxed);
  }
  EVP_MAC_CTX* ctx = nullptr;
  while (ctx == nullptr && !state.spares.empty()) {
    ctx = state.spares.back();
    state.spares.pop_back();
    // A null key: back to the state right after keying.
    if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) {
      ERR_clear_error();
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  if (ctx == nullptr) ctx = EVP_MAC_CTX_dup(state.ctx);
  if (ctx == nullptr) {
    return base::Error::New(CryptoError("cannot create an HMAC context"));
  }
  return Hmac(std::make_unique<Ctx>(ctx, index, state.family));
}

base::Error Hmac::Update(std::string_view data) {
  if (ctx_ == nullptr) return base::Error::New("HMAC already finished");
  if (data.empty()) return base::Error();
  if (EVP_MAC_update(ctx_->ctx,
                     reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return base::Error::New(CryptoError("cannot feed the HMAC"));
  }
  return base::Error();
}

base::Result<std::string> Hmac::Final() {
  if (ctx_ == nullptr) return base::Error::New("HMAC already finished");
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  const int rc = EVP_MAC_final(ctx_->ctx, out, &len, sizeof(out));
  ctx_.reset();
  if (rc != 1) return base::Error::New(CryptoError("cannot end the HMAC"));
  return std::string(reinterpret_cast<const char*>(out), len);
}

// ---- Comparison, encoding and errors ---------------------------------------

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length is public (hex of a fixed-size MAC); only the bytes must not
  // leak through timing.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Error SignatureError(std::string signature) {
  std::string message =
      base::Format("invalid payload signature %s%s", signature, "");
  base::ErrorFields fields;
  fields.key = std::move(signature);
  return base::Error::Make(base::ErrorKind::kSignature, std::move(message),
                           std::move(fields));
}

base::Error PayloadSignaturesError(std::vector<std::string> signatures,
                                   bool empty_payload) {
  std::string message =
      base::Format("invalid payload signatures %s%s", signatures,
                   empty_payload ? " on empty payload" : "");
  base::ErrorFields fields;
  fields.signatures = std::move(signatures);
  fields.empty_payload = empty_payload;
  return base::Error::Make(base::ErrorKind::kSignature, std::move(message),
                           std::move(fields));
}

// ---- Payload checks ---------------------------------------------------------

std::pair<std::string, base::Error> CheckPayloadSignature(
    std::string_view payload, std::string_view secret,
    std::string_view signature) {
  return CheckPayload(Digest::kSHA1, "sha1=", payload, secret, signature);
}

std::pair<std::string, base::Error> CheckPayloadSignature256(
    std::string_view payload, std::string_view secret,
    std::string_view signature) {
  return CheckPayload(Digest::kSHA256, "sha256=", payload, secret, signature);
}

std::pair<std::string, base::Error> CheckPayloadSignature512(
    std::string_view payload, std::string_view secret,
    std::string_view signature) {
  return CheckPayload(Digest::kSHA512, "sha512=", payload, secret, signature);
}

std::vector<std::string> ExtractSignatures(std::string_view source,
                                           std::string_view prefix) {
  if (source.find(',') != std::string_view::npos) {
    return ExtractCommaSeparatedValues(source, prefix);
  }
  if (source.starts_with(prefix)) source.remove_prefix(prefix.size());
  return {std::string(source)};
}

std::vector<std::string> ExtractCommaSeparatedValues(std::string_view source,
                                                     std::string_view prefix) {
  std::vector<std::string> out;
  for (std::string& part : base::Split(source, ",")) {
    if (part.starts_with(prefix)) out.push_back(part.substr(prefix.size()));
  }
  return out;
}

std::pair<std::string, base::Error> ValidateMAC(
    std::string_view payload, Hmac& mac,
    const std::vector<std::string>& signatures) {
  if (base::Error err = mac.Update(payload); !err.ok()) return {"", err};
  auto sum = mac.Final();
  if (!sum.ok()) return {"", sum.error()};
  std::string expected = base::HexEncode(*sum);
  for (const std::string& signature : signatures) {
    if (ConstantTimeEqual(signature, expected)) return {expected, {}};
  }
  return {std::move(expected),
          PayloadSignaturesError(signatures, payload.empty())};
}

// ---- Signed requests ----------------------------------------------------------

std::pair<bool, base::Error> CheckScalrSignature(
    const request::Request& request, std::string_view signing_key,
    bool check_date) {
  return CheckScalrSignatureAt(request, signing_key, check_date,
                               std::chrono::system_clock::now());
}

std::pair<bool, base::Error> CheckScalrSignatureAt(
    const request::Request& request, std::string_view signing_key,
    bool check_date, std::chrono::system_clock::time_point now) {
  const DynamicValue* provided = request.Headers.Find("X-Signature");
  const DynamicValue* date = request.Headers.Find("Date");
  if (provided == nullptr || date == nullptr) return {false, {}};
  if (signing_key.empty()) return {false, base::Error::New(kEmptySigningKey)};
  // Headers hold text unless parse-parameters-as-json replaced one with a
  // decoded JSON value, which cannot be a signature or a date.
  if (provided->kind() != DynamicValue::Kind::kString) {
    return {false, NotAString("X-Signature")};
  }
  if (date->kind() != DynamicValue::Kind::kString) {
    return {false, NotAString("Date")};
  }

  auto mac = Hmac::New(Digest::kSHA1, signing_key);
  if (!mac.ok()) return {false, mac.error()};
  if (base::Error err = mac->Update(request.Body); !err.ok()) {
    return {false, err};
  }
  if (base::Error err = mac->Update(date->text()); !err.ok()) {
    return {false, err};
  }
  auto sum = mac->Final();
  if (!sum.ok()) return {false, sum.error()};
  if (!ConstantTimeEqual(provided->text(), base::HexEncode(*sum))) {
    return {false, SignatureError(std::string(provided->text()))};
  }
  if (!check_date) return {true, {}};

  auto signed_at = ParseSignedRequestDate(date->text());
  if (!signed_at.ok()) return {false, signed_at.error()};
  // In floating-point seconds: the parsed date may lie centuries away, out
  // of the range of a nanosecond time point.
  const double now_seconds =
      std::chrono::duration<double>(now.time_since_epoch()).count();
  const double skew = std::fabs(now_seconds - static_cast<double>(*signed_at));
  if (skew > kMaxDateSkewSeconds) return {false, SignatureError("outdated")};
  return {true, {}};
}

}  // namespace kestrum::hook
