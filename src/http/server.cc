// The listener: the listening socket, and the I/O threads that accept
// connections on it and hand each to the connection loop.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "base/file.h"
#include "base/log.h"
#include "http/connection.h"

namespace kestrum::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);


bool TemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec.value() == ENFILE ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

// What StopAccepting reaches: the acceptors of the loop serving now.
struct AcceptControl {
  std::mutex mu;
  std::condition_variable closed_cv;
  bool stopped = false;                        // Guarded by mu.
  int open = 0;                                // Guarded by mu.
  std::vector<std::function<void()>> closers;  // Guarded by mu.

  bool Stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
  // Registers the closer of one acceptor, or runs it at once when a stop
  // came first. The closer calls Closed() once its acceptor is shut.
  void Add(std::function<void()> closer) {
    std::unique_lock lock(mu);
    ++open;
    if (!stopped) {
      closers.push_back(std::move(closer));
      return;
    }
    lock.unlock();
    closer();
  }
  void Closed() {
    std::lock_guard lock(mu);
    --open;
    closed_cv.notify_all();
  }
  // Returns once every acceptor is closed, so that no connection is taken
  // after it, or after a bound should a loop no longer run.
  void Stop() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      stopped = true;
      run.swap(closers);
    }
    for (auto& closer : run) closer();
    std::unique_lock lock(mu);
    closed_cv.wait_for(lock, std::chrono::seconds(2),
                       [this] { return open <= 0; });
  }
  void Clear() {
    std::lock_guard lock(mu);
    closers.clear();
    open = 0;
    closed_cv.notify_all();
  }
};

