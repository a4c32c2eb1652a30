// Child processes for hook commands: executable lookup, environment
// merging and an asynchronous runner that gathers the combined output.
#ifndef KESTRUM_EXEC_PROCESS_H_
#define KESTRUM_EXEC_PROCESS_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace kestrum::exec {

// `path` cleaned lexically: repeated slashes, "." elements and ".." elements
// (against the element before them, or the root) removed. An empty result
// is "." ("/" for a rooted path).
std::string CleanPath(std::string_view path);

// The executable that running `file` names. A `file` holding "/" is used
// as it is (relative to the current directory); a bare name is searched in
// the directories of $PATH, an empty element meaning the current directory.
// A candidate must exist, not be a directory and have an execute bit set.
// Fails with `exec: "<file>": <reason>`; the reason is
// "executable file not found in $PATH" for a bare name, and "name holds a
// NUL byte" for a name that no file can have.
base::Result<std::string> LookPath(std::string_view file);

// A copy of the process environment as it is now, NAME=value entries.
std::vector<std::string> CurrentEnvironment();

// `base` followed by `extra`, with one entry per name: at the place where
// the name first occurs, with the value of its last occurrence. An entry
// without "=" counts as a name of its own.
std::vector<std::string> MergeEnvironment(
    std::vector<std::string> base, const std::vector<std::string>& extra);

// What to start.
struct ProcessSpec {
  std::string path;  // executable; relative to our current directory
  std::vector<std::string> argv;  // argument zero included
  std::vector<std::string> env;   // the child's whole environment
  std::string dir;                // working directory; empty: ours
};

// A start error for the first field of `pspec` holding a NUL byte, which
// the command would see cut short at that byte: "start <path>: argument 2
// holds a NUL byte" (argument zero is the name), "... environment variable
// NAME holds a NUL byte", "... an environment variable name holds a NUL
// byte", "... working directory holds a NUL byte", "... command path holds a
// NUL byte". None when no field holds one. RunProcess refuses to start such
// a process.
base::Error CheckNulBytes(const ProcessSpec& pspec);

// How RunProcess learns that the child has ended. kPidfd waits on a
// process file descriptor and falls back to kPoll when the kernel has none;
// kPoll reaps with non-blocking waitpid calls on a timer.
enum class ExitWatch { kPidfd, kPoll };

// How long a run may take and how much of its output is kept.
struct RunControl {
  ExitWatch watch = ExitWatch::kPidfd;
  // At this limit the child's process group gets SIGTERM, and SIGKILL
  // `kill_grace` later; zero means no limit.
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds kill_grace = std::chrono::seconds(5);
  // Output bytes kept; what comes after is read and dropped. Zero keeps
  // everything.
  int64_t max_output = 0;
  // Called with each piece of kept output as soon as it is read; the next
  // read waits for it. May be empty.
  std::function<boost::asio::awaitable<void>(std::string_view)> on_output;
  // The request ID that the log lines about time-outs carry.
  std::string log_label;
};

struct ProcessResult {
  std::string output;  // standard output and standard error, in write order
  // "chdir <dir>: <reason>" or "start <path>: <reason>" when the child could
  // not be started (CheckNulBytes's errors among them), "exit status N" or
  // "signal: <name>" when it failed, "killed after time-out" (kind
  // kTimeout) when it outlived its limit, whatever its status; none on exit
  // status 0.
  base::Error error;
  uint64_t dropped = 0;  // output bytes read past RunControl::max_output
};

// Starts the child in a process group of its own, with standard input on
// /dev/null, standard output and error on one pipe and no other
// descriptor, with an empty signal mask and default signal dispositions,
// then waits both for its end and for the end of its output (a descendant
// still holding the pipe keeps the call waiting, up to the time limit).
// At the time limit the whole group is sent SIGTERM, then SIGKILL after the
// grace; a descendant that left the group and still holds the pipe after
// another grace is no longer waited for. The child stays unreaped (so its
// group ID cannot be reused) until the call ends. Never blocks the calling
// thread; must run on an executor that runs one handler at a time (an
// io_context run by one thread, or a strand).
boost::asio::awaitable<ProcessResult> RunProcess(ProcessSpec pspec,
                                                 RunControl control);

// Sends `sig` to the process group of every command RunProcess is running,
// and to every one it starts from now on (a stop in progress reaches runs
// that start meanwhile). Safe from any thread.
void SignalRunningCommands(int sig);

// The number of commands RunProcess is running now.
size_t RunningCommandCount();

}  // namespace kestrum::exec

#endif  // KESTRUM_EXEC_PROCESS_H_
