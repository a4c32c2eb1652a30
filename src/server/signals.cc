// Signal handling on dedicated threads.
#include "server/signals.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <future>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/temp_registry.h"

namespace kestrum::server {

namespace log = base::log;

namespace {

// The capacity-1 queue between delivery and handling: a signal that finds
// it full is dropped.
class SignalQueue {
 public:
  void Offer(int sig) {
    std::lock_guard lock(mu_);
    if (pending_) return;
    pending_ = sig;
    cv_.notify_one();
  }
  int Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return pending_.has_value(); });
    int sig = *pending_;
    pending_.reset();
    return sig;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> pending_;  // Guarded by mu_.
};

}  // namespace

void InitialSignalDispositions() {
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
}

void setupSignals(std::function<void()> reopen, std::function<void()> reload,
                  std::function<void()> drain, std::function<void()> on_exit) {
  log::Printf("setting up os signal watcher\n");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked signals stay pending for sigwaitinfo; an ignored one would be
  // discarded, so USR1 gets its default disposition back (it is blocked
  // everywhere, so the default never acts).
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGUSR1, SIG_DFL);

  static SignalQueue queue;
  // Delivery: takes each signal from the kernel and offers it to the queue.
  std::thread([set] {
    for (;;) {
      siginfo_t info;
      int sig = sigwaitinfo(&set, &info);
      if (sig > 0) queue.Offer(sig);
    }
  }).detach();
  // watchForSignals: handles one signal at a time. Start-up goes on once
  // the task has said it is ready, so that its line lands where the log
  // goes now, before start-up may point the log elsewhere.
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  std::thread([reopen = std::move(reopen), reload = std::move(reload),
               drain = std::move(drain), on_exit = std::move(on_exit),
               started = std::move(started)]() mutable {
    log::Println("os signal watcher ready");
    started.set_value();
    for (;;) {
      int sig = queue.Take();
      switch (sig) {
        case SIGUSR1:
          reopen();
          log::Println("caught USR1 signal");
          reload();
          break;
        case SIGHUP:
          reopen();
          log::Println("caught HUP signal");
          reload();
          break;
        case SIGINT:
        case SIGTERM:
          log::Printf("caught %s signal; exiting\n",
                      sig == SIGINT ? "interrupt" : "terminated");
          drain();
          // Files holding request data go first: the requests and runs
          // that would have removed them end with the process.
          base::TempFiles().RemoveAll();
          on_exit();
          std::_Exit(0);
      }
    }
  }).detach();
  ready.wait();
}

}  // namespace kestrum::server
