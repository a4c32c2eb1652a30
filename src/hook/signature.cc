// HMAC payload signatures, the signed-request check and its date parser.
#include "hook/signature.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <time.h>

#include <array>
#include <cmath>
#include <cstring>
#include <optional>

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

// ---- Signed-request dates -------------------------------------------------

constexpr std::string_view kLayout = "Mon 02 Jan 2006 15:04:05 MST";
constexpr std::array<std::string_view, 7> kWeekdays = {
    "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsLeapYear(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The offset east of UTC, in seconds, that the local time zone gives the
// abbreviation `name` around the wall-clock time `wall` (seconds since the
// epoch as if that wall time were UTC). The zone names in effect at several
// points of the surrounding year are tried, so that both the standard and
// the daylight-saving name of that date are found; a name whose offset
// actually applies at `wall` is preferred, as an abbreviation may stand
// for two offsets.
std::optional<int64_t> LocalZoneOffset(std::string_view name, int64_t wall) {
  static const bool tz_ready = [] {
    tzset();
    return true;
  }();
  (void)tz_ready;
  constexpr int64_t kDay = 86400;
  const int64_t probes[] = {wall, wall - 91 * kDay, wall + 91 * kDay,
                            wall - 182 * kDay, wall + 182 * kDay};
  std::optional<int64_t> fallback;
  for (int64_t probe : probes) {
    time_t t = static_cast<time_t>(probe);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr || tm.tm_zone == nullptr) continue;
    if (name != tm.tm_zone) continue;
    const int64_t offset = tm.tm_gmtoff;
    time_t instant = static_cast<time_t>(wall - offset);
    struct tm at {};
    if (localtime_r(&instant, &at) != nullptr && at.tm_zone != nullptr &&
        name == at.tm_zone) {
      return static_cast<int64_t>(at.tm_gmtoff);
    }
    if (!fallback) fallback = offset;
  }
  return fallback;
}

// Reads a signed-request date field by field.
class DateParser {
 public:
  explicit DateParser(std::string_view date) : date_(date), rest_(date) {}

  base::Result<int64_t> Parse() {
    if (!Name(kWeekdays)) return Fail("weekday name expected");
    if (!Spaces("weekday")) return error_;
    auto day = Number(2, 2);
    if (!day) return Fail("two-digit day of the month expected");
    if (!Spaces("day")) return error_;
    auto month = Name(kMonths);
    if (!month) return Fail("month name expected");
    if (!Spaces("month")) return error_;
    auto year = Number(4, 4);
    if (!year) return Fail("four-digit year expected");
    if (!Spaces("year")) return error_;
    auto hour = Number(1, 2);
    if (!hour) return Fail("hour expected");
    if (!Literal(':')) return Fail("\":\" expected after the hour");
    auto minute = Number(2, 2);
    if (!minute) return Fail("two-digit minute expected");
    if (!Literal(':')) return Fail("\":\" expected after the minute");
    auto second = Number(2, 2);
    if (!second) return Fail("two-digit second expected");
    if (!Spaces("time")) return error_;
    std::string_view zone = rest_;
    if (zone.empty()) return Fail("time zone expected");

    const int m = *month + 1;
    if (*day < 1 || *day > DaysInMonth(*year, m)) {
      return Fail("day out of range");
    }
    if (*hour > 23) return Fail("hour out of range");
    if (*minute > 59) return Fail("minute out of range");
    if (*second > 59) return Fail("second out of range");
    const int64_t wall = DaysFromCivil(*year, m, static_cast<int>(*day)) *
                             86400 +
                         *hour * 3600 + *minute * 60 + *second;
    auto offset = ZoneOffset(zone, wall);
    if (!offset) return error_;
    return wall - *offset;
  }

 private:
  // Records why the date does not fit.
  void SetError(std::string_view reason) {
    error_ = base::Error::New(
        base::Format("cannot parse date %q as %q: %s", date_, kLayout, reason));
  }
  base::Error Fail(std::string_view reason) {
    SetError(reason);
    return error_;
  }

