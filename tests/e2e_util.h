// End-to-end test support: runs the real kestrum binary and talks HTTP to
// it over loopback.
#ifndef KESTRUM_TESTS_E2E_UTIL_H_
#define KESTRUM_TESTS_E2E_UTIL_H_

#include <openssl/evp.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::e2e {

// A scratch directory removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& content,
                    int mode = 0644) const;

 private:
  std::string path_;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

struct ProcessOptions {
  std::string cwd;                          // empty: a fresh scratch directory
  std::vector<std::string> extra_env;       // NAME=value entries added
  // A program and its arguments that start kestrum (its path and `args`
  // follow them), such as systemd-socket-activate; empty: run it directly.
  std::vector<std::string> launcher = {};
};

// One kestrum process. Standard output and error go to files.
class Process {
 public:
  // Starts kestrum with `args`.
  Process(const std::vector<std::string>& args, ProcessOptions options = {});
  ~Process();  // kills the process if it still runs

  pid_t pid() const { return pid_; }
  // Waits for the process to end; the exit status, or -1 on a time-out, or
  // 128 + signal number when a signal ended it.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Running();
  // Waits until `port` on 127.0.0.1 accepts connections; false when the
  // process ended first or the time ran out.
  bool WaitForPort(int port,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until standard error (or the file `path`) holds `text`.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     const std::string& path = "");
  void Signal(int sig);
  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& cwd() const { return cwd_; }

 private:
  std::unique_ptr<TempDir> scratch_;
  std::string cwd_;
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs kestrum to its end and returns its exit status and output.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult RunToEnd(const std::vector<std::string>& args,
                   ProcessOptions options = {});

struct HttpResponse {
  int status = 0;
  std::string version;  // "HTTP/1.1"
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of `name` (exact name), or empty.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// Parses one response from `data` starting at *offset; false when it is
// incomplete. `head`: the request was HEAD (no body follows).
bool ParseResponse(const std::string& data, size_t* offset, bool head,
                   HttpResponse* out);

// A socket connected to 127.0.0.1:port (close-on-exec), or -1. A
// `receive_buffer` above 0 sets SO_RCVBUF before connecting.
int ConnectLoopback(int port, int receive_buffer = 0);

// A connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(int port);
  ~Client();
  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& raw);
  // Reads one response; nullopt on a closed connection or a time-out.
  std::optional<HttpResponse> Read(bool head = false,
                                   std::chrono::milliseconds timeout =
                                       std::chrono::seconds(10));
  // Reads until the peer closes; returns everything unread.
  std::string ReadToClose(std::chrono::milliseconds timeout =
                              std::chrono::seconds(10));

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
};

// Sends one request on a fresh connection and reads the answer.
HttpResponse Request(int port, const std::string& method,
                     const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>&
                         headers = {},
                     const std::string& body = "");

// What one raw exchange on a fresh connection brought back.
struct RawExchange {
  bool connected = false;
  std::string received;  // every byte the server sent
  bool ended = false;    // the server closed or reset the connection in time
};

// Connects to 127.0.0.1:port and sends `raw` while reading what comes back,
// so that a server answering a long pipeline never stalls on a full socket.
// With `half_close`, shuts down the sending side once all of `raw` is sent.
// Reads until the server ends the connection or `timeout` has passed. A
// server that stops reading or closes early ends the sending, not the
// reading.
RawExchange ExchangeRaw(int port, std::string_view raw, bool half_close,
                        std::chrono::milliseconds timeout);

// The HMAC of `data` under `key` with the OpenSSL digest `md` (EVP_sha1()
// and the like), in lower-case hex: what a sender puts in a signature header.
std::string HmacHex(const EVP_MD* md, const std::string& key,
                    const std::string& data);

// The whole file at `path`; empty when it cannot be read.
std::string ReadText(const std::string& path);

// What a tool run by RunTool did.
struct ToolRun {
  int status = -1;     // exit status; -1: not started, killed or timed out
  std::string output;  // its standard output, and error when merged
};

// Runs `argv` (the first looked up in PATH) in `dir` with no input and
// waits for it; it is killed after `limit`. Standard error goes with the
// output when `merge_stderr`, else to the test's own.
ToolRun RunTool(std::vector<std::string> argv, const std::string& dir,
                bool merge_stderr,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs `script` with /bin/sh in the source folder and returns what it
// printed; empty when it ran past 20 seconds.
std::string RunShell(const std::string& script);

// A command meant to outlive the server: tests/fixtures/sleep_pid.sh, which
// writes its process ID to `pid_path` and then sleeps. Destruction kills
// that process, so that no test leaves it behind.
class StrayCommand {
 public:
  explicit StrayCommand(std::string pid_path)
      : pid_path_(std::move(pid_path)) {}
  ~StrayCommand();
  StrayCommand(const StrayCommand&) = delete;
  StrayCommand& operator=(const StrayCommand&) = delete;

  // Waits until the command has written its ID and become the sleep; false
  // after `timeout`.
  bool WaitStarted(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True while the command still runs.
  bool Running() const;

 private:
  pid_t Pid() const;  // -1 until the ID is written

  std::string pid_path_;
};

}  // namespace kestrum::e2e

#endif  // KESTRUM_TESTS_E2E_UTIL_H_

namespace kestrum::e2e {

// A running kestrum serving one hooks file from its own scratch directory.
struct Server {
  TempDir dir;
  int port = 0;
  std::string hooks_path;
  std::unique_ptr<Process> process;
};

// Writes `hooks` to hooks.json (or `file_name`) in a fresh directory and
// starts kestrum on 127.0.0.1 and a free port with `args`, and -verbose
// unless `args` holds -nopanic; the server is up
// when this returns (or process->Running() is false).
std::unique_ptr<Server> StartServer(const std::string& hooks,
                                    const std::vector<std::string>& args = {},
                                    const std::string& file_name = "hooks.json",
                                    ProcessOptions options = {});

// A test suite whose tests share one server: its SetUpTestSuite starts the
// server with Share(StartServer(...)), which fails the suite when the
// server is not running; the server stops after the suite's last test.
template <class Suite>
class SharedServerTest : public ::testing::Test {
 protected:
  static void Share(std::unique_ptr<Server> server) {
    server_ = std::move(server);
    ASSERT_TRUE(server_->process->Running()) << server_->process->Stderr();
  }
  static void TearDownTestSuite() { server_.reset(); }
  static int port() { return server_->port; }

  static inline std::unique_ptr<Server> server_;
};

}  // namespace kestrum::e2e
