// Sender signatures: the parsers of signed-text templates, signature values
// and signing times.
#include "hook/sender_signature.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "http/headers.h"

namespace kestrum::hook {

// Splits a signed-text template into parts, left to right: literal text, {body}, {t},
// {header:NAME} and {query:NAME}, with "{{" and "}}" standing for literal braces. Any other use of
// a brace fails the whole parse and gives the offset of the brace. An empty template gives no
// parts.
base::Result<std::vector<SignedPart>> ParseSignedTemplate(
    std::string_view text) {
  std::vector<SignedPart> parts;
  // Appends to the last part when it is text, so a run of literal characters and escaped braces
  // becomes one kText part; for example, "{{literal}}" gives the single text "{literal}".
  auto add_text = [&parts](char c) {
    if (parts.empty() || parts.back().kind != SignedPart::Kind::kText) {
      parts.push_back({SignedPart::Kind::kText, ""});
    }
    parts.back().text.push_back(c);
  };
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '}') {
      // A "}" is only valid when doubled, so "a}b" fails here at offset 1.
      if (i + 1 < text.size() && text[i + 1] == '}') {
        add_text('}');
        i += 2;
        continue;
      }
      return base::Error::New(
          base::Format("signed template: lone \"}\" at offset %d", i));
    }
    if (c != '{') {
      add_text(c);
      ++i;
      continue;
    }
    // This is checked before looking for a closing brace, so "{{" is never read as the start of a
    // placeholder.
    if (i + 1 < text.size() && text[i + 1] == '{') {
      add_text('{');
      i += 2;
      continue;
    }
    // The first "}" after the opening brace ends the placeholder, and there is no nesting: "{a{b}"
    // yields the part "a{b", which is then refused as unknown.
    const size_t close = text.find('}', i);
    if (close == std::string_view::npos) {
      return base::Error::New(
          base::Format("signed template: unclosed \"{\" at offset %d", i));
    }
    const std::string_view part = text.substr(i + 1, close - i - 1);
    const size_t colon = part.find(':');
    // With no colon, the whole part is the kind and the name is empty. With a colon, the kind is
    // what precedes the first colon, and the name may itself hold colons.
    const std::string_view kind = part.substr(0, colon);
    const std::string_view name =
        colon == std::string_view::npos ? "" : part.substr(colon + 1);
    // Kinds are compared exactly, so "{T}" and "{bodies}" are unknown. body and t take no name,
    // while header and query need a non-empty one, so "{header}" and "{header:}" both fail.
    if (colon == std::string_view::npos && kind == "body") {
      parts.push_back({SignedPart::Kind::kBody, ""});
    } else if (colon == std::string_view::npos && kind == "t") {
      parts.push_back({SignedPart::Kind::kTimestamp, ""});
    } else if (colon != std::string_view::npos && !name.empty() &&
               (kind == "header" || kind == "query")) {
      if (kind == "header") {
        // Header names are stored canonicalized, so "webhook-id" becomes "Webhook-Id"; query names
        // are kept as written.
        parts.push_back(
            {SignedPart::Kind::kHeader, http::CanonicalHeaderKey(name)});
      } else {
        parts.push_back({SignedPart::Kind::kQuery, std::string(name)});
      }
    } else {
      return base::Error::New(base::Format(
          "signed template: unknown part %q at offset %d", part, i));
    }
    i = close + 1;
  }
  return parts;
}

