// Fuzz targets for the request-data parsers: query strings and form bodies,
// JSON and XML payloads, multipart forms and dotted parameter paths.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/targets.h"
#include "hook/argument.h"
#include "request/arena.h"
#include "request/decode_reference.h"
#include "request/json.h"
#include "request/multipart.h"
#include "request/request.h"
#include "request/xml.h"

namespace kestrum::fuzz {
namespace {

using request::DynamicValue;
using request::ValueMap;

// The renderer writes only JSON that the decoder reads back, and the pair
// settles after one pass: invalid UTF-8 is rendered as the escape \ufffd,
// which decodes to U+FFFD and from then on renders as itself.
void CheckRoundTrip(const std::string& rendered) {
  auto decoded = request::DecodeJSON(rendered);
  if (!decoded.ok()) Fail("rendered JSON does not decode: " + rendered);
  std::string second = request::RenderJSON(*decoded);
  auto again = request::DecodeJSON(second);
  if (!again.ok()) Fail("rendered JSON does not decode: " + second);
  if (request::RenderJSON(*again) != second) {
    Fail("rendered JSON changes when decoded again: " + second);
  }
}

// Hands out a body in pieces whose sizes follow a fixed pattern, so that
// delimiters and header line ends fall across reads; with `hinted`, it
// tells how much is left, as a body of declared length does.
class PiecewiseReader : public http::BodyReader {
 public:
  PiecewiseReader(std::string_view body, unsigned seed, bool hinted = false)
      : body_(body), seed_(seed), hinted_(hinted) {}

