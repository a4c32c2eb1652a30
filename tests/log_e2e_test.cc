// Text from requests in the real binary's log: values that hold line ends
// or terminal escapes stay inside their entry, escaped; command output is
// written as the command wrote it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

// What a request tries to slip into the log: a line that looks like an
// entry of its own, then a terminal escape that would clear the screen.
constexpr std::string_view kForged =
    "x\n[kestrum] 2026/12/15 10:00:00 forged\x1b[2J";
// The same as the log shows it.
constexpr std::string_view kForgedShown =
    R"(x\x0a[kestrum] 2026/12/15 10:00:00 forged\x1b[2J)";
// A hook ID in the same spirit. The router takes no line feed in an ID; a
// carriage return makes a terminal write over the line's start instead.
constexpr std::string_view kForgedID = "id\r[kestrum] forged\x1b[2J";
constexpr std::string_view kForgedIDShown = R"(id\x0d[kestrum] forged\x1b[2J)";

// The lines of `text`; a last line without a line end counts too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

constexpr std::string_view kShape = "[kestrum] 0000/00/00 00:00:00 ";

// True when `line` starts the way the log starts an entry.
bool IsEntry(std::string_view line) {
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// Checks that `log` holds entries only, apart from lines that start with
// one of `other_starts` (the -debug dump) and the lines that follow a
// "command output: " line up to the next entry; that no entry is one of
// the forged ones, whose message starts with "forged"; and that no byte of
// it could drive a terminal.
void ExpectOnlyWholeEntries(const std::string& log,
                            const std::vector<std::string>& other_starts = {}) {
  bool in_output = false;
  for (const std::string& line : Lines(log)) {
    if (IsEntry(line)) {
      EXPECT_FALSE(line.substr(kShape.size()).starts_with("forged"))
          << "a forged entry: " << line;
      in_output = line.find("] command output: ") != std::string::npos;
      continue;
    }
    bool other = false;
    for (const std::string& start : other_starts) {
      other = other || line.starts_with(start);
    }
    EXPECT_TRUE(in_output || other) << "a line that is no entry: " << line;
  }
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos) << log;
}

// The lines of `log` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& log,
                                   std::string_view needle) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(log)) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The JSON text of `s` in double quotes (control characters as \u00XX).
std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

class LogE2E : public SharedServerTest<LogE2E> {
 protected:
  static void SetUpTestSuite() {
    scripts_ = std::make_unique<TempDir>();
    std::string script = scripts_->Write(
        "two_lines.sh", "#!/bin/sh\nprintf 'first line\\nsecond line\\n'\n",
        0755);
    const std::string hooks = R"([
  {"id": "run", "execute-command": ")" + script + R"(",
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [{"source": "payload", "name": "msg"}],
   "pass-environment-to-command": [
     {"source": "payload", "name": "msg", "envname": "MSG"},
     {"source": "header", "name": "X-Evil", "envname": "EVIL"},
     {"source": "url", "name": "q", "envname": "Q"}]},
  {"id": )" + JSONString(kForgedID) + R"(, "response-message": "matched"}
])";
    Share(StartServer(hooks, {"-x-request-id"}));
  }
  static void TearDownTestSuite() {
    SharedServerTest::TearDownTestSuite();
    scripts_.reset();
  }

  static inline std::unique_ptr<TempDir> scripts_;
};

TEST_F(LogE2E, RequestValuesStayInsideTheirEntry) {
  // The parser refuses line ends and ESC in header fields, so the ID
  // carries the controls a header can hold: a tab and U+009B (CSI).
  const std::string id = "r1\tx\u009by";
  const std::string id_shown = R"([r1\x09x\u009by])";
  HttpResponse r =
      Request(port(), "POST", "/hooks/run?q=%0a%5Bkestrum%5D%20q%1b%5B31m",
              {{"X-Request-Id", id},
               {"X-Evil", "v\u009b31m\tw"},
               {"Content-Type", "application/json"}},
              "{\"msg\": " + JSONString(kForged) + "}");
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(server_->process->WaitForOutput(" | POST /hooks/run?q="));
  std::string log = server_->process->Stderr();
  ExpectOnlyWholeEntries(log);

  std::vector<std::string> executing = LinesWith(log, id_shown + " executing ");
  ASSERT_EQ(executing.size(), 1u) << log;
  // %q quotes the argument as it always did, with no second escaping.
  EXPECT_NE(
      executing[0].find(R"("x\n[kestrum] 2026/12/15 10:00:00 forged\x1b[2J"])"),
      std::string::npos)
      << executing[0];
  EXPECT_NE(executing[0].find("MSG=" + std::string(kForgedShown)),
            std::string::npos)
      << executing[0];
  EXPECT_NE(executing[0].find(R"(EVIL=v\u009b31m\x09w)"), std::string::npos)
      << executing[0];
  EXPECT_NE(executing[0].find(R"(Q=\x0a[kestrum] q\x1b[31m)"),
            std::string::npos)
      << executing[0];
  // Every line about the request carries the ID, escaped alike.
  EXPECT_EQ(LinesWith(log, id_shown + " incoming HTTP POST request").size(), 1u)
      << log;
  EXPECT_EQ(LinesWith(log, id_shown + " 200 | ").size(), 1u) << log;
}

TEST_F(LogE2E, HookIDFromTheURL) {
  HttpResponse r =
      Request(port(), "GET", "/hooks/id%0d%5Bkestrum%5D%20forged%1b%5B2J",
              {{"X-Request-Id", "url1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "matched");
  ASSERT_TRUE(server_->process->WaitForOutput("[url1] 200 | "));
  std::string log = server_->process->Stderr();
  ExpectOnlyWholeEntries(log);
  EXPECT_EQ(
      LinesWith(log, "[url1] " + std::string(kForgedIDShown) + " got matched")
          .size(),
      1u)
      << log;
}

TEST_F(LogE2E, CommandOutputIsWrittenAsItCame) {
  HttpResponse r =
      Request(port(), "POST", "/hooks/run", {{"X-Request-Id", "out1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "first line\nsecond line\n");
  ASSERT_TRUE(server_->process->WaitForOutput("[out1] finished handling"));
  std::string log = server_->process->Stderr();
  ExpectOnlyWholeEntries(log);
  size_t at = log.find("[out1] command output: first line\nsecond line\n\n");
  EXPECT_NE(at, std::string::npos) << log;
}

// Under -debug the dump shows the request whole; its lines carry the
// dump's prefix and show control characters in the body escaped.
TEST(LogDebugE2E, DumpedRequestsCannotForgeEntries) {
  std::unique_ptr<Server> server =
      StartServer(R"([{"id": "plain", "response-message": "done"}])",
                  {"-debug", "-x-request-id"});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  HttpResponse r = Request(
      server->port, "POST", "/hooks/plain", {{"X-Request-Id", "d\u009b"}},
      "line one\r[kestrum] 2026/12/15 10:00:00 forged\x1b[2J\nline two");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(server->process->WaitForOutput(" | POST /hooks/plain\n"));
  std::string log = server->process->Stderr();
  ExpectOnlyWholeEntries(log, {R"(> [d\u009b] )", R"(< [d\u009b])"});
  EXPECT_EQ(LinesWith(log, R"(> [d\u009b] line one\x0d[kestrum] 2026/12/15 )"
                           R"(10:00:00 forged\x1b[2J)")
                .size(),
            1u)
      << log;
  EXPECT_EQ(LinesWith(log, R"(> [d\u009b] line two)").size(), 1u) << log;
}

}  // namespace
}  // namespace kestrum::e2e
