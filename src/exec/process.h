// Child processes for hook commands: executable lookup, environment
// merging and an asynchronous runner that gathers the combined output.
#ifndef KESTRUM_EXEC_PROCESS_H_
#define KESTRUM_EXEC_PROCESS_H_

#include <boost/asio/awaitable.hpp>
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

struct ProcessResult {
  std::string output;  // standard output and standard error, in write order
  // "chdir <dir>: <reason>" or "start <path>: <reason>" when the child could
  // not be started (CheckNulBytes's errors among them), "exit status N" or
  // "signal: <name>" when it failed; none on exit status 0.
  base::Error error;
};

// Starts the child with standard input on /dev/null, standard output and
// error on one pipe and no other descriptor, with an empty signal mask and
// default signal dispositions, then waits both for its end and for the end
// of its output (a descendant still holding the pipe keeps the call
// waiting). Never blocks the calling thread; must run on an io_context's
// executor. No time or size limit.
boost::asio::awaitable<ProcessResult> RunProcess(
    ProcessSpec pspec, ExitWatch watch = ExitWatch::kPidfd);

}  // namespace kestrum::exec

#endif  // KESTRUM_EXEC_PROCESS_H_