namespace {

// Starts the coroutine that serves one accepted connection.
using SessionStarter = std::function<asio::awaitable<void>(tcp::socket)>;

// One I/O thread: its io_context, its acceptor, and the connections it
// serves now.
struct Worker {
  // Declared before `io`, whose destruction ends the connections left.
  std::atomic<size_t> connections{0};
  asio::io_context io{1};
  std::unique_ptr<tcp::acceptor> acceptor;
};

// Runs `session`, counted among the connections of its worker meanwhile.
asio::awaitable<void> CountedSession(asio::awaitable<void> session,
                                     std::atomic<size_t>& connections) {
  struct Uncount {
    std::atomic<size_t>& connections;
    ~Uncount() { connections.fetch_sub(1, std::memory_order_relaxed); }
  } uncount{connections};
  co_await std::move(session);
}

// The worker to serve a connection `self` accepted: the one serving the
// fewest, `self` among equals (no hand-over between threads), else the
// first.
Worker& LeastBusy(const std::vector<std::unique_ptr<Worker>>& workers,
                  Worker& self) {
  Worker* pick = &self;
  size_t fewest = self.connections.load(std::memory_order_relaxed);
  for (const auto& w : workers) {
    size_t n = w->connections.load(std::memory_order_relaxed);
    if (n < fewest) {
      pick = w.get();
      fewest = n;
    }
  }
  return *pick;
}

// Accepts connections on `listen_fd` with `threads` I/O threads, each
// served by `start_session`, until accepting fails for good; returns that
// error. Takes the descriptor over once serving starts (sets it to -1).
base::Error AcceptLoop(int& listen_fd, int threads,
                       const SessionStarter& start_session,
                       AcceptControl& control) {
  if (threads < 1) threads = 1;
  const int original_fd = listen_fd;

  // One io_context per thread, each accepting on its own duplicate of the
  // listening socket: a connection lives on one thread from start to end.
  // Whichever thread wins the race for a connection (mostly the same one)
  // hands it to the thread that serves the fewest, so that clients spread
  // over the threads.
  std::vector<std::unique_ptr<Worker>> workers;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  getsockname(original_fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  tcp protocol = local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();

  std::mutex fail_mu;
  base::Error failure;
  for (int i = 0; i < threads; ++i) {
    auto worker = std::make_unique<Worker>();
    int fd = i == 0 ? original_fd : dup(original_fd);
    if (fd < 0) return base::Error::New("dup: " + base::ErrnoText(errno));
    if (i > 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    worker->acceptor = std::make_unique<tcp::acceptor>(worker->io);
    boost::system::error_code ec;
    worker->acceptor->assign(protocol, fd, ec);
    if (ec) {
      if (i > 0) close(fd);
      return base::Error::New(ec.message());
    }
    // The first acceptor owns the listening socket from here on.
    if (i == 0) listen_fd = -1;
    Worker* w = worker.get();
    asio::co_spawn(
        w->io,
        [w, protocol, &start_session, &fail_mu, &failure, &workers,
         &control]() -> asio::awaitable<void> {
          auto delay = std::chrono::milliseconds(0);
          int accepted = 0;
          for (;;) {
            // accept4 rather than the acceptor's own accept: a connection
            // is close-on-exec from the moment it exists, so no command
            // started meanwhile on another thread can inherit it.
            int fd = ::accept4(w->acceptor->native_handle(), nullptr, nullptr,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
            boost::system::error_code ec;
            if (fd < 0) {
              int err = errno;
              if (err == EINTR) continue;
              if (err == EAGAIN || err == EWOULDBLOCK) {
                accepted = 0;
                auto [wait_ec] = co_await w->acceptor->async_wait(
                    tcp::acceptor::wait_read, kTuple);
                if (!wait_ec) continue;
                ec = wait_ec;
              } else {
                ec = boost::system::error_code(
                    err, boost::asio::error::get_system_category());
              }
            }
            if (ec) {
              // Closed by StopAccepting: the connections go on without us.
              if (control.Stopped()) co_return;
              if (!TemporaryAcceptError(ec)) {
                std::lock_guard lock(fail_mu);
                if (failure.ok()) failure = base::Error::New(ec.message());
                for (auto& other : workers) other->io.stop();
                co_return;
              }
              delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(delay * 2,
                                                    std::chrono::milliseconds(1000));
              base::log::Printf("http: Accept error: %v; retrying in %s",
                                ec.message(),
                                std::to_string(delay.count()) + "ms");
              asio::steady_timer timer(w->io, delay);
              co_await timer.async_wait(kTuple);
              continue;
            }
            delay = std::chrono::milliseconds(0);
            Worker& to = LeastBusy(workers, *w);
            tcp::socket socket(to.io);
            socket.assign(protocol, fd, ec);
            if (ec) {
              ::close(fd);
              continue;
            }
            to.connections.fetch_add(1, std::memory_order_relaxed);
            asio::co_spawn(to.io,
                           CountedSession(start_session(std::move(socket)),
                                          to.connections),
                           asio::detached);
            // A burst of connections must not starve the ones already
            // accepted: let them run now and then.
            if (++accepted % 32 == 0) {
              co_await asio::post(w->io, asio::use_awaitable);
            }
          }
        },
        asio::detached);
    workers.push_back(std::move(worker));
  }

  for (auto& worker : workers) {
    Worker* w = worker.get();
    control.Add([w, &control] {
      asio::post(w->io, [w, &control] {
        boost::system::error_code ignored;
        w->acceptor->close(ignored);
        control.Closed();
      });
    });
  }
  std::vector<asio::any_io_executor> other_threads;
  for (size_t i = 1; i < workers.size(); ++i) {
    other_threads.push_back(workers[i]->io.get_executor());
  }
  asio::co_spawn(workers[0]->io, internal::TrimLoop(std::move(other_threads)),
                 asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) {
    pool.emplace_back([w = workers[i].get()] { w->io.run(); });
  }
  workers[0]->io.run();
  control.Clear();
  for (auto& w : workers) w->io.stop();
  for (auto& t : pool) t.join();
  return failure.ok() ? base::Error::New("http: server stopped") : failure;
}

}  // namespace

struct HttpServer::Impl {
  int fd = -1;
  std::string address;
  AcceptControl control;
};

void HttpServer::StopAccepting() {
  internal::CloseConnectionsAfterAnswer();
  impl_->control.Stop();
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() {
  if (impl_->fd >= 0) close(impl_->fd);
}

int HttpServer::listen_fd() const { return impl_->fd; }

base::Error HttpServer::Listen(const std::string& address) {
  auto fail = [&](std::string_view what) {
    return base::Error::New("listen tcp " + address + ": " + std::string(what));
  };
  std::string host, port_text;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    host = address.substr(1, close - 1);
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return fail("missing port in address");
    }
    port_text = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      return fail("too many colons in address");
    }
    port_text = address.substr(colon + 1);
  }
  int port = -1;
  if (!port_text.empty() && port_text.size() <= 5 &&
      port_text.find_first_not_of("0123456789") == std::string::npos) {
    port = std::stoi(port_text);
  }
  if (port < 0 || port > 65535) return fail("invalid port");

  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET6;
  bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
  if (wildcard) {
    // One socket for both families where the system allows it.
    auto* sa6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sa6->sin6_family = AF_INET6;
    sa6->sin6_addr = in6addr_any;
    sa6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
      return fail(std::string("lookup ") + host + ": " + gai_strerror(rc));
    }
    // Prefer an IPv4 address, as most resolvers list names for both.
    addrinfo* pick = found;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    std::memcpy(&storage, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
    family = pick->ai_family;
    freeaddrinfo(found);
  }

  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && wildcard) {
    // No IPv6 on this system: listen on every IPv4 address instead.
    family = AF_INET;
    auto* sa4 = reinterpret_cast<sockaddr_in*>(&storage);
    *sa4 = sockaddr_in{};
    sa4->sin_family = AF_INET;
    sa4->sin_addr.s_addr = htonl(INADDR_ANY);
    sa4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return fail("socket: " + base::ErrnoText(errno));
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6 && wildcard) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    int err = errno;
    close(fd);
    return fail("bind: " + base::ErrnoText(err));
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return fail("listen: " + base::ErrnoText(err));
  }
  impl_->fd = fd;
  impl_->address = address;
  return base::Error();
}

