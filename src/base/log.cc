// The process log: entry building, the shared destination and the
// descriptor sinks that entries are written to.
#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/file.h"

namespace kestrum::base {
namespace {

// Writes "YYYY/MM/DD HH:MM:SS " into `out`; its length.
size_t FormatStamp(const struct tm& t, char* out, size_t size) {
  int n = std::snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d ",
                        t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                        t.tm_min, t.tm_sec);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
}

// Holds a process-wide object that is never destroyed, so that threads still
// logging while the process exits do not find it torn down.
template <typename T>
union Immortal {
  template <typename... Args>
  explicit Immortal(Args&&... args) : value(std::forward<Args>(args)...) {}
  ~Immortal() {}
  T value;
};

// Where entries go and what starts them; replaced whole, never changed.
struct Destination {
  std::shared_ptr<Sink> sink;
  std::string prefix;
};

struct LogState {
  LogState() {
    auto first = std::make_shared<Destination>();
    first->sink = Sink::Stderr();
    destination.store(std::move(first));
    // localtime_r need not read the zone settings by itself.
    tzset();
  }

  // Serialises the setters; readers only load `destination`.
  std::mutex mu;
  std::atomic<std::shared_ptr<const Destination>> destination;
  // Mirrors sink != nullptr for the lock-free Enabled().
  std::atomic<bool> enabled{true};
};

LogState& State() {
  static Immortal<LogState> state;
  return state.value;
}

std::string JoinEntry(std::string_view prefix, std::string_view stamp,
                      std::string_view message) {
  std::string entry;
  entry.reserve(prefix.size() + stamp.size() + message.size() + 1);
  entry.append(prefix).append(stamp).append(message);
  if (message.empty() || message.back() != '\n') entry.push_back('\n');
  return entry;
}

// The stamp of `now` ("YYYY/MM/DD HH:MM:SS "), made at most once a second
// per thread: localtime_r takes the C library's zone lock.
std::string_view Stamp(time_t now) {
  thread_local time_t stamped = -1;
  thread_local char text[80];
  thread_local size_t length = 0;
  if (now != stamped) {
    struct tm local {};
    localtime_r(&now, &local);
    length = FormatStamp(local, text, sizeof text);
    stamped = now;
  }
  return std::string_view(text, length);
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
  auto next = std::make_shared<Destination>(*state.destination.load());
  next->sink = std::move(sink);
  state.enabled.store(next->sink != nullptr, std::memory_order_relaxed);
  state.destination.store(std::move(next));
}

std::shared_ptr<Sink> Output() { return State().destination.load()->sink; }

void SetPrefix(std::string prefix) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  auto next = std::make_shared<Destination>(*state.destination.load());
  next->prefix = std::move(prefix);
  state.destination.store(std::move(next));
}

bool Enabled() { return State().enabled.load(std::memory_order_relaxed); }

void Write(std::string_view message) {
  std::shared_ptr<const Destination> to = State().destination.load();
  if (to->sink == nullptr) return;
  to->sink->Write(
      JoinEntry(to->prefix, Stamp(std::time(nullptr)), message));
}

void WriteFatal(std::string_view message) {
  Write(message);
  std::_Exit(1);
}

std::string MakeEntry(std::string_view prefix, const struct tm& local_time,
                      std::string_view message) {
  char stamp[80];
  size_t n = FormatStamp(local_time, stamp, sizeof stamp);
  return JoinEntry(prefix, std::string_view(stamp, n), message);
}

}  // namespace log
}  // namespace kestrum::base
