// Time and size limits of connections, against the real binary: stalled
// and trickling clients, idle keep-alive connections, slow readers,
// oversized bodies and heads, and what the accepted sockets carry.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr size_t kBigOutput = 32 << 20;

class ConnectionLimitsE2E : public SharedServerTest<ConnectionLimitsE2E> {
 protected:
  static void SetUpTestSuite() {
    markers_ = new TempDir();
    const std::string hooks = R"([
  {"id": "touch", "execute-command": "/usr/bin/touch",
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [{"source": "url", "name": "marker"}]},
  {"id": "big", "execute-command": "/usr/bin/head",
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [{"source": "string", "name": "-c"},
                                 {"source": "string", "name": ")" +
                              std::to_string(kBigOutput) + R"("},
                                 {"source": "string", "name": "/dev/zero"}]}
])";
    Share(StartServer(hooks, {"-read-header-timeout", "1s", "-idle-timeout",
                              "1s", "-read-timeout", "1s", "-write-timeout",
                              "1s", "-max-request-body", "1000",
                              "-max-multipart-files", "2"}));
  }
  static void TearDownTestSuite() {
    SharedServerTest::TearDownTestSuite();
    delete markers_;
  }

  static std::string Marker(const std::string& name) {
    return markers_->path() + "/" + name;
  }
  static std::string Head(const std::string& method, const std::string& target,
                          const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
  }
  static std::string Log() { return server_->process->Stderr(); }

  static inline TempDir* markers_ = nullptr;
};

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

// A raw connection for clients that misbehave on purpose.
class RawSocket {
 public:
  explicit RawSocket(int port, int receive_buffer = 0)
      : fd_(ConnectLoopback(port, receive_buffer)) {}
  ~RawSocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view data) {
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(data.size());
  }
  // Reads up to `max` bytes waiting at most `timeout`; -1 on a time-out, 0
  // when the server closed (or reset) the connection.
  ssize_t Read(std::string* out, size_t max, milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    std::string buf(max, '\0');
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return 0;
    out->append(buf.data(), static_cast<size_t>(n));
    return n;
  }
  // Reads until the server closes; false when it did not within `timeout`.
  bool ReadToClose(std::string* out, milliseconds timeout) {
    auto deadline = steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(
          deadline - steady_clock::now());
      if (left.count() <= 0) return false;
      ssize_t n = Read(out, 1 << 20, left);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

 private:
  int fd_ = -1;
};

TEST_F(ConnectionLimitsE2E, IncompleteHeadGets408AndClose) {
  // Silent after part of a head, or trickling a byte at a time: the head's
  // time counts from the connection's start, not from the last byte.
  for (bool trickle : {false, true}) {
    RawSocket s(port());
    ASSERT_TRUE(s.ok());
    std::string head = Head("GET", "/");
    auto start = steady_clock::now();
    ASSERT_TRUE(s.Send(head.substr(0, 5)));
    std::string got;
    if (trickle) {
      for (size_t i = 5; i < head.size(); ++i) {
        if (!s.Send(head.substr(i, 1))) break;
        if (s.Read(&got, 4096, milliseconds(150)) >= 0) break;
      }
    }
    EXPECT_TRUE(s.ReadToClose(&got, seconds(5))) << "trickle " << trickle;
    EXPECT_GE(steady_clock::now() - start, milliseconds(900));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n"))
        << "trickle " << trickle << ": " << got;
  }
  EXPECT_TRUE(server_->process->WaitForOutput(
      "timed out after 1s", seconds(5)));
  EXPECT_NE(Log().find("http: reading the request header from 127.0.0.1:"),
            std::string::npos)
      << Log();
}

TEST_F(ConnectionLimitsE2E, SilentAndIdleConnectionsClose) {
  // A connection that never sends closes without an answer.
  {
    RawExchange x = ExchangeRaw(port(), "", false, seconds(5));
    EXPECT_TRUE(x.ended);
    EXPECT_EQ(x.received, "");
  }
  // A kept-alive connection is closed once idle past its limit.
  RawExchange x = ExchangeRaw(port(), Head("GET", "/") + "\r\n", false,
                              seconds(5));
  EXPECT_TRUE(x.ended);
  EXPECT_TRUE(x.received.starts_with("HTTP/1.1 200 OK\r\n")) << x.received;
  EXPECT_TRUE(x.received.ends_with("OK")) << x.received;
  EXPECT_TRUE(server_->process->WaitForOutput("http: idle connection from",
                                              seconds(5)))
      << Log();
}

