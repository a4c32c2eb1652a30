// Payload signature checks: HMAC signatures over request bodies and the
// signed-request scheme with its X-Signature and Date headers.
#ifndef KESTRUM_HOOK_SIGNATURE_H_
#define KESTRUM_HOOK_SIGNATURE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "request/request.h"

namespace kestrum::hook {

// The digests a payload HMAC can use.
enum class Digest { kSHA1, kSHA256, kSHA512 };

// A keyed HMAC computation (OpenSSL EVP_MAC). Movable, not copyable; each
// object is a fresh state owned by one caller, so separate objects may be
// used from any number of threads at once.
class Hmac {
 public:
  // An HMAC with `digest` keyed with the bytes of `key` (which may be
  // empty). Fails only when the crypto library cannot provide the MAC.
  static base::Result<Hmac> New(Digest digest, std::string_view key);

  Hmac(Hmac&&) noexcept;
  Hmac& operator=(Hmac&&) noexcept;
  ~Hmac();

  // Feeds `data` to the computation.
  base::Error Update(std::string_view data);
  // Ends the computation and returns the raw MAC bytes. The object can be
  // fed no more afterwards.
  base::Result<std::string> Final();

 private:
  struct Ctx;
  explicit Hmac(std::unique_ptr<Ctx> ctx);
  std::unique_ptr<Ctx> ctx_;
};

// True when `a` and `b` have the same length and bytes. The time taken
// depends on the lengths only, never on where the bytes differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The errors of a failed signature comparison (kind kSignature).
// "invalid payload signature %s%s" with `signature` in fields().key and no
// signatures list; the signed-request check uses it.
base::Error SignatureError(std::string signature);
// "invalid payload signatures [a b]%s" with the tried `signatures` in
// fields().signatures; the suffix is " on empty payload" when
// `empty_payload`.
base::Error PayloadSignaturesError(std::vector<std::string> signatures,
                                   bool empty_payload);

// The payload HMAC checks with SHA-1 (prefix "sha1="), SHA-256 ("sha256=")
// and SHA-512 ("sha512="). Return the expected MAC in lowercase hex and no
// error when one signature of `signature` (see ExtractSignatures) equals
// it. Errors: "signature validation secret can not be empty" (generic;
// the expected MAC is then empty), PayloadSignaturesError when nothing
// matches.
std::pair<std::string, base::Error> CheckPayloadSignature(
    std::string_view payload, std::string_view secret,
    std::string_view signature);
std::pair<std::string, base::Error> CheckPayloadSignature256(
    std::string_view payload, std::string_view secret,
    std::string_view signature);
std::pair<std::string, base::Error> CheckPayloadSignature512(
    std::string_view payload, std::string_view secret,
    std::string_view signature);

// The signatures a header value carries: with a comma, those of
// ExtractCommaSeparatedValues; without one, the whole value with `prefix`
// removed from its start when it is there.
std::vector<std::string> ExtractSignatures(std::string_view source,
                                           std::string_view prefix);
// The comma-separated parts of `source` that begin with `prefix`, in order
// and with the prefix removed; other parts are dropped. Nothing is trimmed.
std::vector<std::string> ExtractCommaSeparatedValues(std::string_view source,
                                                     std::string_view prefix);

// Feeds `payload` to `mac` and compares its lowercase hex MAC with each of
// `signatures` in constant time. Returns the hex MAC and no error on the
// first match, else the hex MAC and PayloadSignaturesError. A failure of
// the crypto library returns an empty MAC and that (generic) error.
std::pair<std::string, base::Error> ValidateMAC(
    std::string_view payload, Hmac& mac,
    const std::vector<std::string>& signatures);

// The signed-request check over the headers X-Signature and Date of
// `request`: the signature must be the hex HMAC-SHA1 keyed with
// `signing_key` of Body followed by the Date text, and, when `check_date`,
// the date at most 300 seconds away from the current time (either way).
// Returns (false, no error) when either header is missing. Errors:
// "signature validation signing key can not be empty"; a generic error
// naming the header when a header entry is not a string (a JSON-parsed
// header); SignatureError with the provided signature when it differs
// (compared before the date is read); the date parser's generic error;
// SignatureError "outdated" for a date too far away. Only reads `request`.
std::pair<bool, base::Error> CheckScalrSignature(
    const request::Request& request, std::string_view signing_key,
    bool check_date);
// The same, judged at the time `now` rather than the current time.
std::pair<bool, base::Error> CheckScalrSignatureAt(
    const request::Request& request, std::string_view signing_key,
    bool check_date, std::chrono::system_clock::time_point now);

// Parses a signed-request date, "Mon 02 Jan 2006 15:04:05 MST" (no comma
// after the weekday; one or more spaces between fields; one- or two-digit
// hour), into seconds since the Unix epoch. Zones: UTC and GMT are UTC,
// GMT+N / GMT-N (N up to 14) that many hours east / west, an abbreviation
// the local time zone uses around that date its offset there, any other
// abbreviation (3 to 5 capital letters, or a sign and 2 or 4 digits) UTC.
// The weekday name is not checked against the date. Errors are generic,
// "cannot parse date %q: <reason>".
base::Result<int64_t> ParseSignedRequestDate(std::string_view date);

}  // namespace kestrum::hook

#endif  // KESTRUM_HOOK_SIGNATURE_H_
