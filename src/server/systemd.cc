// Socket activation and readiness notification through libsystemd.
#include "server/systemd.h"

#include <fcntl.h>
#include <cerrno>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "base/file.h"
#include "base/format.h"

namespace kestrum::server {

base::Result<int> TakeListenSocket() {
  // unset_environment: commands inherit the environment, and a LISTEN_PID
  // naming our own process must not reach a child that reads it.
  int n = sd_listen_fds(1);
  if (n < 0) {
    return base::Error::New("sockets passed by systemd: " +
                            base::ErrnoText(-n));
  }
  if (n == 0) return -1;
  if (n > 1) {
    return base::Error::New(base::Format(
        "systemd passed %d sockets; kestrum serves one (a single "
        "ListenStream= in the socket unit)",
        n));
  }
  const int fd = SD_LISTEN_FDS_START;
  if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, /*listening=*/1,
                        /*port=*/0) <= 0) {
    return base::Error::New(
        "the socket passed by systemd is not a listening TCP socket");
  }
  // sd_listen_fds sets close-on-exec already; set it again rather than
  // rely on that, since a leaked listener would outlive the server in
  // every command it started.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return base::OSError("fcntl", errno, base::ErrnoForm::kSystem);
  }
  return fd;
}

namespace {

// Whether start-up has sent READY=1. The service manager sees one state
// per process, so this is process-wide too.
std::atomic<bool> ready{false};

void NotifyReloading() {
  // Newer service managers want the time of the reload request with it.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t usec = static_cast<uint64_t>(now.tv_sec) * 1000000 +
                        static_cast<uint64_t>(now.tv_nsec) / 1000;
  std::string state = "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
  sd_notify(0, state.c_str());
}

}  // namespace

void NotifyReady() {
  ready.store(true);
  sd_notify(0, "READY=1");
}

ReloadNotice::ReloadNotice() : announced_(ready.load()) {
  if (announced_) NotifyReloading();
}

ReloadNotice::~ReloadNotice() {
  if (announced_) sd_notify(0, "READY=1");
}

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace kestrum::server
