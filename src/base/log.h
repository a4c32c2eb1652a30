// The process log: one stream of entries shared by every task.
//
// Each entry is the prefix, the stamp "YYYY/MM/DD HH:MM:SS " in local time,
// then the message; a line end is added when the message lacks one. Entries
// are written whole, one write each, under the destination's lock. Until SetPrefix is
// called the prefix is empty. With no output (Discard) every entry is
// dropped; fatal entries still end the process with status 1.
//
// The formatted entry points (Printf, Print, Println and the fatal ones)
// escape the control characters in the text of every argument (see
// EscapeControls), so that no value from a request can start an entry of its
// own or send a terminal escape; the format is written as it stands. A text
// that must keep its line ends goes in as log::Raw(text). Write takes its
// message as it is: callers escape what came from outside themselves.
#ifndef KESTRUM_BASE_LOG_H_
#define KESTRUM_BASE_LOG_H_

#include <atomic>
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
  int fd() const { return fd_; }

  // The process-wide sinks over descriptors 1 and 2.
  static std::shared_ptr<Sink> Stdout();
  static std::shared_ptr<Sink> Stderr();

 private:
  std::mutex mu_;
  int fd_;
  bool owned_;
};

namespace log {

// Replaces the destination; nullptr discards every entry from now on.
void SetOutput(std::shared_ptr<Sink> sink);
// The current destination, nullptr when discarding.
std::shared_ptr<Sink> Output();
void SetPrefix(std::string prefix);
// True when entries are written somewhere; lets hot paths skip formatting.
bool Enabled();

// An argument that the formatted entry points write unescaped:
// log::Raw(output). Only for text whose line ends are meant, never for a
// value that came with a request unless showing it whole is the point.
using Raw = RawText;

// Writes one entry whose message is `message`, unescaped.
void Write(std::string_view message);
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

}  // namespace log
}  // namespace kestrum::base

#endif  // KESTRUM_BASE_LOG_H_
