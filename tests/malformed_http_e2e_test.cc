// Malformed and hostile HTTP/1.1 input against the real binary: every file
// of tests/fixtures/malformed_http and a few large cases built here, each on
// a connection of its own, then a check that the server still serves.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kCorpusDir =
    std::string(KESTRUM_SOURCE_DIR) + "/tests/fixtures/malformed_http";

// The one hook: prints the query value n, the raw body and the method as
// its arguments, and the X-Greeting header as GREETING, so that an answer
// shows which request (and which bytes of it) the handler saw.
std::string HooksJSON() {
  return R"([{"id": "echo",
  "execute-command": ")" +
         std::string(KESTRUM_SOURCE_DIR) + R"(/tests/fixtures/print_args.sh",
  "include-command-output-in-response": true,
  "pass-arguments-to-command": [{"source": "url", "name": "n"},
                                {"source": "raw-request-body"},
                                {"source": "request", "name": "method"}],
  "pass-environment-to-command": [
    {"source": "header", "name": "X-Greeting", "envname": "GREETING"},
    {"source": "string", "name": "/dev/null", "envname": "PAYLOAD_FILE"}]}])";
}

// One answer the server must give; the answers of a case come in order.
struct Answer {
  int status;
  std::string body_has = "";  // a text the body must contain
};

// How the connection must end once the answers are out.
enum class End {
  // The server closes on its own while the client keeps its side open:
  // refusals, and requests after which the connection cannot be trusted.
  kByServer,
  // The client half-closes after sending (a body cut short, a keep-alive
  // connection); the server must then finish and close.
  kAfterClientEof,
};

struct Case {
  std::string name;  // a file of the corpus, or the name of a built case
  std::vector<Answer> answers;
  End end;
  std::string bytes = "";  // built cases only
  milliseconds timeout = seconds(5);
};

// The refusals the server core sends itself, with their status lines.
const std::map<int, std::string> kRefusals = {
    {400, "HTTP/1.1 400 Bad Request"},
    {414, "HTTP/1.1 414 Request URI Too Long"},
    {431, "HTTP/1.1 431 Request Header Fields Too Large"},
    {505, "HTTP/1.1 505 HTTP Version Not Supported"},
};

constexpr End kByServer = End::kByServer;
constexpr End kAfterEof = End::kAfterClientEof;

