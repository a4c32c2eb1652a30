// The JSON log format and log reopening, with the real binary: every line a
// JSON object with its fields; a log file renamed away is followed by a new
// one on USR1 and HUP without losing an entry; a path that cannot be opened
// again keeps the old file.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

// One log line read back as JSON; null fields when the line is no object.
struct JSONLine {
  std::string raw;
  std::shared_ptr<rapidjson::Document> doc;

  bool Has(const char* name) const { return doc->HasMember(name); }
  std::string String(const char* name) const {
    if (!Has(name) || !(*doc)[name].IsString())
      return "<no " + std::string(name) + ">";
    return std::string((*doc)[name].GetString(),
                       (*doc)[name].GetStringLength());
  }
};

// True for "2026-12-15T23:33:55.123" followed by "Z" or "+01:00".
bool IsRFC3339Millis(std::string_view t) {
  auto shaped = [](std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      bool digit = text[i] >= '0' && text[i] <= '9';
      if (shape[i] == '0' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
  };
  constexpr std::string_view kStamp = "0000-00-00T00:00:00.000";
  if (!shaped(t.substr(0, kStamp.size()), kStamp)) return false;
  std::string_view zone = t.substr(std::min(t.size(), kStamp.size()));
  return zone == "Z" || shaped(zone, "+00:00") || shaped(zone, "-00:00");
}

// Every line of `text` parsed as a JSON object; a line that is not one, or
// text that does not end with a line end, fails the test.
std::vector<JSONLine> ParseJSONLines(const std::string& text) {
  std::vector<JSONLine> lines;
  if (!text.empty()) {
    EXPECT_EQ(text.back(), '\n') << "the last entry is cut short";
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    JSONLine line{text.substr(start, end - start),
                  std::make_shared<rapidjson::Document>()};
    line.doc->Parse<rapidjson::kParseValidateEncodingFlag>(line.raw.c_str());
    EXPECT_FALSE(line.doc->HasParseError())
        << rapidjson::GetParseError_En(line.doc->GetParseError()) << ": "
        << line.raw;
    if (!line.doc->HasParseError() && line.doc->IsObject()) {
      // The fields every entry has.
      EXPECT_TRUE(IsRFC3339Millis(line.String("time"))) << line.raw;
      std::string level = line.String("level");
      EXPECT_TRUE(level == "info" || level == "error" || level == "debug")
          << line.raw;
      EXPECT_TRUE(line.Has("msg") && (*line.doc)["msg"].IsString()) << line.raw;
      lines.push_back(std::move(line));
    } else {
      ADD_FAILURE() << "not a JSON object: " << line.raw;
    }
    start = end + 1;
  }
  return lines;
}

// The access lines among `lines`, by request ID.
std::map<std::string, std::vector<JSONLine>> AccessLines(
    const std::vector<JSONLine>& lines) {
  std::map<std::string, std::vector<JSONLine>> by_id;
  for (const JSONLine& line : lines) {
    if (line.Has("status")) by_id[line.String("request_id")].push_back(line);
  }
  return by_id;
}

bool HasMessage(const std::vector<JSONLine>& lines, const std::string& part) {
  for (const JSONLine& line : lines) {
    if (line.String("msg").find(part) != std::string::npos) return true;
  }
  return false;
}

class LogFormatE2E : public SharedServerTest<LogFormatE2E> {
 protected:
  static void SetUpTestSuite() {
    scripts_ = std::make_unique<TempDir>();
    // Prints the targets of its own open descriptors.
    std::string fds = scripts_->Write(
        "fds.sh",
        "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done\n"
        "printf 'first line\\nsecond line\\n'\n",
        0755);
    const std::string hooks = R"([
  {"id": "run", "execute-command": ")" +
                              fds + R"(",
   "include-command-output-in-response": true},
  {"id": "plain", "response-message": "done"}
])";
    log_dir_ = std::make_unique<TempDir>();
    log_path_ = log_dir_->path() + "/kestrum.log";
    Share(StartServer(hooks, {"-log-format", "json", "-logfile", log_path_,
                              "-x-request-id"}));
    // The port takes connections before the signal watcher is up; an
    // answered request means it is, so a USR1 or HUP cannot end the server.
    ASSERT_TRUE(Plain("ready"));
    ASSERT_TRUE(WaitForAccessLine("ready", log_path_));
  }
  static void TearDownTestSuite() {
    SharedServerTest::TearDownTestSuite();
    scripts_.reset();
    log_dir_.reset();
  }

  // Sends GET /hooks/plain with the ID `id`; true on 200.
  static bool Plain(const std::string& id) {
    return Request(port(), "GET", "/hooks/plain", {{"X-Request-Id", id}})
               .status == 200;
  }

  // Waits until the access line of `id` is in the file at `path`.
  static bool WaitForAccessLine(const std::string& id,
                                const std::string& path) {
    return server_->process->WaitForOutput(
        "\"request_id\":\"" + id + "\",\"msg\":\"handled request\"",
        std::chrono::seconds(10), path);
  }

  static inline std::unique_ptr<TempDir> scripts_;
  static inline std::unique_ptr<TempDir> log_dir_;
  static inline std::string log_path_;
};

