// Command execution for triggered hooks.
#ifndef KESTRUM_EXEC_COMMAND_H_
#define KESTRUM_EXEC_COMMAND_H_

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exec/process.h"
#include "hook/extract.h"
#include "hook/hook.h"
#include "request/request.h"

namespace kestrum::exec {

struct CommandResult {
  std::string output;  // combined standard output and standard error
  base::Error error;   // lookup, start or wait error; none on success
};

// The path that execute-command is looked up by: itself when absolute or
// without a working directory, else the working directory joined with it
// and cleaned lexically.
std::string CommandLookupPath(std::string_view execute_command,
                              std::string_view working_directory);

// Runs the hook's command for the request and waits for it without
// blocking the I/O thread. Both records are kept alive until the run ends.
// Looks the executable up, builds arguments, environment and temporary
// files from the request, runs the command, logs its output and removes
// the files. Returns empty output and the lookup or start error, or the
// combined output with the exit error (none on exit status 0). A value
// holding a NUL byte (argument, variable, file variable name, working
// directory) is a start error, found before any file is written. Extraction
// and temporary-file failures are only logged. Safe to run concurrently.
// `control` bounds the run (time, kept output) and receives its output as
// it is read; a run past its time limit fails with "killed after time-out".
// Output dropped past the kept part is noted in the log with its size.
boost::asio::awaitable<CommandResult> handleHook(
    std::shared_ptr<const hook::Hook> hook,
    std::shared_ptr<request::Request> request, RunControl control);

// The values a run hands its command, extracted from its request (here,
// or where a queued run was accepted).
struct PreparedValues {
  std::vector<std::string> args;  // after argument zero
  std::vector<std::string> env;   // NAME=value
  std::vector<hook::FileParameter> files;  // File unset
};

// The values `request` gives the hook's command; each extraction error is
// logged under the request's ID, and the value it concerns left out.
PreparedValues ExtractValues(const hook::Hook& hook,
                             const request::Request& request);

// Runs the hook's command with `values` instead of values extracted from a
// request; otherwise as handleHook (lookup, NUL check, files, the run, its
// log lines under `request_id`, clean-up), with the same results.
boost::asio::awaitable<CommandResult> RunWithValues(
    std::shared_ptr<const hook::Hook> hook, std::string request_id,
    PreparedValues values, RunControl control);

}  // namespace kestrum::exec

#endif  // KESTRUM_EXEC_COMMAND_H_
