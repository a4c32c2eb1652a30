// Running under systemd: the listening socket of socket activation and the
// readiness notifications of Type=notify services. Outside systemd (no
// LISTEN_FDS, no NOTIFY_SOCKET) every function here does nothing.
#ifndef KESTRUM_SERVER_SYSTEMD_H_
#define KESTRUM_SERVER_SYSTEMD_H_

#include "base/result.h"

namespace kestrum::server {

// The listening TCP socket that systemd passed to this process, or -1 when
// it passed none. Fails when it passed more than one descriptor or one
// that is not a listening TCP socket. The socket is close-on-exec, and the
// LISTEN_* variables are removed from the environment, so that neither
// reaches hook commands. Call once, before any other thread starts.
base::Result<int> TakeListenSocket();

// "READY=1": the hooks are loaded and the listener accepts connections.
// Start-up sends it once; reloads are announced only after it.
void NotifyReady();

// Frames a reload of hooks files: "RELOADING=1" when made and "READY=1"
// when destroyed, both only once start-up has sent NotifyReady, so that a
// reload during start-up never announces readiness early.
class ReloadNotice {
 public:
  ReloadNotice();
  ~ReloadNotice();
  ReloadNotice(const ReloadNotice&) = delete;
  ReloadNotice& operator=(const ReloadNotice&) = delete;

 private:
  bool announced_;
};

// "STOPPING=1": the process is about to end.
void NotifyStopping();

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_SYSTEMD_H_
