// Micro-benchmarks of the request path's CPU work, on a 25 KB push event in
// GitHub's shape (bench/data): payload decoding (JSON, form, XML), multipart
// parsing, a trigger rule of the usual HMAC + branch kind, an expression and
// a hooks-file template. Run with `make bench-micro`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "base/heap.h"
#include "bench/bench_util.h"
#include "base/hex.h"
#include "hook/hooks_file.h"
#include "hook/rules.h"
#include "http/handler.h"
#include "lang/expr.h"
#include "lang/template.h"
#include "request/delimiter_search.h"
#include "request/multipart.h"
#include "request/request.h"

namespace kestrum {
namespace {

// The heaps as the server sets them up at start-up: without this, each
// decode of a body whose arena block is freed at the top of the heap pays
// for a trim and the page faults after it, which the server never does.
const bool kServerHeap = (base::KeepFreedMemory(), true);

const std::string& PushJSON() {
  static const std::string data = bench::ReadData("push_event.json");
  return data;
}

template <base::Error (request::Request::*Parse)()>
void DecodePayload(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    request::Request req;
    req.Body = body;
    base::Error err = (req.*Parse)();
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(req.Payload);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}

void BM_DecodeJSON(benchmark::State& state) {
  DecodePayload<&request::Request::ParseJSONPayload>(state, PushJSON());
}
BENCHMARK(BM_DecodeJSON);

// A reference for BM_DecodeJSON that builds a tree too: RapidJSON's own DOM
// parse of the same text, numbers kept as text as ours are.
void BM_RapidJSONAnchor(benchmark::State& state) {
  const std::string& body = PushJSON();
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseNumbersAsStringsFlag>(body.data(), body.size());
    if (doc.HasParseError()) state.SkipWithError("RapidJSON parse error");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_RapidJSONAnchor);

// The anchor that BM_DecodeJSON is judged against: RapidJSON's SAX reader
// over the same bytes with a handler that does nothing, RapidJSON built as
// the server builds it (rapidjson_sse2_bench.cc has it with SSE2 scanning).
void BM_RapidJSONSAXAnchor(benchmark::State& state) {
  const std::string& body = PushJSON();
  for (auto _ : state) {
    rapidjson::Reader reader;
    rapidjson::StringStream stream(body.c_str());
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::ParseResult result = reader.Parse(stream, handler);
    if (result.IsError()) state.SkipWithError("RapidJSON parse error");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_RapidJSONSAXAnchor);

void BM_DecodeForm(benchmark::State& state) {
  static const std::string body = bench::ReadData("push_event.form");
  DecodePayload<&request::Request::ParseFormPayload>(state, body);
}
BENCHMARK(BM_DecodeForm);

void BM_DecodeXML(benchmark::State& state) {
  static const std::string body = bench::ReadData("push_event.xml");
  DecodePayload<&request::Request::ParseXMLPayload>(state, body);
}
BENCHMARK(BM_DecodeXML);

// A form with a text field and a file part of state.range(0) bytes, kept in
// memory (a budget above its size).
// Runs one multipart parse, `parse()` (an awaitable of the parse result),
// to its end on `io`; true when it succeeded.
template <typename Parse>
bool ParseFormOnce(boost::asio::io_context& io, Parse parse) {
  std::optional<base::Result<std::unique_ptr<request::MultipartForm>>> form;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        form.emplace(co_await parse());
      },
      boost::asio::detached);
  io.restart();
  io.run();
  benchmark::DoNotOptimize(form);
  return form && form->ok();
}

void BM_Multipart(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::string body =
      "--XX\r\nContent-Disposition: form-data; name=\"payload\"\r\n\r\n" +
      PushJSON() +
      "\r\n--XX\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"a.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
      std::string(size, 'x') + "\r\n--XX--\r\n";
  boost::asio::io_context io;
  for (auto _ : state) {
    http::StringBodyReader reader(body);
    if (!ParseFormOnce(io, [&] {
          return request::ParseMultipartForm(
              reader, "multipart/form-data; boundary=XX", int64_t{64} << 20);
        })) {
      state.SkipWithError("multipart parse failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_Multipart)->Arg(64 << 10)->Arg(1 << 20);

// The load script's upload: 1 MiB of binary content (a '\r' every 256
// bytes) in a file part, read in pieces of at most 64 KiB as from a socket;
// arg 1: the fast way (file parts read in place), 0: the plain way.
std::string BinaryMiB() {
  std::string blob(1 << 20, '\0');
  for (size_t i = 0; i < blob.size(); ++i) {
    blob[i] = static_cast<char>((i * 131 + 7) & 0xff);
  }
  return blob;
}

class SocketLikeReader : public http::BodyReader {
 public:
  explicit SocketLikeReader(const std::string& body) : body_(body) {}
  boost::asio::awaitable<base::Result<size_t>> Read(char* data,
                                                    size_t size) override {
    size_t n = std::min({size, body_.size() - offset_, size_t{64} << 10});
    std::memcpy(data, body_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  std::optional<uint64_t> Remaining() const override {
    return body_.size() - offset_;
  }

 private:
  const std::string& body_;
  size_t offset_ = 0;
};

void BM_MultipartBinary(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  const std::string body =
      "--bench0boundary1a2b3c\r\nContent-Disposition: form-data; "
      "name=\"ref\"\r\n\r\nrefs/heads/main\r\n--bench0boundary1a2b3c\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"blob.bin\""
      "\r\nContent-Type: application/octet-stream\r\n\r\n" +
      BinaryMiB() + "\r\n--bench0boundary1a2b3c--\r\n";
  const std::string content_type =
      "multipart/form-data; boundary=bench0boundary1a2b3c";
  boost::asio::io_context io;
  for (auto _ : state) {
    SocketLikeReader reader(body);
    if (!ParseFormOnce(io, [&] {
          if (fast) {
            return request::ParseMultipartForm(reader, content_type,
                                               int64_t{2} << 20);
          }
          return request::ParseMultipartFormPlain(reader, content_type,
                                                  int64_t{2} << 20);
        })) {
      state.SkipWithError("multipart parse failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_MultipartBinary)->Arg(0)->Arg(1);

// The delimiter search alone over the same 1 MiB; arg 1: FindDelimiter,
// 0: the plain search.
void BM_FindDelimiter(benchmark::State& state) {
  static const std::string blob = BinaryMiB();
  const std::string delimiter = "\r\n--bench0boundary1a2b3c";
  for (auto _ : state) {
    size_t at = state.range(0) != 0
                    ? request::FindDelimiter(blob, delimiter)
                    : request::FindDelimiterPlain(blob, delimiter);
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(blob.size()));
}
BENCHMARK(BM_FindDelimiter)->Arg(0)->Arg(1);

// The rule of a typical deploy hook: the HMAC-SHA256 of the body holds and
// the push is to the main branch; the request is decoded once.
void BM_RuleHMACAndBranch(benchmark::State& state) {
  std::vector<hook::Hook> hooks;
  base::Error err = hook::ParseHooks(R"([{
    "id": "deploy", "execute-command": "/bin/true",
    "trigger-rule": {"and": [
      {"match": {"type": "payload-hmac-sha256", "secret": "s3cr3t",
                 "parameter": {"source": "header",
                               "name": "X-Hub-Signature-256"}}},
      {"match": {"type": "value", "value": "refs/heads/main",
                 "parameter": {"source": "payload", "name": "ref"}}}]}}])",
                                     hooks);
  if (!err.ok() || hooks.empty() || !hooks[0].TriggerRule) {
    state.SkipWithError("hooks file did not load");
    return;
  }
  request::Request req;
  req.Body = PushJSON();
  const std::string signature =
      "sha256=" + bench::HmacSHA256Hex("s3cr3t", req.Body);
  req.ParseHeaders({{"X-Hub-Signature-256", {signature}}});
  if (!req.ParseJSONPayload().ok()) state.SkipWithError("payload");
  bench::EvaluateRuleLoop(state, *hooks[0].TriggerRule, req);
}
BENCHMARK(BM_RuleHMACAndBranch);

void BM_Expression(benchmark::State& state) {
  request::Request req;
  req.Body = PushJSON();
  if (!req.ParseJSONPayload().ok()) state.SkipWithError("payload");
  auto expr = lang::CompileExpression(
      R"(Payload.ref == "refs/heads/main" && len(Payload.commits) > 3 && )"
      R"(Payload.head_commit.author.email matches "@example\\.com$")");
  if (!expr.ok()) {
    state.SkipWithError(expr.error().message().c_str());
    return;
  }
  lang::ExpressionEnv env{req.Headers, req.Query, req.Payload};
  for (auto _ : state) {
    auto result = lang::Evaluate(**expr, env);
    if (!result.ok()) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_Expression);

void BM_Template(benchmark::State& state) {
  // Eight hooks whose secrets and branches come from the environment, as
  // operators write them.
  std::string text = "[";
  for (int i = 0; i < 8; ++i) {
    std::string n = std::to_string(i);
    if (i > 0) text += ",";
    text += R"({"id": "deploy-)" + n + R"(", "execute-command": "/srv/hooks/deploy.sh",)"
            R"( "trigger-rule": {"and": [)"
            R"({"match": {"type": "payload-hmac-sha256",)"
            R"( "secret": "{{ getenv "HOME" | js }}",)"
            R"( "parameter": {"source": "header", "name": "X-Hub-Signature-256"}}},)"
            R"({"match": {"type": "value", "value": "refs/heads/{{ if eq (getenv "USER") "ci" }}ci{{ else }}main{{ end }}",)"
            R"( "parameter": {"source": "payload", "name": "ref"}}}]}})";
  }
  text += "]";
  for (auto _ : state) {
    auto out = lang::ExpandHooksTemplate(text);
    if (!out.ok()) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Template);

}  // namespace
}  // namespace kestrum