// What each corpus file must get. Requests that are malformed before any
// handler runs are refused and the connection closed. A body whose framing
// breaks only after the handler started is answered by the handler, with
// the bytes read up to the fault, and the connection is closed since the
// rest of the stream cannot be trusted.
std::vector<Case> CorpusExpectations() {
  return {
      // Request lines.
      {"bad_request_line_three_spaces.http", {{400}}, kByServer},
      {"bad_request_line_missing_version.http", {{400}}, kByServer},
      {"bad_request_line_missing_target.http", {{400}}, kByServer},
      {"bad_request_line_garbage_method.http", {{400}}, kByServer},
      {"bad_request_line_nul_in_method.http", {{400}}, kByServer},
      {"bad_request_line_nul_in_target.http", {{400}}, kByServer},
      {"bad_request_line_ctl_in_target.http", {{400}}, kByServer},
      {"bad_request_line_del_in_target.http", {{400}}, kByServer},
      {"bad_request_line_tab_separators.http", {{400}}, kByServer},
      {"bad_request_line_leading_space.http", {{400}}, kByServer},
      {"bad_request_line_trailing_space.http", {{400}}, kByServer},
      {"bad_request_line_bare_lf.http", {{400}}, kByServer},
      // An empty line before the request line is refused, not skipped.
      {"bad_request_line_leading_crlf.http", {{400}}, kByServer},
      {"bad_request_line_tls_client_hello.http", {{400}}, kByServer},
      {"bad_absolute_form_empty_scheme.http", {{400}}, kByServer},
      {"bad_absolute_form_bad_scheme_char.http", {{400}}, kByServer},
      {"bad_absolute_form_one_slash.http", {{400}}, kByServer},
      {"bad_target_relative_path.http", {{400}}, kByServer},
      {"bad_target_authority_form.http", {{400}}, kByServer},
      {"bad_target_truncated_escape.http", {{400}}, kByServer},
      // Odd but well-formed request lines reach the handler as sent.
      {"request_line_lowercase_method.http",
       {{200, "args: [lower] [] [get]\n"}}, kAfterEof},
      {"request_line_long_method_8k.http",
       {{200, "args: [long] [] [" + std::string(8192, 'M') + "]\n"}},
       kAfterEof},
      {"request_line_absolute_form.http", {{200, "args: [abs] [] [GET]\n"}},
       kAfterEof},
      {"request_line_absolute_form_no_path.http", {{301}}, kAfterEof},
      {"request_line_percent_nul_in_path.http", {{404, "Hook not found."}},
       kAfterEof},
      // Versions: another major version is not served; a version that is
      // not one is malformed.
      {"bad_version_http_2_0.http", {{505}}, kByServer},
      {"bad_version_http2_preface.http", {{505}}, kByServer},
      {"bad_version_http_0_9.http", {{505}}, kByServer},
      {"bad_version_http09_style.http", {{400}}, kByServer},
      {"bad_version_http_1_x.http", {{400}}, kByServer},
      {"bad_version_lowercase.http", {{400}}, kByServer},
      {"bad_version_two_digit_major.http", {{400}}, kByServer},
      {"bad_version_missing_minor.http", {{400}}, kByServer},
      // Header lines. A folded line is joined with a space.
      {"header_obs_fold.http", {{200, "env: hello world\n"}}, kAfterEof},
      {"header_obs_text_value.http", {{200, "env: caf\xe9\n"}}, kAfterEof},
      {"bad_header_fold_on_first_line.http", {{400}}, kByServer},
      {"bad_header_no_colon.http", {{400}}, kByServer},
      {"bad_header_space_before_colon.http", {{400}}, kByServer},
      {"bad_header_name_space.http", {{400}}, kByServer},
      {"bad_header_name_empty.http", {{400}}, kByServer},
      {"bad_header_name_nul.http", {{400}}, kByServer},
      {"bad_header_name_separator.http", {{400}}, kByServer},
      {"bad_header_name_high_byte.http", {{400}}, kByServer},
      {"bad_header_value_nul.http", {{400}}, kByServer},
      {"bad_header_value_bare_cr.http", {{400}}, kByServer},
      {"bad_header_value_bare_lf.http", {{400}}, kByServer},
      {"bad_header_value_ctl.http", {{400}}, kByServer},
      {"bad_host_duplicate.http", {{400}}, kByServer},
      {"bad_host_duplicate_other_case.http", {{400}}, kByServer},
      {"bad_host_missing_http11.http", {{400}}, kByServer},
      {"host_missing_http10.http", {{200, "args: [old] [] [GET]\n"}},
       kByServer},
      {"head_unterminated_then_eof.http", {}, kAfterEof},
      {"empty_connection.http", {}, kAfterEof},
      // Chunked bodies broken after the handler started.
      {"bad_chunk_size_non_hex.http", {{200, "args: [c1] [] [POST]\n"}},
       kByServer},
      {"bad_chunk_size_negative.http", {{200, "args: [c2] [] [POST]\n"}},
       kByServer},
      {"bad_chunk_size_overflow.http", {{200, "args: [c3] [] [POST]\n"}},
       kByServer},
      {"bad_chunk_missing_crlf_after_data.http",
       {{200, "args: [c4] [hello] [POST]\n"}}, kByServer},
      {"bad_chunk_extension.http", {{200, "args: [c5] [] [POST]\n"}},
       kByServer},
      {"bad_chunk_trailer.http", {{200, "args: [c6] [hello] [POST]\n"}},
       kByServer},
      {"chunk_extension_and_trailer.http",
       {{200, "args: [c7] [hello] [POST]\n"}}, kAfterEof},
      // Framing that two parties could read differently is refused, so that
      // no body can be taken for a request of its own.
      {"bad_te_and_content_length.http", {{400}}, kByServer},
      {"bad_te_then_content_length.http", {{400}}, kByServer},
      {"bad_te_duplicate_chunked_headers.http", {{400}}, kByServer},
      {"bad_te_gzip_only.http", {{400}}, kByServer},
      {"bad_te_identity.http", {{400}}, kByServer},
      {"bad_te_chunked_not_last.http", {{400}}, kByServer},
      {"bad_te_chunked_twice_one_line.http", {{400}}, kByServer},
      {"bad_te_gzip_then_content_length.http", {{400}}, kByServer},
      // An HTTP/1.0 message with a transfer coding: answered, then the
      // connection is not reused whatever it asked for.
      {"te_chunked_http10_keep_alive.http",
       {{200, "args: [first] [hello] [POST]\n"}}, kByServer},
      {"bad_content_length_two_values_one_line.http", {{400}}, kByServer},
      {"bad_content_length_junk.http", {{400}}, kByServer},
      {"bad_content_length_plus_sign.http", {{400}}, kByServer},
      {"bad_content_length_negative.http", {{400}}, kByServer},
      {"bad_content_length_hex.http", {{400}}, kByServer},
      {"bad_content_length_overflow.http", {{400}}, kByServer},
      {"bad_content_length_empty.http", {{400}}, kByServer},
      {"bad_content_length_trailing_comma.http", {{400}}, kByServer},
      {"content_length_same_value_twice.http",
       {{200, "args: [cl] [hello] [POST]\n"}}, kAfterEof},
      // Bodies cut short by the client's end of stream.
      {"truncated_body_content_length.http",
       {{200, "args: [trunc] [only-ten-b] [POST]\n"}}, kAfterEof},
      // A declared length past -max-request-body is refused before any of
      // the body is read.
      {"truncated_body_max_content_length.http", {{413}}, kByServer},
      {"truncated_body_mid_chunk.http",
       {{200, "args: [midchunk] [hel] [POST]\n"}}, kAfterEof},
      {"truncated_body_no_last_chunk.http",
       {{200, "args: [nolast] [hello] [POST]\n"}}, kAfterEof},
      {"expect_continue_then_eof.http",
       {{100}, {200, "args: [cont] [] [POST]\n"}}, kAfterEof},
      // Pipelining and bytes after a request.
      {"pipelined_valid_then_malformed.http",
       {{200, "args: [1] [] [GET]\n"}, {400}}, kByServer},
      {"pipelined_in_order.http",
       {{200, "args: [1] [] [GET]\n"},
        {200, "args: [2] [abc] [POST]\n"},
        {200, "args: [3] [def] [POST]\n"},
        {200, "OK"},
        {200, "args: [5] [] [GET]\n"}},
       kAfterEof},
      {"body_longer_than_content_length.http",
       {{200, "args: [1] [hello] [POST]\n"}, {400}}, kByServer},
      {"bytes_after_request_partial.http", {{200, "OK"}}, kAfterEof},
      {"bytes_after_request_junk_line.http", {{200, "OK"}, {400}}, kByServer},
      {"connection_close_then_more.http", {{200, "args: [1] [] [GET]\n"}},
       kByServer},
  };
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Cases too large to keep as files, built at their limits.
std::vector<Case> LargeCases() {
  const std::string get_root = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked_root =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string flood, past_limit_flood;
  for (int i = 0; i < 10000; ++i) {
    flood += "X-Flood-" + std::to_string(i) + ": v\r\n";
  }
  for (int i = 0; i < 80000; ++i) {
    past_limit_flood += "X-Flood-" + std::to_string(i) + ": v\r\n";
  }
  return {
      // More fields than any real client sends: each costs bookkeeping
      // beside its bytes, so their number is bounded too.
      {"header_flood_10000_lines", {{431}}, kByServer,
       get_root + flood + "\r\n"},
      {"header_flood_past_limit", {{431}}, kByServer,
       get_root + past_limit_flood + "\r\n"},
      // The header lines may take 1 MiB in all, whatever their number...
      {"header_lines_just_under_limit", {{200, "OK"}}, kAfterEof,
       get_root + Repeat("X-Big: " + std::string(60000, 'b') + "\r\n", 17) +
           "\r\n"},
      {"header_value_past_limit", {{431}}, kByServer,
       get_root + "X-Big: " + std::string((1 << 20) + 8192, 'b') + "\r\n\r\n"},
      // ...but one name or value over 64 KiB is refused on its own.
      {"header_value_64k", {{431}}, kByServer,
       "GET /hooks/echo?n=big HTTP/1.1\r\nHost: x\r\nX-Greeting: " +
           std::string(65536, 'g') + "\r\n\r\n"},
      {"header_name_64k", {{431}}, kByServer,
       get_root + std::string(65536, 'N') + ": v\r\n\r\n"},
      {"request_target_past_limit", {{414}}, kByServer,
       "GET /" + std::string((1 << 20) + 8192, 'a') +
           " HTTP/1.1\r\nHost: x\r\n\r\n"},
      // A trailer field too large ends the body where it stands.
      {"trailer_value_64k", {{200, "args: [trailer] [hello] [POST]\n"}},
       kByServer,
       "POST /hooks/echo?n=trailer HTTP/1.1\r\nHost: x\r\n"
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: " +
           std::string(65536, 't') + "\r\n\r\n"},
      {"chunked_5000_one_byte_chunks",
       {{200, "args: [chunks] [" + std::string(5000, 'a') + "] [POST]\n"}},
       kAfterEof,
       "POST /hooks/echo?n=chunks HTTP/1.1\r\nHost: x\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           Repeat("1\r\na\r\n", 5000) + "0\r\n\r\n"},
      // Chunk lines and trailers are head-like text: no more of them is
      // kept than of a request head, and the connection is given up.
      {"chunk_extension_flood", {{200, "OK"}}, kByServer,
       chunked_root + "5;" + std::string(4 << 20, 'e')},
      {"trailer_flood", {{200, "OK"}}, kByServer,
       chunked_root + "0\r\n" + Repeat("X-T: v\r\n", (4 << 20) / 8)},
      // A body nobody reads is drained only so far; then the connection goes.
      {"unread_body_past_drain_limit", {{200, "OK"}}, kByServer,
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 400000\r\n\r\n" +
           std::string(400000, 'b')},
  };
}

std::string Printable(const std::string& s, size_t max = 300) {
  std::string out;
  for (unsigned char c : s.substr(0, max)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > max) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

class MalformedHttpE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Start(); }
  static void TearDownTestSuite() { server_.reset(); }

  static void Start() {
    server_.reset();
    server_ = StartServer(HooksJSON());
  }

  // Sends one case and checks the answers and the end of the connection.
  // A case after which the server no longer serves is reported and the
  // server restarted, so that the cases after it are still tried.
  static void Run(const Case& c, const std::string& bytes) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->process->Running()) << server_->process->Stderr();
    RawExchange ex = ExchangeRaw(server_->port, bytes,
                                 c.end == End::kAfterClientEof, c.timeout);
    ASSERT_TRUE(ex.connected);
    size_t offset = 0;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      std::string fault = CheckAnswer(c, i, ex.received, &offset);
      if (!fault.empty()) {
        // One report per case: the answers after a wrong one say little.
        ADD_FAILURE() << "answer " << i + 1 << " of " << c.answers.size()
                      << ": " << fault << "\nreceived:\n"
                      << Printable(ex.received);
        offset = ex.received.size();
        break;
      }
    }
    EXPECT_EQ(ex.received.substr(std::min(offset, ex.received.size())), "")
        << "bytes after the expected answers";
    EXPECT_TRUE(ex.ended) << "the connection was still open after "
                          << c.timeout.count() << " ms";
    // Every case leaves the server serving.
    if (Request(server_->port, "GET", "/").status != 200) {
      server_->process->Wait(seconds(2));
      std::string err = server_->process->Stderr();
      ADD_FAILURE() << "the server stopped serving after this case; the end "
                       "of its log:\n"
                    << err.substr(err.size() > 1500 ? err.size() - 1500 : 0);
      Start();
    }
  }

  // Parses answer `i` of case `c` from `received` at *offset and moves past
  // it; returns what is wrong with it, or empty.
  static std::string CheckAnswer(const Case& c, size_t i,
                                 const std::string& received, size_t* offset) {
    const Answer& want = c.answers[i];
    size_t start = *offset;
    HttpResponse r;
    if (!ParseResponse(received, offset, false, &r)) {
      return "missing (want status " + std::to_string(want.status) + ")";
    }
    if (r.status != want.status) {
      return "status " + std::to_string(r.status) + ", want " +
             std::to_string(want.status);
    }
    if ((r.version != "HTTP/1.1" && r.version != "HTTP/1.0") ||
        r.reason.empty()) {
      return "malformed status line";
    }
    if (r.status >= 200 && r.status != 204 && r.status != 304 &&
        !r.HasHeader("Content-Length")) {
      return "no Content-Length";
    }
    if (r.body.find(want.body_has) == std::string::npos) {
      return "body lacks \"" + Printable(want.body_has) + "\"";
    }
    if (auto it = kRefusals.find(want.status); it != kRefusals.end() &&
        received.compare(start, it->second.size() + 2, it->second + "\r\n")) {
      return "refusal status line is not " + it->second;
    }
    // A server that is about to close says so.
    if (i + 1 == c.answers.size() && c.end == End::kByServer &&
        r.version == "HTTP/1.1" && r.Header("Connection") != "close") {
      return "no Connection: close before closing";
    }
    return "";
  }

  // The server outlived what came before: it still answers, still runs,
  // and logged no panic.
  static void ExpectServerHealthy() {
    HttpResponse r = Request(server_->port, "GET", "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "OK");
    EXPECT_TRUE(server_->process->Running());
    std::string err = server_->process->Stderr();
    EXPECT_EQ(err.find("panic"), std::string::npos) << err;
  }

  static std::unique_ptr<Server> server_;
};
std::unique_ptr<Server> MalformedHttpE2E::server_;

