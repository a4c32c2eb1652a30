// Command execution for triggered hooks: lookup, arguments, environment,
// temporary files, the run itself and the clean-up after it.
#include "exec/command.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "base/temp_file.h"
#include "exec/process.h"
#include "exec/temp_file.h"
#include "hook/extract.h"
#include "hook/sensitive.h"

namespace kestrum::exec {

namespace log = base::log;

namespace {

// Writes one file description out. Returns the file once it is written and
// closed; a file that failed half-way is deleted here, since it is never
// handed over.
std::optional<base::TempFile> WriteFileParameter(
    const std::string& rid, const std::string& dir,
    const hook::FileParameter& param) {
  base::Result<base::TempFile> created = CreateTempFile(dir, param.EnvName);
  if (!created.ok()) {
    log::RequestPrintf(rid, "error creating temp file [%s]", created.error());
    return std::nullopt;
  }
  base::TempFile& file = *created;
  log::RequestPrintf(rid, "writing env %s file %s", param.EnvName, file.path());
  base::Error err = file.Write(param.Data);
  if (!err.ok()) {
    log::RequestPrintf(rid, "error writing file %s [%s]", file.path(), err);
  } else {
    err = file.Close();
    if (!err.ok()) {
      log::RequestPrintf(rid, "error closing file %s [%s]", file.path(), err);
    }
  }
  if (!err.ok()) {
    base::Error removed = file.Remove();
    if (!removed.ok()) {
      log::RequestPrintf(rid, "error removing file %s [%s]", file.path(),
                         removed);
    }
    return std::nullopt;
  }
  return std::move(file);
}

// The files written for one run. They are deleted, each with its log
// lines, when the holder goes: after the run, or when the run is abandoned.
class RunFiles {
 public:
  explicit RunFiles(const std::string& rid) : rid_(rid) {}
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;
  ~RunFiles() {
    for (base::TempFile& file : files_) {
      log::RequestPrintf(rid_, "removing file %s\n", file.path());
      base::Error err = file.Remove();
      if (!err.ok()) {
        log::RequestPrintf(rid_, "error removing file %s [%s]", file.path(),
                           err);
      }
    }
  }

  void Add(base::TempFile file) { files_.push_back(std::move(file)); }