TEST_F(LogFormatE2E, EveryLineIsOneObjectWithItsFields) {
  // IDs and targets that try to break out of their string or their line.
  const std::string hostile_id = "q\"id\\\t\u009b";
  const std::string hostile_target = "/hooks/plain?a=%22%0a&b=\"},{\"x\":1";
  HttpResponse root = Request(port(), "GET", "/", {{"X-Request-Id", "root1"}});
  EXPECT_EQ(root.status, 200);
  HttpResponse run =
      Request(port(), "POST", "/hooks/run", {{"X-Request-Id", "run1"}});
  EXPECT_EQ(run.status, 200);
  HttpResponse plain =
      Request(port(), "GET", hostile_target, {{"X-Request-Id", hostile_id}});
  EXPECT_EQ(plain.status, 200);
  HttpResponse missing =
      Request(port(), "GET", "/hooks/nope", {{"X-Request-Id", "miss1"}});
  EXPECT_EQ(missing.status, 404);
  ASSERT_TRUE(WaitForAccessLine("miss1", log_path_));
  ASSERT_TRUE(WaitForAccessLine("run1", log_path_));

  std::vector<JSONLine> lines = ParseJSONLines(ReadText(log_path_));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(HasMessage(lines, "version 2.8.0 starting"));
  EXPECT_TRUE(HasMessage(lines, "serving hooks on http://127.0.0.1:"));

  struct {
    std::string id;
    int status;
    std::string method;
    std::string path;
    uint64_t bytes;
  } want[] = {
      {"root1", 200, "GET", "/", 2},
      {"run1", 200, "POST", "/hooks/run", run.body.size()},
      {hostile_id, 200, "GET", hostile_target, 4},
      {"miss1", 404, "GET", "/hooks/nope", missing.body.size()},
  };
  std::map<std::string, std::vector<JSONLine>> access = AccessLines(lines);
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    ASSERT_EQ(access[w.id].size(), 1u);
    const JSONLine& line = access[w.id][0];
    const rapidjson::Document& doc = *line.doc;
    EXPECT_EQ(line.String("level"), "info");
    ASSERT_TRUE(doc["status"].IsInt()) << line.raw;
    EXPECT_EQ(doc["status"].GetInt(), w.status);
    ASSERT_TRUE(doc["bytes"].IsUint64()) << line.raw;
    EXPECT_EQ(doc["bytes"].GetUint64(), w.bytes);
    ASSERT_TRUE(doc["duration_ms"].IsNumber()) << line.raw;
    EXPECT_GE(doc["duration_ms"].GetDouble(), 0);
    EXPECT_EQ(line.String("host"), "127.0.0.1:" + std::to_string(port()));
    EXPECT_EQ(line.String("method"), w.method);
    EXPECT_EQ(line.String("path"), w.path);
    EXPECT_TRUE(line.String("remote").starts_with("127.0.0.1:")) << line.raw;
  }

  // The handler's own entries carry the ID as a field, not in the text;
  // the command's output is one entry with its line breaks inside.
  bool matched = false;
  bool output = false;
  for (const JSONLine& line : lines) {
    std::string msg = line.String("msg");
    if (msg.starts_with("["))
      ADD_FAILURE() << "ID left in the text: " << line.raw;
    if (line.String("request_id") != "run1") continue;
    matched = matched || msg == "run got matched";
    output =
        output || (msg.starts_with("command output: ") &&
                   msg.find("first line\nsecond line\n") != std::string::npos);
  }
  EXPECT_TRUE(matched) << ReadText(log_path_);
  EXPECT_TRUE(output) << ReadText(log_path_);
}