TEST_F(MalformedHttpE2E, CorpusFiles) {
  std::vector<Case> cases = CorpusExpectations();
  // Every file has its expectation and every expectation its file.
  std::set<std::string> files, named;
  for (const auto& entry : fs::directory_iterator(kCorpusDir)) {
    files.insert(entry.path().filename().string());
  }
  for (const Case& c : cases) named.insert(c.name);
  for (const std::string& f : files) {
    EXPECT_TRUE(named.contains(f)) << f << " has no expectation";
  }
  for (const std::string& n : named) {
    EXPECT_TRUE(files.contains(n)) << n << " is missing from " << kCorpusDir;
  }
  EXPECT_EQ(named.size(), cases.size()) << "a file is listed twice";

  for (const Case& c : cases) {
    if (files.contains(c.name)) Run(c, ReadBytes(kCorpusDir + "/" + c.name));
  }
  ExpectServerHealthy();
}

TEST_F(MalformedHttpE2E, LargeCases) {
  for (const Case& c : LargeCases()) Run(c, c.bytes);
  ExpectServerHealthy();
}

TEST_F(MalformedHttpE2E, ManyTinyPipelinedRequests) {
  // One write of many minimal requests: every one answered, in order, on
  // the one connection.
  constexpr int kCount = 10000;
  Case c{"pipelined_tiny_requests", {}, kAfterEof};
  c.answers.assign(kCount, Answer{200, "OK"});
  c.timeout = seconds(60);
  Run(c, Repeat("GET / HTTP/1.1\r\nHost: x\r\n\r\n", kCount));
  ExpectServerHealthy();
}

}  // namespace
}  // namespace kestrum::e2e