 private:
  const std::string& rid_;
  std::vector<base::TempFile> files_;
};

}  // namespace

std::string CommandLookupPath(std::string_view execute_command,
                              std::string_view working_directory) {
  if (execute_command.starts_with('/') || working_directory.empty()) {
    return std::string(execute_command);
  }
  return CleanPath(std::string(working_directory) + "/" +
                   std::string(execute_command));
}

namespace {

// Looks the executable up; logs a failure (with the hint for a command
// line written into execute-command) and returns its error.
base::Result<std::string> LookUpCommand(const hook::Hook& h,
                                        const std::string& rid) {
  base::Result<std::string> resolved =
      LookPath(CommandLookupPath(h.ExecuteCommand, h.CommandWorkingDirectory));
  if (!resolved.ok()) {
    log::RequestPrintf(rid, "error in %s", resolved.error());
    if (h.ExecuteCommand.find(' ') != std::string::npos) {
      std::vector<std::string_view> fields = base::Fields(h.ExecuteCommand);
      if (!fields.empty()) {
        log::RequestPrintf(
            rid, "use 'pass-arguments-to-command' to specify args for '%s'",
            fields.front());
      }
    }
  }
  return resolved;
}

// The command line of a run: the hook's execute-command, then `args`.
std::vector<std::string> CommandLine(const hook::Hook& h,
                                     std::vector<std::string> args) {
  args.insert(args.begin(), h.ExecuteCommand);
  return args;
}

// Runs the resolved command with its values: the NUL check, the files, the
// run, its log lines and the clean-up. `args` starts with argument zero.
boost::asio::awaitable<CommandResult> RunResolved(
    const hook::Hook& h, const std::string& rid, std::string resolved,
    std::vector<std::string> args, std::vector<std::string> hook_env,
    std::vector<hook::FileParameter> files, RunControl control) {
  // A value holding a NUL byte would reach the command cut short at it, so
  // such a run fails as a start failure does. It is refused here, before
  // any file is written, because a file variable whose name holds the byte
  // would otherwise be left out and the command run without it.
  std::vector<std::string> env_to_check = hook_env;
  for (const hook::FileParameter& file : files) {
    env_to_check.push_back(file.EnvName + "=");
  }
  base::Error refused = CheckNulBytes(
      ProcessSpec{resolved, args, std::move(env_to_check),
                  h.CommandWorkingDirectory});

  ProcessResult run{"", refused};
  {
    RunFiles written(rid);
    if (refused.ok()) {
      for (hook::FileParameter& file : files) {
        std::optional<base::TempFile> made =
            WriteFileParameter(rid, h.CommandWorkingDirectory, file);
        if (!made) continue;
        file.File = made->path();
        hook_env.push_back(file.EnvName + "=" + *file.File);
        written.Add(std::move(*made));
      }
    }

    if (log::Enabled()) {
      // The command gets the values; the log never shows secret ones.
      const std::vector<std::string> secrets = hook::SecretValues(h);
      log::RequestPrintf(
          rid,
          "executing %s (%s) with arguments %q and environment %s using "
          "%s as cwd\n",
          h.ExecuteCommand, resolved, hook::ArgumentsForLog(h, args, secrets),
          hook::EnvironmentForLog(h, hook_env, secrets),
          h.CommandWorkingDirectory);
    }

    if (refused.ok()) {
      ProcessSpec pspec{std::move(resolved), std::move(args),
                        MergeEnvironment(CurrentEnvironment(), hook_env),
                        h.CommandWorkingDirectory};
      control.log_label = rid;
      run = co_await RunProcess(std::move(pspec), std::move(control));
    }

    // The output as the command wrote it, line ends and all.
    log::RequestPrintf(rid, "command output: %s\n", log::Raw(run.output));
    if (run.dropped > 0) {
      log::RequestPrintf(rid,
                         "%d more bytes of command output dropped past the "
                         "limit of %d bytes\n",
                         run.dropped, control.max_output);
    }
    if (!run.error.ok())
      log::RequestPrintf(rid, "error occurred: %+v\n", run.error);
  }  // the files go here, before the closing line

  log::RequestPrintf(rid, "finished handling %s\n", h.ID);
  co_return CommandResult{std::move(run.output), std::move(run.error)};
}

}  // namespace

PreparedValues ExtractValues(const hook::Hook& h, const request::Request& r) {
  const std::string& rid = r.ID;
  PreparedValues values;
  auto [args, arg_errors] = hook::ExtractCommandArguments(h, r);
  for (const base::Error& err : arg_errors) {
    log::RequestPrintf(rid, "error extracting command arguments: %s\n", err);
  }
  // Argument zero is the hook's execute-command, added where it runs.
  values.args.assign(std::make_move_iterator(args.begin() + 1),
                     std::make_move_iterator(args.end()));
  auto [env, env_errors] = hook::ExtractCommandArgumentsForEnv(h, r);
  for (const base::Error& err : env_errors) {
    log::RequestPrintf(
        rid, "error extracting command arguments for environment: %s\n", err);
  }
  values.env = std::move(env);
  auto [files, file_errors] = hook::ExtractCommandArgumentsForFile(h, r);
  for (const base::Error& err : file_errors) {
    log::RequestPrintf(rid, "error extracting command arguments for file: %s\n",
                       err);
  }
  values.files = std::move(files);
  return values;
}

boost::asio::awaitable<CommandResult> handleHook(
    std::shared_ptr<const hook::Hook> hook,
    std::shared_ptr<request::Request> request, RunControl control) {
  // Looked up first: a command that cannot run extracts nothing.
  base::Result<std::string> resolved = LookUpCommand(*hook, request->ID);
  if (!resolved.ok()) co_return CommandResult{"", resolved.error()};
  PreparedValues values = ExtractValues(*hook, *request);
  std::vector<std::string> args = CommandLine(*hook, std::move(values.args));
  co_return co_await RunResolved(*hook, request->ID, std::move(*resolved),
                                 std::move(args), std::move(values.env),
                                 std::move(values.files), std::move(control));
}

boost::asio::awaitable<CommandResult> RunWithValues(
    std::shared_ptr<const hook::Hook> hook, std::string request_id,
    PreparedValues values, RunControl control) {
  base::Result<std::string> resolved = LookUpCommand(*hook, request_id);
  if (!resolved.ok()) co_return CommandResult{"", resolved.error()};
  std::vector<std::string> args = CommandLine(*hook, std::move(values.args));
  co_return co_await RunResolved(*hook, request_id, std::move(*resolved),
                                 std::move(args), std::move(values.env),
                                 std::move(values.files), std::move(control));
}

}  // namespace kestrum::exec