TEST_F(ConnectionLimitsE2E, StalledBodyClosesWithoutRunning) {
  struct Case {
    const char* name;
    std::string after_head;  // header lines after Content-Length, and body
    std::string received;
  } cases[] = {
      {"part of the body", "\r\nabc", ""},
      // Nothing comes after the server's 100 Continue.
      {"nothing after 100 Continue", "Expect: 100-continue\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  constexpr std::string_view kTimedOut =
      "reading the request body from 127.0.0.1:";
  auto timeouts_logged = [&] {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(kTimedOut); at != std::string::npos;
         at = log.find(kTimedOut, at + 1)) {
      ++n;
    }
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged = timeouts_logged();
    const std::string marker = Marker("stalled");
    RawExchange x = ExchangeRaw(
        port(),
        Head("POST", "/hooks/touch?marker=" + marker,
             "Content-Type: text/plain\r\nContent-Length: 10\r\n" +
                 c.after_head),
        false, seconds(5));
    EXPECT_TRUE(x.ended);
    EXPECT_EQ(x.received, c.received);
    EXPECT_FALSE(fs::exists(marker));
    // The time-out is logged once the connection has ended.
    const auto deadline = std::chrono::steady_clock::now() + seconds(5);
    while (timeouts_logged() == logged &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(timeouts_logged(), logged + 1) << Log();
  }
}

TEST_F(ConnectionLimitsE2E, BodyLimit) {
  // A declared length over the limit: 413 at once, no 100 Continue.
  {
    const std::string marker = Marker("declared");
    RawExchange x = ExchangeRaw(
        port(),
        Head("POST", "/hooks/touch?marker=" + marker,
             "Content-Length: 1001\r\nExpect: 100-continue\r\n\r\n"),
        false, seconds(5));
    EXPECT_TRUE(x.ended);
    EXPECT_TRUE(x.received.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n"))
        << x.received;
    EXPECT_EQ(x.received.find("100 Continue"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker));
  }
  // A chunked body that grows past the limit: 413, the connection closes,
  // the command never runs on the truncated body.
  {
    const std::string marker = Marker("chunked");
    std::string chunk(600, 'x');
    RawExchange x = ExchangeRaw(
        port(),
        Head("POST", "/hooks/touch?marker=" + marker,
             "Transfer-Encoding: chunked\r\n\r\n") +
            "258\r\n" + chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n",
        false, seconds(5));
    EXPECT_TRUE(x.ended);
    EXPECT_TRUE(x.received.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n"))
        << x.received;
    EXPECT_FALSE(fs::exists(marker));
  }
  // Exactly the limit, declared or chunked, is served.
  {
    const std::string marker = Marker("exact");
    HttpResponse r = Request(port(), "POST", "/hooks/touch?marker=" + marker,
                             {{"Content-Type", "text/plain"}},
                             std::string(1000, 'y'));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(fs::exists(marker));
    const std::string chunked_marker = Marker("exact-chunked");
    RawExchange x = ExchangeRaw(
        port(),
        Head("POST", "/hooks/touch?marker=" + chunked_marker,
             "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n") +
            "3e8\r\n" + std::string(1000, 'z') + "\r\n0\r\n\r\n",
        false, seconds(5));
    EXPECT_TRUE(x.received.starts_with("HTTP/1.1 200 OK\r\n")) << x.received;
    EXPECT_TRUE(fs::exists(chunked_marker));
  }
}

TEST_F(ConnectionLimitsE2E, MultipartFileCount) {
  auto form = [](int files) {
    std::string body;
    for (int i = 0; i < files; ++i) {
      body += "--XX\r\nContent-Disposition: form-data; name=\"f" +
              std::to_string(i) + "\"; filename=\"f.txt\"\r\n\r\nx\r\n";
    }
    return body + "--XX--\r\n";
  };
  const std::string marker = Marker("form-ok");
  HttpResponse ok =
      Request(port(), "POST", "/hooks/touch?marker=" + marker,
              {{"Content-Type", "multipart/form-data; boundary=XX"}}, form(2));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(fs::exists(marker));

  const std::string refused_marker = Marker("form-refused");
  HttpResponse refused =
      Request(port(), "POST", "/hooks/touch?marker=" + refused_marker,
              {{"Content-Type", "multipart/form-data; boundary=XX"}}, form(3));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "Error occurred while parsing multipart form.");
  EXPECT_FALSE(fs::exists(refused_marker));
  EXPECT_TRUE(server_->process->WaitForOutput(
      "error parsing multipart form: multipart: too many file parts",
      seconds(5)))
      << Log();
}

TEST_F(ConnectionLimitsE2E, HeadFieldCount) {
  auto request = [](int fields) {
    std::string head = Head("GET", "/");
    for (int i = 0; i < fields; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
    return head + "Connection: close\r\n\r\n";
  };
  // Host and Connection count as fields too.
  RawExchange ok = ExchangeRaw(port(), request(998), false, seconds(5));
  EXPECT_TRUE(ok.received.starts_with("HTTP/1.1 200 OK\r\n")) << ok.received;
  RawExchange refused = ExchangeRaw(port(), request(999), false, seconds(5));
  EXPECT_TRUE(refused.received.starts_with(
      "HTTP/1.1 431 Request Header Fields Too Large\r\n"))
      << refused.received;
}

TEST_F(ConnectionLimitsE2E, ReaderThatStopsIsCutOff) {
  // A small receive window fills at once; the server gives up a second
  // after its last progress, and keeps serving others.
  RawSocket s(port(), 4096);
  ASSERT_TRUE(s.ok());
  const size_t runs = Count(Log(), "finished handling big");
  ASSERT_TRUE(s.Send(Head("GET", "/hooks/big") + "\r\n"));
  // The answer goes out once the command has ended; from then on nothing
  // is read for longer than the limit.
  auto deadline = steady_clock::now() + seconds(30);
  while (Count(Log(), "finished handling big") == runs &&
         steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::this_thread::sleep_for(seconds(3));
  std::string got;
  EXPECT_TRUE(s.ReadToClose(&got, seconds(10)));
  EXPECT_LT(got.size(), kBigOutput);
  EXPECT_TRUE(server_->process->WaitForOutput(
      "http: writing the response from 127.0.0.1:", seconds(5)))
      << Log();
  EXPECT_EQ(Request(port(), "GET", "/").status, 200);
}

TEST_F(ConnectionLimitsE2E, SlowButSteadyReaderGetsEverything) {
  // Sending takes longer than the write limit in all, but never stalls
  // that long: the limit is on progress, not on the whole answer.
  RawSocket s(port());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Send(Head("GET", "/hooks/big", "Connection: close\r\n") +
                     "\r\n"));
  std::string got;
  auto start = steady_clock::now();
  for (;;) {
    ssize_t n = s.Read(&got, 256 << 10, seconds(30));
    if (n <= 0) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(got.size() - head_end - 4, kBigOutput);
  EXPECT_GT(steady_clock::now() - start, seconds(1))
      << "the reader was not slow enough to show anything";
}

// The flags of each socket kestrum holds, from /proc.
std::vector<std::pair<std::string, long>> SocketFlags(pid_t pid) {
  std::vector<std::pair<std::string, long>> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::error_code ec;
    fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                       entry.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      if (line.starts_with("flags:")) {
        out.emplace_back(entry.path().filename().string(),
                         std::stol(line.substr(6), nullptr, 8));
      }
    }
  }
  return out;
}

TEST_F(ConnectionLimitsE2E, AcceptedSocketsAreCloseOnExec) {
  Client a(port()), b(port());
  ASSERT_TRUE(a.connected() && b.connected());
  ASSERT_TRUE(a.Send(Head("GET", "/") + "\r\n"));
  ASSERT_TRUE(a.Read().has_value());
  ASSERT_TRUE(b.Send(Head("GET", "/") + "\r\n"));
  ASSERT_TRUE(b.Read().has_value());
  auto sockets = SocketFlags(server_->process->pid());
  // The listening socket, its duplicates and the two connections.
  EXPECT_GE(sockets.size(), 3u);
  for (const auto& [fd, flags] : sockets) {
    EXPECT_NE(flags & 02000000, 0) << "descriptor " << fd << " flags 0"
                                   << std::oct << flags;
  }
}

}  // namespace
}  // namespace kestrum::e2e