  boost::asio::awaitable<base::Result<size_t>> Read(char* data,
                                                    size_t size) override {
    seed_ = seed_ * 1103515245u + 12345u;
    size_t want = 1 + (seed_ >> 16) % 97;
    size_t n = std::min({want, size, body_.size() - offset_});
    std::memcpy(data, body_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

  std::optional<uint64_t> Remaining() const override {
    if (!hinted_) return std::nullopt;
    return body_.size() - offset_;
  }

 private:
  std::string_view body_;
  size_t offset_ = 0;
  unsigned seed_;
  bool hinted_;
};

// A multipart parse as text: the error, or every value and file part with
// its content (read back from disk for a spooled one).
std::string DescribeForm(
    const base::Result<std::unique_ptr<request::MultipartForm>>& form) {
  if (!form.ok()) return "error: " + form.error().message();
  std::string out;
  for (const auto& [name, values] : (*form)->values) {
    for (const std::string& v : values) out += "value " + name + "=" + v + "\n";
  }
  for (const auto& [name, parts] : (*form)->files) {
    for (const request::MultipartFile& file : parts) {
      auto content = file.Open();
      if (!content.ok()) Fail("stored part cannot be read: " + name);
      out += "file " + name + " " + file.filename +
             (file.temp_path.empty() ? " memory " : " disk ") + *content +
             "\n";
      for (const auto& [key, values] : file.headers) {
        for (const std::string& v : values) out += key + ": " + v + "\n";
      }
    }
  }
  return out;
}

// Parses `body` to its end, the fast way or the plain one.
base::Result<std::unique_ptr<request::MultipartForm>> ParseForm(
    std::string_view body, unsigned seed, bool hinted,
    const std::string& content_type, int64_t budget, bool fast) {
  PiecewiseReader reader(body, seed, hinted);
  boost::asio::io_context io;
  std::optional<base::Result<std::unique_ptr<request::MultipartForm>>> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Two awaits, not one of a conditional: GCC 12 mishandles the
        // awaitable temporaries of a conditional inside co_await (a crash).
        if (fast) {
          out.emplace(co_await request::ParseMultipartForm(
              reader, content_type, budget));
        } else {
          out.emplace(co_await request::ParseMultipartFormPlain(
              reader, content_type, budget));
        }
      },
      boost::asio::detached);
  io.run();
  if (!out) Fail("multipart parse did not complete");
  return std::move(*out);
}

}  // namespace

void FuzzQuery(std::string_view input) {
  base::Error first_error;
  request::MultiMap parsed = request::ParseQueryString(input, &first_error);
  request::Request r;
  r.ParseQuery(parsed);
  r.Body = std::string(input);
  r.ContentType = "application/x-www-form-urlencoded";
  (void)r.ParseFormPayload();
  CheckRoundTrip(request::RenderJSON(r.Payload));
}

void FuzzJson(std::string_view input) {
  auto decoded = request::DecodeJSON(input);
  // Whichever path DecodeJSON took, the careful decoder has the last word.
  auto careful = request::DecodeJSONCareful(input);
  if (decoded.ok() != careful.ok()) {
    Fail("JSON decoding and the careful decoder disagree on success");
  }
  if (decoded.ok() && !(*decoded == *careful)) {
    Fail("JSON decoding differs from the careful decoder: " +
         request::RenderJSON(*decoded) + " vs " +
         request::RenderJSON(*careful));
  }
  if (!decoded.ok() &&
      decoded.error().message() != careful.error().message()) {
    Fail("JSON error differs from the careful decoder: " +
         decoded.error().message() + " vs " + careful.error().message());
  }
  if (decoded.ok()) CheckRoundTrip(request::RenderJSON(*decoded));
  // The record decodes into its arena; a copy of the payload outlives it.
  auto r = std::make_unique<request::Request>();
  r->Body = std::string(input);
  r->ContentType = "application/json";
  if (r->ParseJSONPayload().ok()) {
    ValueMap copy = r->Payload;
    std::string rendered = request::RenderJSON(r->Payload);
    r.reset();
    if (request::RenderJSON(copy) != rendered) {
      Fail("a copy of the payload differs from it: " + rendered);
    }
    CheckRoundTrip(rendered);
  }
}

void FuzzXml(std::string_view input) {
  auto parsed = request::XMLToMap(input);
  if (parsed.ok()) CheckRoundTrip(request::RenderJSON(*parsed));
  // Built in an arena, the map is the same, and so is the one of the
  // decoder before its children were merged at the close of each element.
  request::Arena arena;
  auto in_arena = request::XMLToMap(input, &arena);
  auto reference = request::reference::XMLToMap(input);
  if (in_arena.ok() != reference.ok() || parsed.ok() != reference.ok()) {
    Fail("XML decoders disagree on success");
  }
  if (!reference.ok()) {
    if (in_arena.error().message() != reference.error().message() ||
        parsed.error().message() != reference.error().message()) {
      Fail("XML errors differ: " + in_arena.error().message() + " vs " +
           reference.error().message());
    }
    return;
  }
  if (!(*parsed == *reference) || !(*in_arena == *reference)) {
    Fail("XML maps differ: " + request::RenderJSON(*in_arena) + " vs " +
         request::RenderJSON(*reference));
  }
}

// Input: the Content-Type value, a line end, then the body. Parts larger
// than 256 bytes go to temporary files, which must all be gone once the
// form is. With the body's length known, and a budget of 256 bytes or of
// 1 MiB (file parts then read in place), the fast way and the plain way
// give the same form or the same error.
void FuzzMultipart(std::string_view input) {
  size_t eol = input.find('\n');
  std::string content_type = "multipart/form-data; boundary=XyZ";
  std::string_view body = input;
  if (eol != std::string_view::npos && eol < 200) {
    content_type = std::string(input.substr(0, eol));
    body = input.substr(eol + 1);
  }
  {
    PiecewiseReader reader(body, static_cast<unsigned>(input.size()));
    boost::asio::io_context io;
    std::optional<base::Result<std::unique_ptr<request::MultipartForm>>> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          out.emplace(co_await request::ParseMultipartForm(reader, content_type,
                                                           256));
        },
        boost::asio::detached);
    io.run();
    if (!out) Fail("multipart parse did not complete");
    if (out->ok()) {
      for (const auto& [name, parts] : (**out)->files) {
        for (const request::MultipartFile& file : parts) {
          auto content = file.Open();
          if (!content.ok()) Fail("stored part cannot be read: " + name);
        }
      }
    }
  }
  for (int64_t budget : {int64_t{256}, int64_t{1} << 20}) {
    const auto seed = static_cast<unsigned>(input.size() + budget);
    std::string plain = DescribeForm(
        ParseForm(body, seed, true, content_type, budget, false));
    std::string fast =
        DescribeForm(ParseForm(body, seed, true, content_type, budget, true));
    if (fast != plain) Fail("fast and plain multipart parses differ");
  }
  CheckNoTempFiles();
}

// Input: the dotted path, a line end, then a JSON object to address (a
// fixed object when the rest is not one).
void FuzzParams(std::string_view input) {
  size_t eol = input.find('\n');
  std::string_view path = input.substr(0, eol);
  ValueMap map;
  bool decoded = false;
  if (eol != std::string_view::npos) {
    auto parsed = request::DecodeJSONObject(input.substr(eol + 1));
    if (parsed.ok()) {
      map = std::move(*parsed);
      decoded = true;
    }
  }
  if (!decoded) {
    auto fixed = request::DecodeJSONObject(
        R"({"a":{"b":[1,{"c":"d"}],"x.y":true},"a.b":null,"list":[[0,1],[2]],)"
        R"("head_commit":{"id":"1481a2de7b2a","message":"Fix"}})");
    map = std::move(*fixed);
  }
  (void)hook::GetParameter(path, map);
  (void)hook::ExtractParameterAsString(path, map);
  DynamicValue as_value = DynamicValue::Map(map);
  (void)hook::ExtractParameterAsString(path, as_value);
  (void)hook::ReplaceParameter(path, map, DynamicValue::String("replaced"));
  (void)hook::ReplaceParameter(path, as_value, DynamicValue::Null());
}

}  // namespace kestrum::fuzz
