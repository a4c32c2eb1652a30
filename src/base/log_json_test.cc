// Tests of the process log's JSON form: every entry one valid JSON object
// on one line, whatever its texts hold, read back with a real JSON parser.
#include "base/log_json.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/log_capture.h"
#include "base/strings.h"

namespace kestrum::base {
namespace {

// Parses `line` (one entry, its line end included) as a JSON object; fails
// the test when it is anything else, or spans more than one line, or holds
// a raw control character.
rapidjson::Document ParseLine(const std::string& line) {
  rapidjson::Document doc;
  EXPECT_FALSE(line.empty());
  // An empty line has no last byte to check, so the checks stop here and return an empty document,
  // which is not an object.
  if (line.empty()) return doc;
  EXPECT_EQ(line.back(), '\n') << line;
  // find returns the first line end, so a break anywhere before the last byte fails this check.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "more than one line: " << line;
  // Every byte before the line end is checked. A tab or carriage return between tokens, which JSON
  // allows as whitespace, still fails here.
  for (char c : line.substr(0, line.size() - 1)) {
    unsigned char b = static_cast<unsigned char>(c);
    EXPECT_FALSE(b < 0x20 || b == 0x7F) << "raw control byte in " << line;
  }
  // kParseValidateEncodingFlag makes the parser reject invalid UTF-8, so every string the log
  // writes must be valid. The length leaves out the line end.
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(line.data(),
                                                   line.size() - 1);
  EXPECT_FALSE(doc.HasParseError())
      << rapidjson::GetParseError_En(doc.GetParseError()) << " at "
      << doc.GetErrorOffset() << " in " << line;
  // This is checked apart from the parse error, so that a well-formed value that is not an object,
  // such as a bare string, also fails.
  EXPECT_TRUE(!doc.HasParseError() && doc.IsObject()) << line;
  return doc;
}

// A missing or non-string field is reported as a failure, and the empty result lets the caller's
// comparison go on. The copy uses the length, so an embedded NUL survives.
std::string StringField(const rapidjson::Document& doc, const char* name) {
  if (!doc.IsObject() || !doc.HasMember(name) || !doc[name].IsString()) {
    ADD_FAILURE() << "no string field " << name;
    return "";
  }
  return std::string(doc[name].GetString(), doc[name].GetStringLength());
}

// A fixed local time: 2026-12-15 23:33:55 at `offset` seconds east of UTC.
struct tm At(long offset) {
  // tm_year counts from 1900 and tm_mon from 0, so 11 is December. Only tm_gmtoff varies between
  // calls; it is the offset AppendRFC3339Millis reads.
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 15;
  t.tm_hour = 23;
  t.tm_min = 33;
  t.tm_sec = 55;
  t.tm_gmtoff = offset;
  return t;
}

TEST(MakeJSONEntryTest, MessagesAndRequestIDs) {
  // Each message goes in as the log would hold it; `want_msg` is what a
  // JSON reader gets back.
  struct {
    std::string name;
    log::Entry entry;
    std::string want_msg;
    const char* want_level;
    const char* want_id;  // null: no request_id field
  } cases[] = {
      {"ordinary",
       {.message = "version 2.8.0 starting"},
       "version 2.8.0 starting",
       "info",
       nullptr},
      {"line end dropped",
       {.message = "found 2 hook(s) in file\n"},
       "found 2 hook(s) in file",
       "info",
       nullptr},
      {"only the last line end dropped",
       {.message = "a\n\n"},
       "a\n",
       "info",
       nullptr},
      {"empty", {.message = ""}, "", "info", nullptr},
      {"request entry",
       {.message = "deploy got matched\n",
        .has_request_id = true,
        .request_id = "a1b2c3"},
       "deploy got matched",
       "info",
       "a1b2c3"},
      {"request entry with an empty ID",
       {.message = "x", .has_request_id = true, .request_id = ""},
       "x",
       "info",
       ""},
      {"fatal",
       {.message = "Error creating pidfile: x", .level = log::Level::kError},
       "Error creating pidfile: x",
       "error",
       nullptr},
      {"dump",
       {.message = "> GET / HTTP/1.1\n> \n", .level = log::Level::kDebug},
       "> GET / HTTP/1.1\n> ",
       "debug",
       nullptr},
      // A stack or command output: one object, the breaks inside msg.
      {"multi-line",
       {.message = "command output: first\nsecond\r\n\tthird\n"},
       "command output: first\nsecond\r\n\tthird",
       "info",
       nullptr},
      // Texts that try to end the string, the object or the line, or to
      // add a field of their own.
      {"quotes and backslashes",
       {.message = R"(a "quoted" \ value","level":"forged)",
        .has_request_id = true,
        .request_id = R"(id","msg":"forged)"},
       R"(a "quoted" \ value","level":"forged)",
       "info",
       R"(id","msg":"forged)"},
      {"NUL and C0 controls",
       {.message = std::string_view("a\0b\x01\x1f\x7f", 6)},
       std::string("a\0b\x01\x1f\x7f", 6),
       "info",
       nullptr},
      {"terminal escapes",
       {.message = "x\x1b[2J\x1b]0;title\x07 \xc2\x9b"
                   "31m",
        .has_request_id = true,
        .request_id = "\x1b[1m"},
       "x\x1b[2J\x1b]0;title\x07 \xc2\x9b"
       "31m",
       "info",
       "\x1b[1m"},
      {"invalid UTF-8",
       {.message = "bad \xff\xfe end \xc3 \xe2\x82 \xed\xa0\x80",
        .has_request_id = true,
        .request_id = "\x80id"},
       "bad \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd "
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "info",
       "\xef\xbf\xbdid"},
      {"valid UTF-8 and line separators",
       {.message = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8"
                   "\xe2\x80\xa9 \xef\xbf\xbd"},
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8\xe2\x80\xa9 "
       "\xef\xbf\xbd",
       "info",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Millisecond 123 at offset zero gives every case the same "time", ending in Z.
    std::string line = log::MakeJSONEntry(c.entry, At(0), 123);
    rapidjson::Document doc = ParseLine(line);
    ASSERT_TRUE(doc.IsObject());
    EXPECT_EQ(StringField(doc, "time"), "2026-12-15T23:33:55.123Z");
    EXPECT_EQ(StringField(doc, "level"), c.want_level);
    EXPECT_EQ(StringField(doc, "msg"), c.want_msg);
    if (c.want_id == nullptr) {
      EXPECT_FALSE(doc.HasMember("request_id"));
    } else {
      EXPECT_EQ(StringField(doc, "request_id"), c.want_id);
    }
    // Nothing forged: exactly the fields an ordinary entry has.
    EXPECT_EQ(doc.MemberCount(), c.want_id == nullptr ? 3u : 4u);
    // No AccessFields were given, so no access field may appear.
    EXPECT_FALSE(doc.HasMember("status"));
  }
}

TEST(MakeJSONEntryTest, AccessLineFieldsAndTypes) {
  struct {
    log::AccessFields fields;
    // duration_ns divided by one million: 1234567 ns is 1.234567 ms, and 850 ns is 0.00085 ms.
    double want_ms;
  } cases[] = {
      {{.status = 200,
        .bytes = 2,
        .duration_ns = 1234567,
        .host = "localhost:9000",
        .method = "GET",
        .path = "/hooks/deploy?ref=main&x=%20",
        .remote = "127.0.0.1:51000"},
       1.234567},
      {{.status = 0,
        .bytes = 0,
        .duration_ns = 0,
        .host = "",
        .method = "",
        .path = "",
        .remote = ""},
       0},
      {{.status = 503,
        .bytes = uint64_t{5} << 40,
        .duration_ns = 90'000'000'000,
        .host = "h",
        .method = "POST",
        .path = "/",
        .remote = "[::1]:9"},
       90000},
      {{.status = 404,
        .bytes = 7,
        .duration_ns = 850,
        .host = "h",
        .method = "GET",
        .path = "/",
        .remote = "r"},
       0.00085},
      // The client's own texts, hostile.
      {{.status = 400,
        .bytes = 1,
        .duration_ns = 1000000,
        .host = "h\",\"status\":1,\"x\":\"",
        .method = "G\nET",
        .path = "/\x1b[2J\xff\"}\n{\"msg\":\"forged",
        .remote = std::string_view("\0r", 2)},
       1},
  };
  for (const auto& c : cases) {
    const log::AccessFields& f = c.fields;
    SCOPED_TRACE(f.path);
    // An offset of 19800 seconds is five and a half hours east, so the stamp ends in +05:30.
    // Millisecond 7 is padded to 007.
    std::string line = log::MakeJSONEntry({.message = "handled request",
                                           .has_request_id = true,
                                           .request_id = "abc123",
                                           .access = &f},
                                          At(19800), 7);
    rapidjson::Document doc = ParseLine(line);
    ASSERT_TRUE(doc.IsObject());
    EXPECT_EQ(StringField(doc, "time"), "2026-12-15T23:33:55.007+05:30");
    EXPECT_EQ(StringField(doc, "request_id"), "abc123");
    EXPECT_EQ(StringField(doc, "msg"), "handled request");
    // status must come back as a JSON integer.
    ASSERT_TRUE(doc["status"].IsInt());
    EXPECT_EQ(doc["status"].GetInt(), f.status);
    // bytes must be an unsigned 64-bit value: 5 << 40 needs more than 32 bits, so this checks it
    // is written at full width.
    ASSERT_TRUE(doc["bytes"].IsUint64());
    EXPECT_EQ(doc["bytes"].GetUint64(), f.bytes);
    ASSERT_TRUE(doc["duration_ms"].IsNumber());
    // duration_ms may be any JSON number; it is compared as a double.
    EXPECT_DOUBLE_EQ(doc["duration_ms"].GetDouble(), c.want_ms);
    // Strings come back as sent, invalid bytes replaced.
    auto valid = [](std::string_view s) {
      std::string out;
      while (!s.empty()) {
        DecodedRune r = DecodeRune(s);
        AppendRune(out, r.rune);
        s.remove_prefix(static_cast<size_t>(r.width));
      }
      return out;
    };
    EXPECT_EQ(StringField(doc, "host"), valid(f.host));
    EXPECT_EQ(StringField(doc, "method"), valid(f.method));
    EXPECT_EQ(StringField(doc, "path"), valid(f.path));
    EXPECT_EQ(StringField(doc, "remote"), valid(f.remote));
    // Eleven members: time, level, request_id and msg, plus status, bytes, duration_ms, host,
    // method, path and remote. A hostile host that tried to add "status" or "x" would change this.
    EXPECT_EQ(doc.MemberCount(), 11u);
  }
}

TEST(AppendRFC3339MillisTest, Offsets) {
  struct {
    long offset;
    int millis;
    std::string want;
  } cases[] = {
      {0, 0, "2026-12-15T23:33:55.000Z"},
      {3600, 999, "2026-12-15T23:33:55.999+01:00"},
      {-3 * 3600 - 30 * 60, 45, "2026-12-15T23:33:55.045-03:30"},
      {14 * 3600, 1, "2026-12-15T23:33:55.001+14:00"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendRFC3339Millis(out, At(c.offset), c.millis);
    EXPECT_EQ(out, c.want) << c.offset;
  }
}

// Puts the default destination, prefix and format back after each test.
class JSONLogTest : public ::testing::Test {
 protected:
  // The log's settings are process-wide. Without this restore, a test left in the JSON form or
  // with a prefix would change the entries of later tests.
  void TearDown() override {
    log::SetFormat(LogFormat::kText);
    log::SetOutput(Sink::Stderr());
    log::SetPrefix("");
  }
};

TEST_F(JSONLogTest, EveryWayOfLoggingWritesOneObjectPerEntry) {
  std::vector<std::string> lines;
  {
    // The capture puts the earlier output back when this block ends, so the text is read inside
    // it.
    LogCapture capture;
    // A prefix is set to show that the JSON form leaves it out; the end of the loop checks this.
    log::SetPrefix("[kestrum] ");
    log::SetFormat(LogFormat::kJSON);
    // The formatted entry point escapes the argument's line end as the four characters \x0a before
    // the JSON form sees it. The format's own final line end is then dropped from msg.
    log::Printf("attempting to load hooks from %s\n", "a\nb.json");
    log::Print("plain ", 7);
    // The argument's line end is escaped; the line end Println adds is the one msg drops.
    log::Println("as a line\n");
    // The ID is split into two literals so that the hex escape \x1b does not take the following 1
    // as another digit. The ESC comes back raw in request_id, escaped only as JSON.
    log::RequestPrintf(
        "r\x1b"
        "1",
        "command output: %s\n", log::Raw("one\ntwo\n"));
    // Each entry must be exactly one line, so splitting leaves one empty piece after the last line
    // end.
    lines = Split(capture.Text(), "\n");
  }
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  // Four calls, so exactly four lines.
  ASSERT_EQ(lines.size(), 4u);
  struct {
    std::string msg;
    const char* id;
  } want[] = {
      // The formatted entry points escape their arguments as in the text
      // form; the JSON form then escapes what is left.
      {R"(attempting to load hooks from a\x0ab.json)", nullptr},
      {"plain 7", nullptr},
      {R"(as a line\x0a)", nullptr},
      // Only the line end that the text form would add is dropped.
      {"command output: one\ntwo\n",
       "r\x1b"
       "1"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    // ParseLine wants the line end that Split removed.
    rapidjson::Document doc = ParseLine(lines[i] + "\n");
    ASSERT_TRUE(doc.IsObject());
    EXPECT_EQ(StringField(doc, "msg"), want[i].msg);
    EXPECT_EQ(doc.HasMember("request_id"), want[i].id != nullptr);
    if (want[i].id != nullptr) {
      EXPECT_EQ(StringField(doc, "request_id"), want[i].id);
    }
    EXPECT_EQ(lines[i].find("[kestrum]"), std::string::npos);
  }
}

TEST_F(JSONLogTest, RequestEntriesInTextKeepTheirPrefix) {
  LogCapture capture;
  // In the text form the ID goes in brackets before the message.
  log::RequestPrintf("a1b2c3", "%s got matched\n", "deploy");
  // The ID's line end is escaped as \x0a inside the brackets, so the entry stays on one line.
  log::RequestPrintf("x\ny", "hook %s\n", "h");
  // An empty ID still writes "[] ", and the missing line end is added.
  log::RequestPrintf("", "empty id");
  // Messages strips the stamps; LogCapture set the prefix to empty.
  EXPECT_EQ(capture.Messages(),
            "[a1b2c3] deploy got matched\n"
            "[x\\x0ay] hook h\n"
            "[] empty id\n");
}

// Writers on several threads while the sink moves from file to file: every
// entry lands whole in exactly one of the files.
TEST_F(JSONLogTest, ReplacingTheDescriptorLosesAndSplitsNothing) {
  constexpr int kThreads = 3;
  constexpr int kEntries = 400;
  // The files the writers move through: the first, plus one for each Replace.
  constexpr int kFiles = 8;
  std::vector<std::string> paths;
  // Each file keeps its path so it can be read and unlinked at the end. mkstemp fills in the X's
  // of `path` in place.
  auto open_next = [&paths] {
    char path[] = "/tmp/kestrum-log-json-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) std::abort();
    paths.push_back(path);
    return fd;
  };
  // The sink owns each descriptor it is given; Replace closes the one before.
  auto sink = std::make_shared<Sink>(open_next(), true);
  log::SetOutput(sink);
  log::SetFormat(LogFormat::kJSON);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &done] {
      for (int k = 0; k < kEntries; ++k) {
        // Some entries longer than one write may take.
        std::string pad(static_cast<size_t>(k % 50 == 0 ? 200000 : k % 97),
                        'x');
        // Each thread has its own ID, so the pair of ID and entry number is unique across all
        // threads.
        log::RequestPrintf(Format("t%d", t), "n%d %s", k, pad);
      }
      done.fetch_add(1);
    });
  }
  // Seven replacements, 2 ms apart, happen while the writers run, so the entries are spread over
  // the eight files.
  for (int f = 1; f < kFiles; ++f) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    sink->Replace(open_next());
  }
  for (std::thread& thread : threads) thread.join();
  // Dropping both the log's reference and this one destroys the sink, which closes the last
  // descriptor before the files are read.
  log::SetOutput(nullptr);
  sink.reset();

  std::set<std::pair<std::string, int>> seen;
  for (const std::string& path : paths) {
    std::string text = ReadFile(path).value();
    unlink(path.c_str());
    std::vector<std::string> lines = Split(text, "\n");
    // A file must end with a line end: an entry cut off at a Replace would leave a partial last
    // line here.
    ASSERT_EQ(lines.back(), "") << path;
    lines.pop_back();
    for (const std::string& line : lines) {
      rapidjson::Document doc = ParseLine(line + "\n");
      ASSERT_TRUE(doc.IsObject());
      int k = -1;
      std::string msg = StringField(doc, "msg");
      // msg starts with "n" and the entry number; the padding follows.
      ASSERT_EQ(std::sscanf(msg.c_str(), "n%d", &k), 1);
      // A pair seen a second time means an entry was written twice.
      EXPECT_TRUE(seen.insert({StringField(doc, "request_id"), k}).second)
          << "entry written twice";
    }
  }
  // Nothing lost: 3 threads times 400 entries is 1200 distinct pairs.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEntries));
}

}  // namespace
}  // namespace kestrum::base