// Splits a signature header value into items at each separator, or takes the whole value as one
// item when the separator is empty. An item with the timestamp prefix gives the timestamp, an item
// with the signature prefix gives a signature with the prefix cut off, and other items are
// dropped. Signatures are views into `value`, so its buffer must outlive the result.
SignatureValue ParseSignatureValue(std::string_view value,
                                   const SignatureValueFormat& format) {
  SignatureValue out;
  auto take = [&out, &format](std::string_view item) {
    // The timestamp test runs first, so an item with the timestamp prefix is never taken as a
    // signature. Only the first such item counts: "t=1,t=2,v1=x" gives the timestamp "1".
    if (!format.timestamp_prefix.empty() &&
        item.starts_with(format.timestamp_prefix)) {
      if (!out.has_timestamp) {
        out.timestamp = item.substr(format.timestamp_prefix.size());
        out.has_timestamp = true;
      }
      return;
    }
    // An empty prefix accepts every item, so ",," with separator "," yields three empty
    // signatures.
    if (item.starts_with(format.prefix)) {
      out.signatures.push_back(item.substr(format.prefix.size()));
    }
  };
  if (format.separator.empty()) {
    take(value);
    return out;
  }
  // The last piece has no separator after it: find returns npos, substr takes the rest, and the
  // loop stops after taking it.
  while (true) {
    const size_t at = value.find(format.separator);
    take(value.substr(0, at));
    if (at == std::string_view::npos) break;
    value.remove_prefix(at + format.separator.size());
  }
  return out;
}

namespace {

// Reads exactly `count` decimal digits at `at` into `out`. It fails if the text is too short or
// any of those characters is not a digit, and `out` may be partly set on failure.
bool ReadDigits(std::string_view text, size_t at, size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so the leap day falls at the end of the year and the day-of-year
  // formula needs no leap test.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked check for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

// Returns Unix seconds for a signing time. The text is either a plain run of decimal digits, or an
// RFC 3339 date-time with a zone, shifted to UTC. Every malformed input gives the same error,
// which quotes the text.
base::Result<int64_t> ParseSigningTime(std::string_view text, bool rfc3339) {
  auto fail = [text] {
    return base::Error::New(base::Format("cannot read timestamp %q", text));
  };
  if (!rfc3339) {
    // At most 18 digits: no overflow, and far beyond any real clock.
    if (text.empty() || text.size() > 18) return fail();
    int64_t seconds = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return fail();
      seconds = seconds * 10 + (c - '0');
    }
    return seconds;
  }
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int year, month, day, hour, minute, second;
  // Twenty characters is the shortest form: nineteen for the date and time plus a one-character
  // zone. The length check keeps the fixed-position reads in range.
  if (text.size() < 20 || !ReadDigits(text, 0, 4, year) || text[4] != '-' ||
      !ReadDigits(text, 5, 2, month) || text[7] != '-' ||
      !ReadDigits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !ReadDigits(text, 11, 2, hour) || text[13] != ':' ||
      !ReadDigits(text, 14, 2, minute) || text[16] != ':' ||
      !ReadDigits(text, 17, 2, second)) {
    return fail();
  }
  // Each field is range-checked on its own, not against its month. Second 60 is accepted.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return fail();
  }
  size_t i = 19;
  // A fraction needs at least one digit, so "...00.Z" fails. The fraction is skipped, which
  // truncates the result to whole seconds.
  if (i < text.size() && text[i] == '.') {
    ++i;
    const size_t digits_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits_start) return fail();
  }
  // A zone is required, so text that ends after the seconds or the fraction fails.
  if (i >= text.size()) return fail();
  int offset_seconds = 0;
  if (text[i] == 'Z' || text[i] == 'z') {
    ++i;
  } else if (text[i] == '+' || text[i] == '-') {
    int oh, om;
    if (!ReadDigits(text, i + 1, 2, oh) || i + 3 >= text.size() ||
        text[i + 3] != ':' || !ReadDigits(text, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return fail();
    }
    // The offset is subtracted below, so "21:30:00+01:30" has an offset of 5400 and yields
    // 20:00:00 UTC.
    offset_seconds = (oh * 60 + om) * 60 * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail();
  }
  // Nothing may follow the zone, so "...Zjunk" fails.
  if (i != text.size()) return fail();
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
         second - offset_seconds;
}

}  // namespace kestrum::hook
