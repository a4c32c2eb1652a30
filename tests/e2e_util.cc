// End-to-end test support.
#include "tests/e2e_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/hmac.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestrum::e2e {

namespace {

// Reads the whole file as bytes. A file that is missing or not yet created gives an empty string,
// so callers can poll log files and /proc entries before anything has been written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// mkdtemp replaces the trailing XXXXXX with unique characters and creates the directory. When it
// fails, path_ stays empty and the destructor removes nothing.
TempDir::TempDir() {
  std::string templ =
      (std::filesystem::temp_directory_path() / "kestrum-e2e-XXXXXX").string();
  char* made = mkdtemp(templ.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// Parent directories are created first, so `name` may hold subdirectories. The inner scope closes
// the stream, flushing `content` before chmod and before a caller runs the file; a mode of 0755 is
// what makes the test scripts executable.
std::string TempDir::Write(const std::string& name, const std::string& content,
                           int mode) const {
  std::string full = path_ + "/" + name;
  std::filesystem::create_directories(
      std::filesystem::path(full).parent_path());
  {
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(full.c_str(), static_cast<mode_t>(mode));
  return full;
}

// Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one.
// Closing the socket frees that port again, so another process may take it before kestrum binds;
// StartServer retries for that case.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

Process::Process(const std::vector<std::string>& args, ProcessOptions options) {
  scratch_ = std::make_unique<TempDir>();
  cwd_ = options.cwd.empty() ? scratch_->path() : options.cwd;
  out_path_ = scratch_->path() + "/.stdout";
  err_path_ = scratch_->path() + "/.stderr";

  // The command line is the launcher's words, then KESTRUM_BINARY, then `args`. The char pointers
  // point into argv_strings and env_strings, so both vectors must outlive the spawn call.
  std::vector<std::string> argv_strings = options.launcher;
  argv_strings.push_back(KESTRUM_BINARY);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  // The child gets the test's own environment with extra_env appended after it, so an entry naming
  // an existing variable appears twice.
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const std::string& e : options.extra_env) env_strings.push_back(e);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input is /dev/null and both outputs are truncated files in this process's scratch directory,
  // so Stdout, Stderr and WaitForOutput see only this run.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd_.c_str());
  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn does not search PATH, so the first word must be a path. On failure pid_ is -1,
  // which makes Running false, Wait return -1 and the destructor a no-op.
  if (posix_spawn(&pid_, argv_strings.front().c_str(), &actions, &attr,
                  argv.data(),
                  envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  // Waiting after SIGKILL reaps the child, so no zombie is left behind.
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

// status_ is set once the child is reaped, after which waitpid cannot be asked again; later calls
// answer from it. A child ended by SIGKILL (9) records 128 + 9 = 137.
bool Process::Running() {
  if (pid_ < 0 || status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

// Polls Running every 5 ms. The result is -1 both on a time-out and when the process never
// started.
int Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_.value_or(-1);
}

// Each attempt connects on a fresh socket. Checking Running first ends the wait early when kestrum
// exits, for example after failing to bind, instead of spending the whole timeout.
bool Process::WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The whole file is reread every 10 ms and `text` may match anywhere in it, including output from
// earlier tests on a shared server; the tests make their texts distinct by request ID.
bool Process::WaitForOutput(const std::string& text,
                            std::chrono::milliseconds timeout,
                            const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string out = ReadFile(path.empty() ? err_path_ : path);
    if (out.find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

std::string Process::Stdout() const { return ReadFile(out_path_); }
std::string Process::Stderr() const { return ReadFile(err_path_); }

// Output is read before `p` is destroyed. On a time-out the status is -1, the destructor then
// kills the process, and the output written so far is still returned.
RunResult RunToEnd(const std::vector<std::string>& args,
                   ProcessOptions options) {
  Process p(args, std::move(options));
  int status = p.Wait();
  return RunResult{status, p.Stdout(), p.Stderr()};
}

// Names match exactly, case included, and the first matching header wins.
std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "";
}

bool HttpResponse::HasHeader(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return true;
  }
  return false;
}

// The head ends at the first blank line. For example "HTTP/1.1 200 OK" gives version "HTTP/1.1",
// status 200 and reason "OK". On false, *offset is left untouched, so the caller can retry once
// more data has arrived.
bool ParseResponse(const std::string& data, size_t* offset, bool head,
                   HttpResponse* out) {
  size_t end = data.find("\r\n\r\n", *offset);
  if (end == std::string::npos) return false;
  std::istringstream lines(data.substr(*offset, end - *offset));
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  HttpResponse r;
  size_t sp1 = line.find(' ');
  r.version = line.substr(0, sp1);
  // atoi reads the digits after the first space, so "200 OK" gives 200.
  r.status = std::atoi(line.c_str() + sp1 + 1);
  size_t sp2 = line.find(' ', sp1 + 1);
  r.reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    // Exactly one space after the colon is dropped, so "Content-Length: 12" gives the value "12".
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  size_t body_start = end + 4;
  size_t length = 0;
  // HEAD answers, 1xx, 204 and 304 carry no body whatever their headers say.
  bool no_body = head || r.status < 200 || r.status == 204 || r.status == 304;
  if (!no_body) {
    if (r.HasHeader("Content-Length")) {
      length = std::strtoull(r.Header("Content-Length").c_str(), nullptr, 10);
    } else {
      // Without a length the body runs to the end of the connection.
      length = data.size() - body_start;
    }
  }
  // The body has not fully arrived yet. For example, Content-Length 10 with only 6 body bytes
  // buffered returns false.
  if (data.size() < body_start + length) return false;
  r.body = data.substr(body_start, length);
  *offset = body_start + length;
  *out = std::move(r);
  return true;
}

int ConnectLoopback(int port, int receive_buffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting: the window is agreed on in the handshake.
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
               sizeof receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// fd_ is -1 when the connection fails; Send and Fill then return false at once.
Client::Client(int port) : fd_(ConnectLoopback(port)) {}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

bool Client::Send(const std::string& raw) {
  if (fd_ < 0) return false;
  size_t sent = 0;
  while (sent < raw.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test.
    ssize_t n = send(fd_, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Waits for at most the time left, then takes one recv of up to 64 KiB. A time-out, the peer's
// close and an error all return false alike.
bool Client::Fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

// The buffer is reparsed from its start on each pass. A response with a known end is removed from
// the buffer and returned at once, leaving any pipelined response after it for the next Read.
std::optional<HttpResponse> Client::Read(bool head,
                                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t offset = 0;
    HttpResponse r;
    // A response without Content-Length is complete only at the close.
    bool complete = ParseResponse(buffer_, &offset, head, &r);
    if (complete && (r.HasHeader("Content-Length") || head || r.status < 200 ||
                     r.status == 204 || r.status == 304)) {
      buffer_.erase(0, offset);
      return r;
    }
    // When no more data comes, whether by close or by time-out, the buffer is parsed once more, so
    // a body without Content-Length is whatever had arrived by then.
    if (!Fill(deadline)) {
      offset = 0;
      if (ParseResponse(buffer_, &offset, head, &r)) {
        buffer_.erase(0, offset);
        return r;
      }
      return std::nullopt;
    }
  }
}

// Returns everything received, including bytes an earlier Read left unparsed.
std::string Client::ReadToClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Fill(deadline)) {
  }
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

HttpResponse Request(int port, const std::string& method,
                     const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>&
                         headers,
                     const std::string& body) {
  // Each call opens its own connection and sends Connection: close. Content-Length is added only
  // for a non-empty body. A failed connect leaves Read empty, which gives a default response with
  // status 0.
  Client c(port);
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\n";
  for (const auto& [n, v] : headers) raw += n + ": " + v + "\r\n";
  if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "Connection: close\r\n\r\n" + body;
  c.Send(raw);
  return c.Read(method == "HEAD").value_or(HttpResponse{});
}

RawExchange ExchangeRaw(int port, std::string_view raw, bool half_close,
                        std::chrono::milliseconds timeout) {
  RawExchange out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return out;
  }
  out.connected = true;
  // With a non-blocking socket, send never stalls while the server's replies fill the receive
  // side; the loop below polls for both directions.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  bool sending = true;
  char buf[65536];
  for (;;) {
    if (sending && sent == raw.size()) {
      sending = false;
      // Shutting down the writing side tells the server no more requests follow, while its answers
      // can still be read.
      if (half_close) shutdown(fd, SHUT_WR);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The server closed while the rest was on its way; what it answered
        // before is still to be read.
        sending = false;
      }
    }
    // POLLHUP and POLLERR also lead to a recv, which then returns 0 or an error, so a closed or
    // reset connection sets `ended`.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.received.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        out.ended = true;
        break;
      }
    }
  }
  close(fd);
  return out;
}

// Each byte becomes two hex digits, high half first: 0xa7 gives "a7". SHA-256 gives 32 bytes,
// hence 64 characters, which Deliver prefixes with "sha256=".
std::string HmacHex(const EVP_MD* md, const std::string& key,
                    const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
       &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kDigits[out[i] >> 4]);
    hex.push_back(kDigits[out[i] & 0x0f]);
  }
  return hex;
}

}  // namespace kestrum::e2e

namespace kestrum::e2e {

// The hooks file is written once. Each attempt takes a new port and a new Process, and assigning
// it destroys and kills the previous one. Only "address already in use" in the log leads to
// another try; any other failure returns the server as it is.
std::unique_ptr<Server> StartServer(const std::string& hooks,
                                    const std::vector<std::string>& args,
                                    const std::string& file_name,
                                    ProcessOptions options) {
  auto server = std::make_unique<Server>();
  server->hooks_path = server->dir.Write(file_name, hooks);
  // A port can be taken between choosing and binding it; try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    server->port = FreePort();
    std::vector<std::string> full = {"-ip", "127.0.0.1", "-port",
                                     std::to_string(server->port), "-hooks",
                                     server->hooks_path};
    if (std::find(args.begin(), args.end(), "-nopanic") == args.end()) {
      // -verbose makes kestrum log lines such as "github got matched", which tests wait for with
      // WaitForOutput.
      full.push_back("-verbose");
    }
    full.insert(full.end(), args.begin(), args.end());
    if (options.cwd.empty()) options.cwd = server->dir.path();
    server->process = std::make_unique<Process>(full, options);
    if (server->process->WaitForPort(server->port)) break;
    if (server->process->Stderr().find("address already in use") ==
        std::string::npos) {
      break;
    }
  }
  return server;
}

// A missing file, no number yet, or a value of zero or less all give -1.
pid_t StrayCommand::Pid() const {
  std::ifstream in(pid_path_);
  long pid = -1;
  if (!(in >> pid) || pid <= 0) return -1;
  return static_cast<pid_t>(pid);
}

bool StrayCommand::Running() const {
  // The ID may have been reused once the command ended: only a sleep
  // counts as ours.
  pid_t pid = Pid();
  if (pid <= 0) return false;
  // cmdline holds the arguments separated by NUL bytes, so the prefix "sleep\0" requires the first
  // argument to be exactly "sleep".
  std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // A zombie left to a reaper that has not come by yet has ended too.
  size_t state = stat.rfind(") ");
  bool zombie =
      state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0;
  return cmdline.starts_with(std::string("sleep\0", 6)) && !zombie;
}

bool StrayCommand::WaitStarted(std::chrono::milliseconds timeout) {
  // The script writes its ID, then becomes the sleep: until the exec, its
  // process still runs the shell, which Running() would not count.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

StrayCommand::~StrayCommand() {
  // Running checks again that the process is still the sleep, so a reused ID is not killed.
  if (Running()) kill(Pid(), SIGKILL);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ToolRun RunTool(std::vector<std::string> argv, const std::string& dir,
                bool merge_stderr, std::chrono::milliseconds limit) {
  ToolRun run;
  // The output goes to an anonymous file: a pipe would need reading while
  // the tool runs.
  const int out = memfd_create("tool-output", MFD_CLOEXEC);
  if (out < 0) return run;
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (merge_stderr) posix_spawn_file_actions_adddup2(&actions, out, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  // posix_spawnp searches PATH. With no attributes, the tool inherits the test's signal mask and
  // dispositions, unlike Process.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(),
                              environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close(out);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    // A tool killed on time-out is reaped and its output dropped, so `status` stays -1.
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      close(out);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A tool ended by a signal also keeps the status -1.
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  char buf[4096];
  for (off_t at = 0;;) {
    // pread reads from offset 0, because the file position shared with the child sits at the end
    // of what it wrote.
    const ssize_t n = pread(out, buf, sizeof buf, at);
    if (n <= 0) break;
    run.output.append(buf, static_cast<size_t>(n));
    at += n;
  }
  close(out);
  return run;
}

std::string RunShell(const std::string& script) {
  // Runs with KESTRUM_SOURCE_DIR as the working directory. Standard error is not captured, and a
  // time-out gives empty output.
  return RunTool({"/bin/sh", "-c", script}, KESTRUM_SOURCE_DIR, false,
                 std::chrono::seconds(20))
      .output;
}

}  // namespace kestrum::e2e
