// Hook commands run by the real binary: output in the response, failures,
// background runs and temporary files, over loopback.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The fixed body of a 500 when the command's output is not sent on error.
constexpr char kFailureBody[] =
    "Error occurred while executing the hook's command. Please check your "
    "logs for more details.";

// A script under tests/fixtures in the source tree.
std::string Fixture(const std::string& name) {
  return std::string(KESTRUM_SOURCE_DIR) + "/tests/fixtures/" + name;
}

bool IsEmptyDir(const std::string& path) { return fs::is_empty(path); }

// Reads the file as bytes. A file that cannot be opened gives an empty string.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// All tests share one server, which holds every hook below. work_ is the working directory of
// several hooks and must be empty after each request, since temporary files go there. markers_
// collects files that commands touch, showing whether they ran.
class CommandE2E : public SharedServerTest<CommandE2E> {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir();
    markers_ = new TempDir();
    const std::string work = work_->path();
    const std::string markers = markers_->path();
    // sync prints its arguments, environment, file and working directory. fail exits with status
    // 1. seq and seq-fails print 300000 lines, and seq-fails then exits with 3. missing names a
    // command that is not found. background answers at once and runs slow.sh. The nul hooks
    // receive payload values that hold NUL bytes.
    const std::string hooks = R"([
  {"id": "sync", "execute-command": ")" + Fixture("print_args.sh") + R"(",
   "command-working-directory": ")" + work + R"(",
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [{"source": "string", "name": "one"},
                                 {"source": "string", "name": "two words"}],
   "pass-environment-to-command": [{"source": "string", "name": "hello",
                                    "envname": "GREETING"}],
   "pass-file-to-command": [{"source": "string", "name": "file content",
                             "envname": "PAYLOAD_FILE"}]},
  {"id": "fail", "execute-command": ")" + Fixture("fail.sh") + R"(",
   "include-command-output-in-response": true},
  {"id": "seq", "execute-command": "/usr/bin/seq",
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [{"source": "string", "name": "300000"}]},
  {"id": "seq-fails", "execute-command": "/bin/sh",
   "include-command-output-in-response": true,
   "include-command-output-in-response-on-error": true,
   "pass-arguments-to-command": [{"source": "string",
                                  "name": "-c"},
                                 {"source": "string",
                                  "name": "seq 300000; exit 3"}]},
  {"id": "fail-output", "execute-command": ")" + Fixture("fail.sh") + R"(",
   "include-command-output-in-response": true,
   "include-command-output-in-response-on-error": true},
  {"id": "missing", "execute-command": "no-such-command-kestrum --now",
   "include-command-output-in-response": true},
  {"id": "missing-output", "execute-command": "no-such-command-kestrum",
   "include-command-output-in-response": true,
   "include-command-output-in-response-on-error": true},
  {"id": "background", "execute-command": ")" + Fixture("slow.sh") + R"(",
   "command-working-directory": ")" + work + R"(",
   "response-message": "started",
   "pass-arguments-to-command": [{"source": "string",
                                  "name": ")" + markers_->path() + R"(/done"}],
   "pass-file-to-command": [{"source": "string", "name": "from the request",
                             "envname": "PAYLOAD_FILE"}]},
  {"id": "nul-arg", "execute-command": "/bin/sh",
   "command-working-directory": ")" + work + R"(",
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [
     {"source": "string", "name": "-c"},
     {"source": "string", "name": "touch )" + markers + R"(/nul-arg"},
     {"source": "string", "name": "sh"},
     {"source": "payload", "name": "a"}],
   "pass-file-to-command": [{"source": "payload", "name": "a",
                             "envname": "ARCHIVE"}],
   "trigger-rule": {"match": {
     "type": "regex", "regex": "\\.tar\\.gz$",
     "parameter": {"source": "payload", "name": "a"}}}},
  {"id": "nul-env", "execute-command": "/bin/sh",
   "command-working-directory": ")" + work + R"(",
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [
     {"source": "string", "name": "-c"},
     {"source": "string", "name": "touch )" + markers + R"(/nul-env"}],
   "pass-environment-to-command": [{"source": "payload", "name": "v",
                                    "envname": "V"}],
   "pass-file-to-command": [{"source": "payload", "name": "v",
                             "envname": "VALUE_FILE"}]},
  {"id": "nul-file", "execute-command": "/bin/sh",
   "command-working-directory": ")" + work + R"(",
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [
     {"source": "string", "name": "-c"},
     {"source": "string", "name": "tr '\\0' @ < \"$DATA_FILE\""}],
   "pass-file-to-command": [{"source": "payload", "name": "data",
                             "envname": "DATA_FILE"}]}
])";
    Share(StartServer(hooks));
  }
  // The shared teardown runs first, and the directories are deleted last.
  static void TearDownTestSuite() {
    SharedServerTest::TearDownTestSuite();
    delete markers_;
    delete work_;
  }
  static Process& process() { return *server_->process; }

  static TempDir* work_;
  static TempDir* markers_;
};
TempDir* CommandE2E::work_ = nullptr;
TempDir* CommandE2E::markers_ = nullptr;