base::Error HttpServer::Adopt(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return base::Error::New("listening socket: " + base::ErrnoText(errno));
  }
  if (impl_->fd >= 0) close(impl_->fd);
  impl_->fd = fd;
  impl_->address = local_address();
  return base::Error();
}

std::string HttpServer::local_address() const {
  if (impl_->fd < 0) return std::string();
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&local), &len) !=
      0) {
    return std::string();
  }
  char host[INET6_ADDRSTRLEN] = {};
  if (local.ss_family == AF_INET6) {
    const auto* sa6 = reinterpret_cast<const sockaddr_in6*>(&local);
    inet_ntop(AF_INET6, &sa6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(sa6->sin6_port));
  }
  if (local.ss_family == AF_INET) {
    const auto* sa4 = reinterpret_cast<const sockaddr_in*>(&local);
    inet_ntop(AF_INET, &sa4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(sa4->sin_port));
  }
  return std::string();
}

base::Error HttpServer::Serve(Handler handler, int threads,
                              const ConnectionLimits& limits) {
  if (impl_->fd < 0) return base::Error::New("http: server is not listening");
  return AcceptLoop(impl_->fd, threads,
                    [&handler, &limits](tcp::socket socket) {
                      return internal::Session(std::move(socket), handler, limits);
                    },
                    impl_->control);
}

base::Error HttpServer::ServeTLS(Handler handler, int threads,
                                 const TLSConfig& config,
                                 const ConnectionLimits& limits) {
  if (impl_->fd < 0) return base::Error::New("http: server is not listening");
  SSL_CTX* native = SSL_CTX_new(TLS_server_method());
  if (native == nullptr) {
    return base::Error::New("tls: cannot create the TLS context");
  }
  asio::ssl::context context(native);  // owns `native` from here on
  base::Error err = ConfigureServerContext(context.native_handle(), config);
  if (!err.ok()) return err;
  return AcceptLoop(impl_->fd, threads,
                    [&context, &handler, &limits](tcp::socket socket) {
                      return internal::TLSSession(std::move(socket), context, handler,
                                        limits);
                    },
                    impl_->control);
}

}  // namespace kestrum::http
