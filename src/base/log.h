// The process log: one stream of entries shared by every task.
//
// Each entry is the prefix, the stamp "YYYY/MM/DD HH:MM:SS " in local time,
// then the message; a line end is added when the message lacks one. Entries
// are written whole, one write each, under the destination's lock. Until
// SetPrefix is called the prefix is empty. With no output (Discard) every entry
// is dropped; fatal entries still end the process with status 1.
//
// The formatted entry points (Printf, Print, Println and the fatal ones)
// escape the control characters in the text of every argument (see
// EscapeControls), so that no value from a request can start an entry of its
// own or send a terminal escape; the format is written as it stands. A text
// that must keep its line ends goes in as log::Raw(text). Write takes its
// message as it is: callers escape what came from outside themselves.
//
// With SetFormat(LogFormat::kJSON) each entry is instead one JSON object on
// one line: "time" (RFC 3339, milliseconds, local offset), "level", then
// "request_id" for an entry about a request, "msg" (the message without its
// last line end; other line ends escaped inside the string) and, for the
// access line, its fields. The prefix is not written in this form.
#ifndef KESTRUM_BASE_LOG_H_
#define KESTRUM_BASE_LOG_H_

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/format.h"

namespace kestrum::base {

// A destination shared by the process log and the debug dumper: a file
// descriptor whose writes are serialised, so that each Write lands whole.
class Sink {
 public:
  // Takes ownership of `fd` when `owned`.
  Sink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Writes all of `data` in as few write(2) calls as the kernel allows,
  // holding the sink's lock; errors are ignored.
  void Write(std::string_view data);
  // Makes `fd` the descriptor written to from now on, taking ownership of
  // it, and closes the one before when it was owned. Under the sink's lock:
  // every Write lands whole on the old descriptor or on the new one.
  void Replace(int fd);
  int fd() const;

  // The process-wide sinks over descriptors 1 and 2.
  static std::shared_ptr<Sink> Stdout();
  static std::shared_ptr<Sink> Stderr();

 private:
  mutable std::mutex mu_;
  int fd_;      // Guarded by mu_.
  bool owned_;  // Guarded by mu_.
};

// How the process log writes its entries.
enum class LogFormat {
  kText,  // prefix, stamp, message: the default
  kJSON,  // one JSON object per line
};

namespace log {

// The "level" of a JSON entry; the text form shows none.
enum class Level {
  kInfo,   // every ordinary entry, the access line included
  kError,  // entries that end the process, panics, a log file that could
           // not be reopened
  kDebug,  // the request and response dumps of -debug
};

// What the JSON form adds for an access line. Views: the caller keeps the
// texts alive while the entry is written.
struct AccessFields {
  int status = 0;
  uint64_t bytes = 0;
  int64_t duration_ns = 0;
  std::string_view host = {};
  std::string_view method = {};
  std::string_view path = {};    // the request target as sent
  std::string_view remote = {};  // the client's address
};

// One entry with what the JSON form shows beside the message.
struct Entry {
  std::string_view message = {};
  Level level = Level::kInfo;
  // The request the entry is about. The text form starts the message with
  // "[id] " (the ID's controls escaped); the JSON form has "request_id".
  bool has_request_id = false;
  std::string_view request_id = {};
  const AccessFields* access = nullptr;  // the access line's fields, or null
};

// Replaces the destination; nullptr discards every entry from now on.
void SetOutput(std::shared_ptr<Sink> sink);
// The current destination, nullptr when discarding.
std::shared_ptr<Sink> Output();
void SetPrefix(std::string prefix);
void SetFormat(LogFormat format);
LogFormat CurrentFormat();
// True when entries are written somewhere; lets hot paths skip formatting.
bool Enabled();

// An argument that the formatted entry points write unescaped:
// log::Raw(output). Only for text whose line ends are meant, never for a
// value that came with a request unless showing it whole is the point.
using Raw = RawText;

// Writes one entry whose message is `message`, unescaped.
void Write(std::string_view message);
// Writes `entry` in the current format.
void WriteEntry(const Entry& entry);
// An entry about the request `id`: "[id] " and `message` in the text form.
void WriteRequest(std::string_view id, std::string_view message);
[[noreturn]] void WriteFatal(std::string_view message);

// formatted
template <typename... Args>
void Printf(std::string_view format, const Args&... args) {
  if (Enabled()) Write(FormatEscaped(format, args...));
}
// plain
template <typename... Args>
void Print(const Args&... args) {
  if (Enabled()) Write(SprintEscaped(args...));
}
// as a line
template <typename... Args>
void Println(const Args&... args) {
  if (Enabled()) Write(SprintlnEscaped(args...));
}
// formatted, about the request `id`: the text form reads "[id] " then the
// formatted message; the JSON form carries the ID as "request_id".
template <typename... Args>
void RequestPrintf(std::string_view id, std::string_view format,
                   const Args&... args) {
  if (Enabled()) WriteRequest(id, FormatEscaped(format, args...));
}
template <typename... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  WriteFatal(FormatEscaped(format, args...));
}
template <typename... Args>
[[noreturn]] void Fatal(const Args&... args) {
  WriteFatal(SprintEscaped(args...));
}
template <typename... Args>
[[noreturn]] void Fatalln(const Args&... args) {
  WriteFatal(SprintlnEscaped(args...));
}

// Builds one entry (prefix, stamp, message, line end) as it would be
// written at the given local time; exposed for tests.
std::string MakeEntry(std::string_view prefix, const struct tm& local_time,
                      std::string_view message);
// Builds the JSON form of `entry`, line end included, as it would be written
// at the given local time and millisecond; exposed for tests and for the
// debug dumper, which writes to the log's destination itself.
std::string MakeJSONEntry(const Entry& entry, const struct tm& local_time,
                          int millis);
// MakeJSONEntry at the current time.
std::string MakeJSONEntryNow(const Entry& entry);

}  // namespace log
}  // namespace kestrum::base

#endif  // KESTRUM_BASE_LOG_H_