// The answer lists, line by line, what print_args.sh received.
TEST_F(CommandE2E, OutputInTheResponse) {
  HttpResponse r = Request(port(), "POST", "/hooks/sync");
  EXPECT_EQ(r.status, 200);
  const std::string prefix = "args: [one] [two words]\nenv: hello\nfile-path: " +
                             work_->path() + "/PAYLOAD_FILE";
  ASSERT_TRUE(r.body.starts_with(prefix)) << r.body;
  // Nine random digits complete the file name.
  std::string rest = r.body.substr(prefix.size());
  ASSERT_GE(rest.size(), 10u) << r.body;
  // Exactly nine digits: the first non-digit, the newline, is at index 9. The size check before it
  // ensures that index exists.
  EXPECT_EQ(rest.find_first_not_of("0123456789"), 9u) << r.body;
  EXPECT_EQ(rest.substr(9), "\nfile: file content\ncwd: " + work_->path() + "\n");
  // The file was removed before the answer was sent.
  EXPECT_TRUE(IsEmptyDir(work_->path()));
  // The log must show both the end of the run and the removal of the temporary file.
  EXPECT_TRUE(process().WaitForOutput("] finished handling sync\n"));
  EXPECT_TRUE(process().WaitForOutput("] removing file " + work_->path() +
                                      "/PAYLOAD_FILE"));
}

