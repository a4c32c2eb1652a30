// Fuzz target for the HTTP server as it runs: the bytes arrive on a
// connection served by the real connection loop and the server's own
// handler (middleware, router and hook handler), with hooks whose rules
// read every part of a request.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/targets.h"
#include "hook/hook.h"
#include "hook/hooks_file.h"
#include "hook/registry.h"
#include "http/server.h"
#include "server/options.h"
#include "server/startup.h"

namespace kestrum::fuzz {
namespace {

// Commands that cannot be found: a request that satisfies a hook's rules
// goes as far as looking the command up and no process is started.
constexpr char kHooks[] = R"(
- id: push
  execute-command: /nonexistent/kestrum-fuzz/deploy
  include-command-output-in-response: true
  http-methods: [POST, PUT]
  parse-parameters-as-json:
    - source: payload
      name: data
  pass-arguments-to-command:
    - source: payload
      name: head_commit.id
    - source: header
      name: X-Event
    - source: query
      name: token
    - source: entire-payload
    - source: entire-headers
  pass-environment-to-command:
    - source: payload
      name: repository.full_name
      envname: REPO
  pass-file-to-command:
    - source: payload
      name: commits.0.id
      envname: COMMIT_FILE
    - source: raw-request-body
  response-headers:
    - name: X-Hook
      value: push
  trigger-rule:
    and:
      - match:
          type: value
          value: push
          parameter: {source: header, name: X-Event}
      - or:
          - match:
              type: regex
              regex: "^refs/heads/(main|release-.*)$"
              parameter: {source: payload, name: ref}
          - match:
              type: expression
              expression: 'len(Payload.commits ?? []) > 0 && Query.token matches "^[a-f0-9]{4}$"'
      - match:
          type: payload-hmac-sha256
          secret: fuzz-secret
          parameter: {source: header, name: X-Signature}
- id: form
  execute-command: /nonexistent/kestrum-fuzz/form
  trigger-signature-soft-failures: true
  pass-arguments-to-command:
    - source: payload
      name: name
    - source: request
      name: remote-addr
  trigger-rule:
    or:
      - match: {type: ip-whitelist, ip-range: "10.0.0.0/8"}
      - match:
          type: payload-hmac-sha1
          secret: other-secret
          parameter: {source: query, name: sig}
      - not:
          match: {type: value, value: x, parameter: {source: query, name: q}}
  trigger-rule-mismatch-http-response-code: 403
- id: upload
  execute-command: /nonexistent/kestrum-fuzz/upload
  success-http-response-code: 202
  pass-file-to-command:
    - source: payload
      name: file
      envname: UPLOAD
  pass-environment-to-command:
    - source: payload
      name: note
- id: xml
  execute-command: /nonexistent/kestrum-fuzz/xml
  incoming-payload-content-type: application/xml
  include-command-output-in-response: true
  include-command-output-in-response-on-error: true
  pass-arguments-to-command:
    - source: payload
      name: root.item.-id
  trigger-rule:
    match:
      type: expression
      expression: 'Payload.root != null'
)";

struct Server {
  server::Settings settings;
  hook::Registry registry;
  exec::Scheduler scheduler{0, 1000};
  exec::RunSettings runs;
  http::Handler handler;

  Server() {
    settings.maxMultipartMem = 512;
    settings.useXRequestID = true;
    settings.xRequestIDLimit = 64;
    auto hooks = std::make_shared<hook::Hooks>();
    if (!hook::ParseHooks(kHooks, hooks->list()).ok()) {
      Fail("the fuzz hooks do not load");
    }
    registry.Lock().Install("fuzz-hooks.yaml", hooks);
    handler = server::NewServerHandler(settings, registry, scheduler, runs);
  }
};

// The client side: writes all of `input`, half-closes, and reads every
// answer until the server closes. Reading and writing interleave, so a
// server that answers before it has read everything never blocks.
void Client(int fd, std::string_view input) {
  size_t sent = 0;
  bool write_open = true;
  char buf[65536];
  for (;;) {
    if (write_open && sent == input.size()) {
      shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;
      }
    }
    if (write_open && (p.revents & POLLOUT)) {
      ssize_t n = send(fd, input.data() + sent, input.size() - sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        write_open = false;  // the server closed; read what is left
      } else if (n > 0) {
        sent += static_cast<size_t>(n);
      }
    }
  }
  close(fd);
}

// One long-lived thread plays the client for every input; starting a
// thread per input would cost more than serving it.
class ClientThread {
 public:
  ClientThread() : thread_([this] { Loop(); }) { thread_.detach(); }

  void Start(int fd, std::string_view input) {
    std::lock_guard lock(mu_);
    fd_ = fd;
    input_ = input;
    busy_ = true;
    cv_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !busy_; });
  }

 private:
  void Loop() {
    for (;;) {
      int fd;
      std::string_view input;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return busy_ && fd_ >= 0; });
        fd = fd_;
        input = input_;
        fd_ = -1;
      }
      Client(fd, input);
      std::lock_guard lock(mu_);
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;
  std::string_view input_;
  bool busy_ = false;
  std::thread thread_;
};

}  // namespace

void FuzzHttp(std::string_view input) {
  static Server* server = new Server();
  static ClientThread* client = new ClientThread();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    Fail("socketpair failed");
  }
  client->Start(fds[1], input);
  http::ServeSocket(fds[0], "192.0.2.10:40000", server->handler);
  client->Wait();
  CheckNoTempFiles();
}

}  // namespace kestrum::fuzz
