// Fuzz target for the sender-signature parsers: the signed-text template,
// the signature value and the signing time, and a verification that runs
// them over a request built from the input.
#include <chrono>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "hook/hook.h"
#include "hook/sender_signature.h"
#include "request/request.h"

namespace kestrum::fuzz {
namespace {

// The template text a part list reads back from.
std::string Render(const std::vector<hook::SignedPart>& parts) {
  std::string out;
  for (const hook::SignedPart& p : parts) {
    switch (p.kind) {
      case hook::SignedPart::Kind::kText:
        for (char c : p.text) {
          out.push_back(c);
          if (c == '{' || c == '}') out.push_back(c);
        }
        break;
      case hook::SignedPart::Kind::kBody:
        out += "{body}";
        break;
      case hook::SignedPart::Kind::kTimestamp:
        out += "{t}";
        break;
      case hook::SignedPart::Kind::kHeader:
        out += "{header:" + p.text + "}";
        break;
      case hook::SignedPart::Kind::kQuery:
        out += "{query:" + p.text + "}";
        break;
    }
  }
  return out;
}

bool Within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() &&
         part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

// Input: a template, a NUL byte, then a signature value; the value's first
// byte (when there is one) picks the item format.
void FuzzSignature(std::string_view input) {
  const size_t nul = input.find('\0');
  const std::string_view tmpl = input.substr(0, nul);
  const std::string_view value =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  auto parts = hook::ParseSignedTemplate(tmpl);
  if (parts.ok()) {
    for (size_t i = 0; i < parts->size(); ++i) {
      const hook::SignedPart& p = (*parts)[i];
      if (p.kind == hook::SignedPart::Kind::kText && p.text.empty()) {
        Fail("an empty text part");
      }
      if (i > 0 && p.kind == hook::SignedPart::Kind::kText &&
          (*parts)[i - 1].kind == hook::SignedPart::Kind::kText) {
        Fail("two text parts in a row");
      }
      if ((p.kind == hook::SignedPart::Kind::kHeader ||
           p.kind == hook::SignedPart::Kind::kQuery) &&
          p.text.empty()) {
        Fail("a header or query part without a name");
      }
    }
    auto again = hook::ParseSignedTemplate(Render(*parts));
    if (!again.ok() || again->size() != parts->size()) {
      Fail("a parsed template does not read back");
    }
    for (size_t i = 0; i < parts->size(); ++i) {
      if ((*again)[i].kind != (*parts)[i].kind ||
          (*again)[i].text != (*parts)[i].text) {
        Fail("a parsed template reads back differently");
      }
    }
  }

  static const hook::SignatureValueFormat kFormats[] = {
      {",", "v1=", "t="}, {" ", "v1,", ""}, {"", "sha256=", ""}, {"", "", ""}};
  const hook::SignatureValueFormat& format =
      kFormats[value.empty() ? 0 : static_cast<unsigned char>(value[0]) % 4];
  hook::SignatureValue parsed = hook::ParseSignatureValue(value, format);
  for (std::string_view s : parsed.signatures) {
    if (!Within(s, value)) Fail("a signature outside the value");
  }
  if (parsed.has_timestamp && !Within(parsed.timestamp, value)) {
    Fail("a timestamp outside the value");
  }
  for (bool rfc3339 : {false, true}) {
    auto t = hook::ParseSigningTime(value, rfc3339);
    if (t.ok() && !rfc3339 && *t < 0) Fail("a negative Unix time");
  }

  // A custom rule over the fuzzed template when it parses, else Stripe's,
  // verifying a request that carries the value in its headers.
  hook::MatchRule rule;
  rule.Type = "signature";
  rule.Secret = "fuzz";
  if (parts.ok()) {
    rule.Signed = std::string(tmpl);
    rule.Signature.Name = "X-Sig";
    rule.Signature.Separator = format.separator;
    rule.Signature.Prefix = format.prefix;
    rule.Signature.TimestampPrefix = format.timestamp_prefix;
    rule.Timestamp.Source = "header";
    rule.Timestamp.Name = "X-Time";
  } else {
    rule.Scheme = "stripe";
  }
  if (!hook::PrepareMatchRule(rule).ok()) return;
  request::Request request;
  request.Body = std::string(tmpl);
  request::MultiMap headers;
  headers["X-Sig"].emplace_back(value);
  headers["Stripe-Signature"].emplace_back(value);
  headers["X-Time"].emplace_back(value.substr(0, 12));
  request.ParseHeaders(headers);
  request.ParseQuery({});
  auto verdict = rule.Verifier->Verify(
      request, std::chrono::system_clock::time_point(std::chrono::seconds(0)));
  if (verdict.ok() && verdict->verified) Fail("a fuzzed signature verified");
  if (verdict.ok() && !verdict->verified && verdict->why.empty()) {
    Fail("a refusal without a reason");
  }
}

}  // namespace kestrum::fuzz