  // The index of the three-letter name (any letter case) at the front.
  template <size_t N>
  std::optional<int> Name(const std::array<std::string_view, N>& names) {
    if (rest_.size() < 3) return std::nullopt;
    for (size_t i = 0; i < N; ++i) {
      if (base::EqualFoldASCII(rest_.substr(0, 3), names[i])) {
        rest_.remove_prefix(3);
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }

  // One or more spaces after the field `after`.
  bool Spaces(std::string_view after) {
    if (rest_.empty() || rest_.front() != ' ') {
      if (rest_.empty()) {
        SetError(base::Format("text ends after the %s", after));
      } else {
        SetError(base::Format("space expected after the %s, found %q", after,
                          rest_.substr(0, 1)));
      }
      return false;
    }
    while (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
    return true;
  }

  bool Literal(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // A decimal number of `min` to `max` digits.
  std::optional<int64_t> Number(size_t min, size_t max) {
    size_t n = 0;
    int64_t v = 0;
    while (n < max && n < rest_.size() && IsDigit(rest_[n])) {
      v = v * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n < min || (n < rest_.size() && IsDigit(rest_[n]))) {
      return std::nullopt;
    }
    rest_.remove_prefix(n);
    return v;
  }

  // The offset east of UTC, in seconds, of the zone abbreviation `zone`.
  std::optional<int64_t> ZoneOffset(std::string_view zone, int64_t wall) {
    if (zone == "UTC") return 0;
    if (zone.starts_with("GMT")) {
      std::string_view hours = zone.substr(3);
      if (hours.empty()) return 0;
      const char sign = hours.front();
      hours.remove_prefix(1);
      int64_t h = 0;
      bool ok = (sign == '+' || sign == '-') && !hours.empty() &&
                hours.size() <= 2;
      for (char c : hours) {
        ok = ok && IsDigit(c);
        h = h * 10 + (c - '0');
      }
      // 14 hours is the widest offset any place uses.
      if (!ok || h > 14) {
        SetError(base::Format("bad GMT offset %q", zone));
        return std::nullopt;
      }
      return (sign == '-' ? -h : h) * 3600;
    }
    bool letters = zone.size() >= 3 && zone.size() <= 5;
    for (char c : zone) letters = letters && IsLetter(c);
    // Some zones are abbreviated by their offset, "+04" or "-0330"; such a
    // name counts only when the local zone uses it, as taking an unknown
    // numeric name for UTC would silently misread the time.
    bool numeric = (zone.size() == 3 || zone.size() == 5) &&
                   (zone.front() == '+' || zone.front() == '-');
    for (char c : zone.substr(numeric ? 1 : 0)) numeric = numeric && IsDigit(c);
    if (!letters && !numeric) {
      SetError(base::Format("bad time zone abbreviation %q", zone));
      return std::nullopt;
    }
    if (auto local = LocalZoneOffset(zone, wall)) return local;
    if (numeric) {
      SetError(base::Format("unknown time zone %q", zone));
      return std::nullopt;
    }
    return 0;
  }

  std::string_view date_;
  std::string_view rest_;
  base::Error error_;
};

base::Error NotAString(std::string_view header) {
  return base::Error::New(
      base::Format("signature header %s is not a string", header));
}

}  // namespace

// ---- Hmac --------------------------------------------------------------

struct Hmac::Ctx {
  explicit Ctx(EVP_MAC_CTX* c) : ctx(c) {}
  ~Ctx() { EVP_MAC_CTX_free(ctx); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  EVP_MAC_CTX* ctx;
};

Hmac::Hmac(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
Hmac::Hmac(Hmac&&) noexcept = default;
Hmac& Hmac::operator=(Hmac&&) noexcept = default;
Hmac::~Hmac() = default;

base::Result<Hmac> Hmac::New(Digest digest, std::string_view key) {
  EVP_MAC* mac = HmacAlgorithm();
  if (mac == nullptr) return base::Error::New(CryptoError("HMAC unavailable"));
  auto ctx = std::make_unique<Ctx>(EVP_MAC_CTX_new(mac));
  if (ctx->ctx == nullptr) {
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
  if (EVP_MAC_init(ctx->ctx, key_bytes, key.size(), params) != 1) {
    return base::Error::New(CryptoError("cannot start the HMAC"));
  }
  return Hmac(std::move(ctx));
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

base::Result<int64_t> ParseSignedRequestDate(std::string_view date) {
  return DateParser(date).Parse();
}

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
    return {false, SignatureError(provided->text())};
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
