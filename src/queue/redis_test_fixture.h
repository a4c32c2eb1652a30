// Test support: a real redis-server on a free loopback port, in a scratch
// directory, without persistence; stopped (KILL) when the value goes.
// Included by tests only.
#ifndef KESTRUM_QUEUE_REDIS_TEST_FIXTURE_H_
#define KESTRUM_QUEUE_REDIS_TEST_FIXTURE_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/scratch_dir.h"
#include "queue/redis_client.h"

extern char** environ;

namespace kestrum::queue {

class RedisServer {
 public:
  // `extra`: more redis-server arguments, e.g. {"--requirepass", "s3"}.
  explicit RedisServer(std::vector<std::string> extra = {})
      : extra_(std::move(extra)) {
    // A port found free may be taken before the server binds it: try a
    // few.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = FreeLoopbackPort();
      if (!Start()) Stop();
    }
  }
  ~RedisServer() { Stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string url() const {
    return "redis://127.0.0.1:" + std::to_string(port_);
  }
  RedisURL parsed_url() const {
    RedisURL u;
    u.host = "127.0.0.1";
    u.port = port_;
    return u;
  }

  // Kills the server at once, as a crash would.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Starts it again on the same port (its data is gone).
  bool Start() {
    if (pid_ > 0) return true;
    std::vector<std::string> args = {
        "redis-server", "--port",       std::to_string(port_),
        "--bind",       "127.0.0.1",    "--save",
        "",             "--appendonly", "no",
        "--dir",        dir_.path(),    "--logfile",
        dir_.path() + "/redis.log"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "redis-server", &actions, nullptr, argv.data(),
                          environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    pid_ = pid;
    ConnectOptions options;
    options.url = parsed_url();
    options.connect_timeout = std::chrono::milliseconds(200);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // ended: the port was taken, most likely
        return false;
      }
      auto conn = RedisConnection::Connect(options);
      // A server still loading answers PING with an error.
      if (conn.ok()) {
        auto pong = (*conn)->Command({"PING"});
        if (pong.ok() && !pong->is_error()) return true;
        if (pong.ok() && pong->str.starts_with("NOAUTH")) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  static int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }

  std::vector<std::string> extra_;
  base::ScratchDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kestrum::queue

#endif  // KESTRUM_QUEUE_REDIS_TEST_FIXTURE_H_
