// Signal handling: USR1 and HUP reload every hooks file, INT and TERM end
// the process after removing the temporary files and the PID file.
#ifndef KESTRUM_SERVER_SIGNALS_H_
#define KESTRUM_SERVER_SIGNALS_H_

#include <functional>

namespace kestrum::server {

// Dispositions that hold from process start until setupSignals: SIGUSR1
// and SIGUSR2 are ignored; HUP, INT and TERM keep their default (ending
// the process at once).
void InitialSignalDispositions();

// Blocks USR1, HUP, TERM and INT in the calling thread (and so in every
// thread started afterwards) and starts the signal task, which takes them
// one at a time through a queue of capacity 1: for USR1 and HUP `reopen`
// runs first (so that the lines about the signal go where the log goes
// now), then `reload`; for INT and TERM `drain` runs (it may wait for what is
// in flight), then every file in base::TempFiles() is removed, `on_exit` runs
// and the process ends with status 0. Must be called before any other thread
// starts.
void setupSignals(std::function<void()> reopen, std::function<void()> reload,
                  std::function<void()> drain, std::function<void()> on_exit);

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_SIGNALS_H_
