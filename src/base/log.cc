// The process log: entry building, the shared destination and the
// descriptor sinks that entries are written to.
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/log_json.h"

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
  LogFormat format = LogFormat::kText;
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
  // Mirrors the destination's format for CurrentFormat(), which the access
  // line asks for on every request.
  std::atomic<LogFormat> format{LogFormat::kText};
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

// The local time of `now`, converted at most once a second per thread.
const struct tm& LocalTime(time_t now) {
  thread_local time_t converted = -1;
  thread_local struct tm local {};
  if (now != converted) {
    localtime_r(&now, &local);
    converted = now;
  }
  return local;
}

const char* LevelName(log::Level level) {
  switch (level) {
    case log::Level::kError:
      return "error";
    case log::Level::kDebug:
      return "debug";
    case log::Level::kInfo:
      break;
  }
  return "info";
}

// Appends a duration in milliseconds as a JSON number: up to six decimals,
// trailing zeros dropped.
void AppendMillis(std::string& out, int64_t ns) {
  if (ns < 0) {
    out.push_back('-');
    ns = -ns;
  }
  out += std::to_string(ns / 1000000);
  int64_t fraction = ns % 1000000;
  if (fraction == 0) return;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06lld",
                static_cast<long long>(fraction));
  std::string_view kept(digits, 6);
  while (kept.back() == '0') kept.remove_suffix(1);
  out.push_back('.');
  out.append(kept);
}

void AppendField(std::string& out, std::string_view name,
                 std::string_view value) {
  out.append(",\"").append(name).append("\":");
  AppendJSONString(out, value);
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

void Sink::Replace(int fd) {
  int old = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (owned_) old = fd_;
    fd_ = fd;
    owned_ = true;
  }
  // No write can be using the old descriptor any more.
  if (old >= 0 && old != fd) ::close(old);
}

int Sink::fd() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_;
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

void SetFormat(LogFormat format) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  auto next = std::make_shared<Destination>(*state.destination.load());
  next->format = format;
  state.format.store(format, std::memory_order_relaxed);
  state.destination.store(std::move(next));
}

LogFormat CurrentFormat() {
  return State().format.load(std::memory_order_relaxed);
}

bool Enabled() { return State().enabled.load(std::memory_order_relaxed); }

void Write(std::string_view message) { WriteEntry(Entry{.message = message}); }

void WriteRequest(std::string_view id, std::string_view message) {
  WriteEntry(
      Entry{.message = message, .has_request_id = true, .request_id = id});
}

void WriteEntry(const Entry& entry) {
  std::shared_ptr<const Destination> to = State().destination.load();
  if (to->sink == nullptr) return;
  if (to->format == LogFormat::kJSON) {
    to->sink->Write(MakeJSONEntryNow(entry));
    return;
  }
  std::string_view stamp = Stamp(std::time(nullptr));
  if (!entry.has_request_id) {
    to->sink->Write(JoinEntry(to->prefix, stamp, entry.message));
    return;
  }
  // Built in place: prefix, stamp, "[id] ", message.
  std::string line;
  line.reserve(to->prefix.size() + stamp.size() + entry.request_id.size() +
               entry.message.size() + 4);
  line.append(to->prefix).append(stamp).push_back('[');
  AppendEscapedControls(line, entry.request_id);
  line.append("] ").append(entry.message);
  if (entry.message.empty() || entry.message.back() != '\n') {
    line.push_back('\n');
  }
  to->sink->Write(line);
}

void WriteFatal(std::string_view message) {
  WriteEntry(Entry{.message = message, .level = Level::kError});
  std::_Exit(1);
}

std::string MakeJSONEntry(const Entry& entry, const struct tm& local_time,
                          int millis) {
  std::string out;
  out.reserve(entry.message.size() + 96);
  out += "{\"time\":\"";
  AppendRFC3339Millis(out, local_time, millis);
  out += "\",\"level\":\"";
  out += LevelName(entry.level);
  out += '"';
  if (entry.has_request_id) AppendField(out, "request_id", entry.request_id);
  // The line end that the text form adds when missing is no part of the
  // message; any other stays, escaped.
  std::string_view message = entry.message;
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  AppendField(out, "msg", message);
  if (const AccessFields* a = entry.access) {
    out += ",\"status\":";
    out += std::to_string(a->status);
    out += ",\"bytes\":";
    out += std::to_string(a->bytes);
    out += ",\"duration_ms\":";
    AppendMillis(out, a->duration_ns);
    AppendField(out, "host", a->host);
    AppendField(out, "method", a->method);
    AppendField(out, "path", a->path);
    AppendField(out, "remote", a->remote);
  }
  out += "}\n";
  return out;
}

std::string MakeJSONEntryNow(const Entry& entry) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return MakeJSONEntry(entry, LocalTime(now.tv_sec),
                       static_cast<int>(now.tv_nsec / 1000000));
}

std::string MakeEntry(std::string_view prefix, const struct tm& local_time,
                      std::string_view message) {
  char stamp[80];
  size_t n = FormatStamp(local_time, stamp, sizeof stamp);
  return JoinEntry(prefix, std::string_view(stamp, n), message);
}

}  // namespace log
}  // namespace kestrum::base
