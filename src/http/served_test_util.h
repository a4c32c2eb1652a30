// Test support: the connection loop served over a socket pair, the test
// playing the client; request bodies made and checked by digest.
#ifndef KESTRUM_HTTP_SERVED_TEST_UTIL_H_
#define KESTRUM_HTTP_SERVED_TEST_UTIL_H_

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/handler.h"
#include "http/server.h"

namespace kestrum::http::test_util {

// Every wait of these tests ends by this much at the latest.
inline constexpr auto kWaitLimit = std::chrono::seconds(10);

// The client end of a connection served by ServeSocket on its own thread.
class Served {
 public:
  explicit Served(Handler handler, ConnectionLimits limits = {})
      : handler_(std::move(handler)), limits_(limits) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return;
    }
    server_fd_ = fds[0];
    client_fd_ = fds[1];
    ended_ = ended_promise_.get_future();
    thread_ = std::thread([this] {
      ServeSocket(server_fd_, "192.0.2.1:5000", handler_, limits_);
      ended_promise_.set_value();
    });
  }

  ~Served() {
    CloseClient();
    EXPECT_TRUE(Ended()) << "the connection was still served";
  }

  void Send(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = send(client_fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send failed";
        return;
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads into `got` until it holds `want`; false when the server closed
  // or the wait limit passed first.
  bool ReadUntil(std::string_view want) {
    while (got.find(want) == std::string::npos) {
      if (!ReadMore()) return false;
    }
    return true;
  }

  // Reads into `got` until the server closes; false when it did not.
  bool ReadToEnd() {
    while (ReadMore()) {
    }
    return closed_;
  }

  void CloseClient() {
    if (client_fd_ >= 0) close(client_fd_);
    client_fd_ = -1;
  }

  // Whether ServeSocket returned within the wait limit. If not, its socket
  // is shut down so that it does, and the thread is joined either way.
  bool Ended() {
    if (!thread_.joinable()) return true;
    bool in_time = ended_.wait_for(kWaitLimit) == std::future_status::ready;
    if (!in_time) shutdown(server_fd_, SHUT_RDWR);
    thread_.join();
    return in_time;
  }

  std::string got;

 private:
  bool ReadMore() {
    if (closed_) return false;
    pollfd p{client_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWaitLimit)
                                         .count())) <= 0) {
      return false;
    }
    char buf[65536];
    ssize_t n = read(client_fd_, buf, sizeof buf);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got.append(buf, static_cast<size_t>(n));
    return true;
  }

  Handler handler_;
  ConnectionLimits limits_;
  int server_fd_ = -1;
  int client_fd_ = -1;
  bool closed_ = false;
  std::promise<void> ended_promise_;
  std::future<void> ended_;
  std::thread thread_;
};

// `n` bytes of every value (line ends and NULs among them), the same for
// the same seed.
inline std::string BodyBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// The length and FNV-1a hash of `body`: what DigestHandler answers.
inline std::string Digest(std::string_view body) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
  return std::to_string(body.size()) + " " + std::to_string(h);
}

// `body` in chunked form, its chunks cycling through `sizes`; every third
// chunk line carries an extension, and a trailer field ends the body.
inline std::string ChunkedWire(std::string_view body,
                               std::vector<size_t> sizes) {
  std::string out;
  char line[64];
  for (size_t i = 0; !body.empty(); ++i) {
    size_t n = std::min(body.size(), sizes[i % sizes.size()]);
    std::snprintf(line, sizeof line, "%zx%s\r\n", n, i % 3 == 2 ? ";ext=v" : "");
    out += line;
    out.append(body.substr(0, n));
    out += "\r\n";
    body.remove_prefix(n);
  }
  return out + "0\r\nX-Trailer: t\r\n\r\n";
}

// A body reader that counts the reads it passes on.
class CountingReader : public BodyReader {
 public:
  explicit CountingReader(BodyReader& inner) : inner_(inner) {}
  boost::asio::awaitable<base::Result<size_t>> Read(char* data,
                                                    size_t size) override {
    ++reads;
    return inner_.Read(data, size);
  }
  std::optional<uint64_t> Remaining() const override {
    return inner_.Remaining();
  }
  int reads = 0;

 private:
  BodyReader& inner_;
};

// How a handler takes the body in.
enum class Reading {
  kAll,       // ReadAll
  kSmall,     // 1000 bytes a read
  kChunk32K,  // 32 KiB a read, as the multipart parser does
};

// A handler that reads the body as `reading` says and answers with its
// Digest; with ReadAll the number of reads is added to `*reads` when given.
inline Handler DigestHandler(Reading reading,
                             std::atomic<int>* reads = nullptr) {
  return [reading, reads](ResponseWriter& w,
                          HttpRequest& r) -> boost::asio::awaitable<void> {
    std::string body;
    if (reading == Reading::kAll) {
      CountingReader counting(*r.body);
      base::Error err = co_await ReadAll(counting, &body);
      EXPECT_TRUE(err.ok()) << err.message();
      if (reads != nullptr) *reads += counting.reads;
    } else {
      std::string buf(reading == Reading::kSmall ? 1000 : 32 << 10, '\0');
      for (;;) {
        base::Result<size_t> n = co_await r.body->Read(buf.data(), buf.size());
        if (!n.ok()) {
          ADD_FAILURE() << n.error().message();
          break;
        }
        if (*n == 0) break;
        body.append(buf.data(), *n);
      }
    }
    w.Write(Digest(body));
  };
}

// The bodies of the final answers in `wire`, in order; the number of
// interim (1xx) answers goes to `*interim`. Every answer must carry a
// Content-Length.
inline std::vector<std::string> AnswerBodies(std::string_view wire,
                                             int* interim) {
  std::vector<std::string> out;
  *interim = 0;
  while (!wire.empty()) {
    size_t head_end = wire.find("\r\n\r\n");
    if (!wire.starts_with("HTTP/1.") || head_end == std::string_view::npos) {
      ADD_FAILURE() << "not an answer: " << wire.substr(0, 200);
      break;
    }
    std::string_view head = wire.substr(0, head_end + 2);
    wire.remove_prefix(head_end + 4);
    if (head.substr(9, 1) == "1") {
      ++*interim;
      continue;
    }
    size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string_view::npos) {
      ADD_FAILURE() << "no length in " << head;
      break;
    }
    size_t length = std::stoul(std::string(head.substr(at + 18)));
    out.emplace_back(wire.substr(0, length));
    wire.remove_prefix(std::min(length, wire.size()));
  }
  return out;
}

}  // namespace kestrum::http::test_util

#endif  // KESTRUM_HTTP_SERVED_TEST_UTIL_H_