// Output of megabytes arrives whole, as the answer of a success or a
// failure, for HEAD only as a length, and the connection carries on.
TEST_F(CommandE2E, LargeOutputArrivesWholeOnAKeptConnection) {
  // The output of seq 300000 is 1988895 bytes: 18 + 270 + 3600 + 45000 + 540000 for 1 to 99999,
  // plus 200001 lines of 7 bytes each.
  std::string numbers;
  for (int i = 1; i <= 300000; ++i) numbers += std::to_string(i) + "\n";
  Client client(port());
  ASSERT_TRUE(client.connected());
  struct {
    std::string method;
    std::string target;
    int status;
  } cases[] = {
      {"GET", "/hooks/seq", 200},
      {"HEAD", "/hooks/seq", 200},
      {"POST", "/hooks/seq-fails", 500},
      {"GET", "/hooks/seq", 200},
  };
  // All four requests share one connection. A GET after the HEAD and the 500 shows the connection
  // still works after an answer with no body and after a failure.
  for (const auto& c : cases) {
    ASSERT_TRUE(client.Send(c.method + " " + c.target +
                            " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::optional<HttpResponse> r = client.Read(c.method == "HEAD");
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    // HEAD must also announce the full length, even though its body stays empty.
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(numbers.size()))
        << c.method << " " << c.target;
    if (c.method == "HEAD") {
      EXPECT_EQ(r->body, "");
    } else {
      // EXPECT_TRUE on == is used so that a mismatch prints only the size, not megabytes of body.
      EXPECT_TRUE(r->body == numbers)
          << c.target << ": " << r->body.size() << " bytes";
    }
  }
}

// Without the on-error option the fixed body is sent. With it, the command's output is sent. For a
// command that could not start, the on-error option gives an empty body with no Content-Type.
TEST_F(CommandE2E, FailuresAnswer500) {
  struct {
    std::string id;
    std::string body;
    std::string content_type;
  } cases[] = {
      {"fail", kFailureBody, "text/plain; charset=utf-8"},
      {"fail-output", "partial output\nan error\n", "text/plain; charset=utf-8"},
      {"missing", kFailureBody, "text/plain; charset=utf-8"},
      {"missing-output", "", ""},
  };
  for (const auto& c : cases) {
    HttpResponse r = Request(port(), "GET", "/hooks/" + c.id);
    EXPECT_EQ(r.status, 500) << c.id;
    EXPECT_EQ(r.body, c.body) << c.id;
    EXPECT_EQ(r.Header("Content-Type"), c.content_type) << c.id;
  }
  EXPECT_TRUE(process().WaitForOutput("] error occurred: exit status 1\n"));
  // The whole string "no-such-command-kestrum --now" is looked up as one executable name, and the
  // next line suggests passing the words as arguments instead.
  EXPECT_TRUE(process().WaitForOutput(
      "] error in exec: \"no-such-command-kestrum --now\": executable file not "
      "found in $PATH\n"));
  EXPECT_TRUE(process().WaitForOutput(
      "] use 'pass-arguments-to-command' to specify args for "
      "'no-such-command-kestrum'\n"));
}

TEST_F(CommandE2E, NulBytesNeverReachACommand) {
  // The rule and the log see the whole value; a command would see it cut
  // short at the byte, so it is not started at all and the request fails
  // as for a command that could not start. No file is written either.
  struct {
    // For nul-arg, the value "evil.sh\0.tar.gz" ends in .tar.gz only when read past the NUL, so
    // the rule matches and the failure comes from starting the command. The payload is argument 4,
    // after -c, the script and sh.
    std::string id, content_type, body, error;
  } cases[] = {
      {"nul-arg", "application/json", R"({"a": "evil.sh\u0000.tar.gz"})",
       "start /bin/sh: argument 4 holds a NUL byte"},
      {"nul-env", "application/x-www-form-urlencoded", "v=a%00b",
       "start /bin/sh: environment variable V holds a NUL byte"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Request(port(), "POST", "/hooks/" + c.id,
                             {{"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(r.status, 500) << c.id;
    EXPECT_EQ(r.body, kFailureBody) << c.id;
    EXPECT_TRUE(process().WaitForOutput("] error occurred: " + c.error + "\n"))
        << c.id;
    // The marker is named after the hook's id; its absence shows the command never started.
    EXPECT_FALSE(fs::exists(markers_->path() + "/" + c.id)) << c.id;
    EXPECT_TRUE(IsEmptyDir(work_->path())) << c.id;
  }
}

TEST_F(CommandE2E, FileContentKeepsItsNulBytes) {
  struct {
    std::string content_type, body;
  } cases[] = {
      {"application/json", R"({"data": "a\u0000b\u0000"})"},
      {"application/x-www-form-urlencoded", "data=a%00b%00"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Request(port(), "POST", "/hooks/nul-file",
                             {{"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, "a@b@") << c.body;
  }
}

// The answer carries the response-message before the command ends. Later the marker must hold the
// file's content, and the work directory must be empty again.
TEST_F(CommandE2E, BackgroundRunAnswersAtOnce) {
  const std::string marker = markers_->path() + "/done";
  auto start = steady_clock::now();
  HttpResponse r = Request(port(), "POST", "/hooks/background");
  auto answered = steady_clock::now() - start;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "started");
  // The command sleeps two seconds before it writes the marker.
  EXPECT_LT(answered, milliseconds(1000));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(process().WaitForOutput("] finished handling background\n",
                                      std::chrono::seconds(15)));
  EXPECT_EQ(ReadWhole(marker), "from the request");
  EXPECT_TRUE(IsEmptyDir(work_->path()));
  auto ran = steady_clock::now() - start;
  // 1900 ms leaves 100 ms of slack under the command's two-second sleep.
  EXPECT_GE(ran, milliseconds(1900));
}

}  // namespace
}  // namespace kestrum::e2e
