// The process log: entry building, the shared destination and the
// descriptor sinks that entries are written to.
#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/file.h"

namespace kestrum::base {
namespace {

// Holds a process-wide object that is never destroyed, so that threads still
// logging while the process exits do not find it torn down.
template <typename T>
union Immortal {
  template <typename... Args>
  explicit Immortal(Args&&... args) : value(std::forward<Args>(args)...) {}
  ~Immortal() {}
  T value;
};

struct LogState {
  LogState() : sink(Sink::Stderr()) {
    // localtime_r need not read the zone settings by itself.
    tzset();
  }

  std::mutex mu;
  std::shared_ptr<Sink> sink;  // Guarded by mu.
  std::string prefix;          // Guarded by mu.
  // Mirrors sink != nullptr for the lock-free Enabled().
  std::atomic<bool> enabled{true};
};

LogState& State() {
  static Immortal<LogState> state;
  return state.value;
}

}  // namespace

Sink::~Sink() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void Sink::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  // The log has nowhere to report its own failure; an entry that cannot be
  // written is lost.
  (void)WriteAll(fd_, data, "log");
}

std::shared_ptr<Sink> Sink::Stdout() {
  static Immortal<std::shared_ptr<Sink>> sink(
      std::make_shared<Sink>(STDOUT_FILENO, false));
  return sink.value;
}

std::shared_ptr<Sink> Sink::Stderr() {
  static Immortal<std::shared_ptr<Sink>> sink(
      std::make_shared<Sink>(STDERR_FILENO, false));
  return sink.value;
}

namespace log {

void SetOutput(std::shared_ptr<Sink> sink) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  state.enabled.store(sink != nullptr, std::memory_order_relaxed);
  state.sink = std::move(sink);
}

std::shared_ptr<Sink> Output() {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  return state.sink;
}

void SetPrefix(std::string prefix) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  state.prefix = std::move(prefix);
}

bool Enabled() { return State().enabled.load(std::memory_order_relaxed); }

void Write(std::string_view message) {
  LogState& state = State();
  std::shared_ptr<Sink> sink;
  std::string prefix;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    sink = state.sink;
    prefix = state.prefix;
  }
  if (sink == nullptr) return;
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  sink->Write(MakeEntry(prefix, local, message));
}

void WriteFatal(std::string_view message) {
  Write(message);
  std::_Exit(1);
}

std::string MakeEntry(std::string_view prefix, const struct tm& local_time,
                      std::string_view message) {
  char stamp[80];
  int n = std::snprintf(stamp, sizeof(stamp), "%04d/%02d/%02d %02d:%02d:%02d ",
                        local_time.tm_year + 1900, local_time.tm_mon + 1,
                        local_time.tm_mday, local_time.tm_hour,
                        local_time.tm_min, local_time.tm_sec);
  std::string entry;
  entry.reserve(prefix.size() + static_cast<size_t>(n) + message.size() + 1);
  entry.append(prefix).append(stamp, static_cast<size_t>(n)).append(message);
  if (message.empty() || message.back() != '\n') entry.push_back('\n');
  return entry;
}

}  // namespace log
}  // namespace kestrum::base