// Logrotate's "create": the file is renamed away, a signal follows, and the
// next entries go to a new file at the path. Requests keep coming the whole
// time; each access line is in exactly one of the files.
TEST_F(LogFormatE2E, RenamedFileIsFollowedByANewOneOnUSR1AndHUP) {
  // Sends requests "c0", "c1", ... until it is destroyed, also when an
  // assertion ends the test early.
  class Traffic {
   public:
    Traffic()
        : thread_([this] {
            for (int n = 0; !stop_.load(); ++n) {
              if (Plain("c" + std::to_string(n))) sent_.store(n + 1);
            }
          }) {}
    ~Traffic() { Stop(); }
    void Stop() {
      stop_.store(true);
      if (thread_.joinable()) thread_.join();
    }
    int sent() const { return sent_.load(); }

   private:
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
  } traffic;
  struct {
    int sig;
    const char* caught;
  } rotations[] = {{SIGUSR1, "caught USR1 signal"},
                   {SIGHUP, "caught HUP signal"}};
  std::vector<std::string> files;
  int round = 0;
  for (const auto& rotation : rotations) {
    SCOPED_TRACE(rotation.caught);
    std::string rotated = log_path_ + "." + std::to_string(++round);
    ASSERT_EQ(rename(log_path_.c_str(), rotated.c_str()), 0);
    files.push_back(rotated);
    // Entries written between the rename and the signal go to the renamed
    // file, which is still open.
    std::string between = "between" + std::to_string(round);
    ASSERT_TRUE(Plain(between));
    ASSERT_TRUE(WaitForAccessLine(between, rotated));
    server_->process->Signal(rotation.sig);
    // The line about the signal is the new file's first news.
    ASSERT_TRUE(server_->process->WaitForOutput(
        rotation.caught, std::chrono::seconds(10), log_path_));
    std::string after = "after" + std::to_string(round);
    ASSERT_TRUE(Plain(after));
    ASSERT_TRUE(WaitForAccessLine(after, log_path_));
    EXPECT_EQ(ReadText(rotated).find(after), std::string::npos);
    EXPECT_EQ(ReadText(rotated).find(rotation.caught), std::string::npos);
  }
  traffic.Stop();
  const int sent = traffic.sent();
  std::string last = "c" + std::to_string(sent - 1);
  files.push_back(log_path_);
  // The last request's line may still be on its way.
  bool found_last = false;
  for (int tries = 0; tries < 500 && !found_last; ++tries) {
    for (const std::string& f : files) {
      if (ReadText(f).find("\"request_id\":\"" + last + "\"") !=
          std::string::npos) {
        found_last = true;
      }
    }
    if (!found_last) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(found_last) << last;

  std::map<std::string, int> count;
  for (const std::string& f : files) {
    for (const auto& [id, entries] : AccessLines(ParseJSONLines(ReadText(f)))) {
      count[id] += static_cast<int>(entries.size());
    }
  }
  ASSERT_GT(sent, 0);
  for (int n = 0; n < sent; ++n) {
    EXPECT_EQ(count["c" + std::to_string(n)], 1) << "c" << n;
  }
}

// The log file's descriptor, old or new, never reaches a command.
TEST_F(LogFormatE2E, CommandsDoNotInheritTheLogFile) {
  std::string rotated = log_path_ + ".fds";
  ASSERT_EQ(rename(log_path_.c_str(), rotated.c_str()), 0);
  server_->process->Signal(SIGUSR1);
  ASSERT_TRUE(server_->process->WaitForOutput(
      "caught USR1 signal", std::chrono::seconds(10), log_path_));
  HttpResponse r =
      Request(port(), "POST", "/hooks/run", {{"X-Request-Id", "fds1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("first line"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(log_dir_->path()), std::string::npos) << r.body;
}

// A path that cannot be opened again (a directory now stands there): the
// old file goes on, and one entry says why. In both formats.
TEST(LogReopenE2E, UnopenablePathKeepsTheOldFile) {
  struct {
    std::string format;
    std::string why;  // as the entry shows it
  } cases[] = {
      {"text", "error reopening log file \""},
      {"json", "\"level\":\"error\",\"msg\":\"error reopening log file \\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    TempDir logs;
    std::string path = logs.path() + "/kestrum.log";
    std::unique_ptr<Server> server = StartServer(
        R"([{"id": "plain", "response-message": "done"}])",
        {"-log-format", c.format, "-logfile", path, "-x-request-id"});
    ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
    // Signals are watched once requests are answered (see the fixture).
    ASSERT_EQ(Request(server->port, "GET", "/hooks/plain",
                      {{"X-Request-Id", "ready"}})
                  .status,
              200);
    ASSERT_TRUE(server->process->WaitForOutput(
        c.format == "json" ? "\"request_id\":\"ready\"" : "[ready] 200 | ",
        std::chrono::seconds(10), path));
    std::string old = path + ".old";
    ASSERT_EQ(rename(path.c_str(), old.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    server->process->Signal(SIGHUP);
    ASSERT_TRUE(server->process->WaitForOutput("caught HUP signal",
                                               std::chrono::seconds(10), old));
    std::string text = ReadText(old);
    size_t why = text.find(c.why);
    ASSERT_NE(why, std::string::npos) << text;
    EXPECT_NE(text.find("Is a directory", why), std::string::npos) << text;
    EXPECT_EQ(text.find(c.why, why + 1), std::string::npos) << "more than one";
    EXPECT_LT(why, text.find("caught HUP signal")) << text;
    // The reload still runs, and later entries still reach the old file.
    EXPECT_EQ(Request(server->port, "GET", "/hooks/plain",
                      {{"X-Request-Id", "still"}})
                  .status,
              200);
    std::string access =
        c.format == "json" ? "\"request_id\":\"still\"" : "[still] 200 | ";
    EXPECT_TRUE(
        server->process->WaitForOutput(access, std::chrono::seconds(10), old));
    if (c.format == "json") ParseJSONLines(ReadText(old));
    EXPECT_TRUE(server->process->Running());
  }
}

// Under -debug the dump is one object per block, its text in msg.
TEST(LogDebugJSONE2E, DumpBlocksAreEntries) {
  std::unique_ptr<Server> server =
      StartServer(R"([{"id": "plain", "response-message": "done"}])",
                  {"-debug", "-log-format", "json", "-x-request-id"});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  HttpResponse r =
      Request(server->port, "POST", "/hooks/plain", {{"X-Request-Id", "d1"}},
              "line one\n{\"level\":\"forged\"}\r\nline two");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(server->process->WaitForOutput("\"msg\":\"handled request\""));
  std::vector<JSONLine> lines = ParseJSONLines(server->process->Stderr());
  std::vector<std::string> dumps;
  for (const JSONLine& line : lines) {
    if (line.String("level") != "debug") continue;
    EXPECT_EQ(line.String("request_id"), "d1");
    dumps.push_back(line.String("msg"));
  }
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_TRUE(dumps[0].starts_with("> POST /hooks/plain HTTP/1.1\n> Host: "))
      << dumps[0];
  EXPECT_TRUE(
      dumps[0].ends_with("\n> line one\n> {\"level\":\"forged\"}\n> line two"))
      << dumps[0];
  EXPECT_TRUE(dumps[1].starts_with("< 200 OK\n")) << dumps[1];
  EXPECT_TRUE(dumps[1].ends_with("<\n< done")) << dumps[1];
}

}  // namespace
}  // namespace kestrum::e2e
