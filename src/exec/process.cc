// Child-process runner: lookup, environment and asynchronous runs.
#include "exec/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/duration.h"
#include "base/file.h"
#include "base/format.h"
#include "base/grow_string.h"
#include "base/log.h"
#include "base/strings.h"

extern char** environ;

namespace kestrum::exec {

namespace asio = boost::asio;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Tests one lookup candidate; the reason when it is not runnable.
base::Error FindExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return base::OSError("stat " + path, errno);
  }
  if (S_ISDIR(st.st_mode)) return base::Error::New(base::ErrnoText(EISDIR));
  if ((st.st_mode & 0111) == 0)
    return base::Error::New(base::ErrnoText(EACCES));
  return {};
}

std::string_view EnvName(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

std::string SignalText(int sig) {
  // sigdescr_np, unlike strsignal, never writes a shared buffer.
  const char* text = sigdescr_np(sig);
  if (text == nullptr) return "signal " + std::to_string(sig);
  return base::LowerFirst(text);
}

base::Error WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Error::New("exit status " +
                            std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string message = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) message += " (core dumped)";
    return base::Error::New(std::move(message));
  }
  return base::Error::New("unexpected wait status " + std::to_string(status));
}

// The process groups of the commands running now, so that a stop can
// reach them. A group's leader is reaped only after it has left this set,
// so a signal never reaches a group ID that has been reused.
class RunningGroups {
 public:
  // Takes `pgid` in; a stop already in progress reaches it at once.
  void Add(pid_t pgid) {
    std::lock_guard lock(mu_);
    groups_.insert(pgid);
    if (signal_ != 0) kill(-pgid, signal_);
  }
  void Remove(pid_t pgid) {
    std::lock_guard lock(mu_);
    groups_.erase(pgid);
  }
  void SignalAll(int sig) {
    std::lock_guard lock(mu_);
    signal_ = sig;
    for (pid_t pgid : groups_) kill(-pgid, sig);
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return groups_.size();
  }

 private:
  std::mutex mu_;
  std::unordered_set<pid_t> groups_;  // Guarded by mu_.
  int signal_ = 0;                    // Guarded by mu_.
};

RunningGroups& Groups() {
  // Never destroyed: runs may still end while the process exits.
  static RunningGroups* groups = new RunningGroups;
  return *groups;
}

// Reads from `pipe` until every writer is gone: the first max_output bytes
// into the result (each piece handed to on_output), the rest counted and
// dropped, so the command never blocks on a full pipe.
asio::awaitable<void> ReadToEnd(asio::posix::stream_descriptor& pipe,
                                const RunControl& control,
                                ProcessResult& result) {
  const uint64_t limit = control.max_output > 0
                             ? static_cast<uint64_t>(control.max_output)
                             : std::numeric_limits<uint64_t>::max();
  // A pipe holds 64 KiB: one read can take all a burst of output left.
  // Output is read straight into the free room of the result, which is not
  // cleared first. Only a read that finds the result full goes through a
  // scratch chunk, so the result grows only for bytes that came (the end
  // of the output costs no growth), and so does what passes the limit, to
  // be counted and dropped.
  constexpr size_t kChunk = 64 * 1024;
  std::string& output = result.output;
  std::unique_ptr<char[]> scratch;
  for (;;) {
    const uint64_t room = limit - output.size();
    const size_t used = output.size();
    if (room > 0 && output.capacity() < kChunk) output.reserve(kChunk);
    const size_t free = static_cast<size_t>(
        std::min<uint64_t>(output.capacity() - used, room));
    std::string_view kept;
    boost::system::error_code ec;
    if (free > 0) {
      base::GrowForOverwrite(output, used + free);
      auto [read_ec, n] = co_await pipe.async_read_some(
          asio::buffer(output.data() + used, free), kUseTuple);
      base::GrowForOverwrite(output, used + n);
      kept = std::string_view(output.data() + used, n);
      ec = read_ec;
    } else {
      if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(kChunk);
      auto [read_ec, n] = co_await pipe.async_read_some(
          asio::buffer(scratch.get(), kChunk), kUseTuple);
      const size_t keep = static_cast<size_t>(std::min<uint64_t>(n, room));
      output.append(scratch.get(), keep);
      result.dropped += n - keep;
      kept = std::string_view(output.data() + used, keep);
      ec = read_ec;
    }
    if (!kept.empty() && control.on_output) co_await control.on_output(kept);
    // End of file, or a read error that no retry would cure.
    if (ec) break;
  }
  // A short output gives back the room it left unused (a cheap copy); a
  // long one keeps it rather than be copied again.
  if (output.size() < kChunk / 2) output.shrink_to_fit();
}

// Opens a pidfd for `pid` into `pidfd`; leaves it closed when the kernel
// has none (ENOSYS before 5.3), which selects polling.
void AssignPidfd(pid_t pid, asio::posix::stream_descriptor& pidfd) {
  int raw = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (raw < 0) return;
  boost::system::error_code ec;
  pidfd.assign(raw, ec);
  // A descriptor the reactor refused stays ours to close.
  if (ec) close(raw);
}

// Returns once `pid` has ended, leaving it unreaped. With a pidfd (opened
// here, and only once the child is seen still running) the wait is one
// readiness event; without one (or when waiting on it fails) the
// child is polled with waitid(WNOHANG) at growing intervals, which never
// blocks the thread. Ends early when the caller's wait is cancelled.
asio::awaitable<void> WaitForExit(pid_t pid, ExitWatch watch,
                                  asio::posix::stream_descriptor& pidfd) {
  auto executor = co_await asio::this_coro::executor;
  bool use_pidfd = watch == ExitWatch::kPidfd;
  asio::steady_timer timer(executor);
  constexpr auto kMaxPollDelay = std::chrono::milliseconds(50);
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    siginfo_t info;
    info.si_pid = 0;
    int rc;
    do {
      rc = waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    // Ended, or nothing left to wait for: the reap reports which.
    if (rc < 0 || info.si_pid == pid) co_return;
    // Opened only when there is something to wait for: a command whose
    // output has ended has mostly ended too.
    if (use_pidfd && !pidfd.is_open()) {
      AssignPidfd(pid, pidfd);
      if (!pidfd.is_open()) use_pidfd = false;
      continue;
    }
    if (use_pidfd) {
      auto [ready_ec] = co_await pidfd.async_wait(
          asio::posix::descriptor_base::wait_read, kUseTuple);
      if (ready_ec == asio::error::operation_aborted) co_return;
      if (!ready_ec) continue;
      use_pidfd = false;
    }
    timer.expires_after(delay);
    auto [timer_ec] = co_await timer.async_wait(kUseTuple);
    if (timer_ec == asio::error::operation_aborted) co_return;
    delay = std::min(delay * 2, kMaxPollDelay);
  }
}

// Reaps `pid`, which has ended; its wait status turned into an error (none
// for exit status 0).
base::Error Reap(pid_t pid) {
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) return base::OSError("wait", errno);
  return WaitStatusError(status);
}

// Enforces the time limit on the group `pgid`: SIGTERM at the limit,
// SIGKILL a grace later, and after one more grace gives up on the output
// (returns), which a descendant outside the group may still hold. Runs
// until cancelled otherwise.
asio::awaitable<void> Watchdog(pid_t pgid, const RunControl& control,
                               bool& timed_out) {
  namespace log = base::log;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto sleep = [&timer](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
    timer.expires_after(d);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    co_return !ec;
  };
  bool slept = co_await sleep(control.timeout);
  if (!slept) co_return;
  timed_out = true;
  log::RequestPrintf(control.log_label,
                     "command timed out after %s; sending TERM to its process "
                     "group\n",
                     base::FormatDuration(control.timeout));
  kill(-pgid, SIGTERM);
  slept = co_await sleep(control.kill_grace);
  if (!slept) co_return;
  log::RequestPrintf(control.log_label,
                     "command still running %s after TERM; sending KILL to its "
                     "process group\n",
                     base::FormatDuration(control.kill_grace));
  kill(-pgid, SIGKILL);
  slept = co_await sleep(control.kill_grace);
  if (!slept) co_return;
  log::RequestPrintf(control.log_label,
                     "command output still held open after KILL; no longer "
                     "waiting for it\n");
}

// File actions and attributes of one posix_spawn call.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or an errno value.
  int Prepare(int output_fd, const std::string& dir) {
    // The duplications come first so that a pipe end that happens to be
    // descriptor 0 is copied before /dev/null takes its place. dup2 onto
    // the same number clears close-on-exec as well.
    int rc = posix_spawn_file_actions_adddup2(&actions_, output_fd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, output_fd, 2);
    if (rc == 0) {
      rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY,
                                            0);
    }
    // Nothing above standard error reaches the command, whatever was opened
    // without close-on-exec (a client's socket above all: a command still
    // holding it would keep the connection open after we are gone). This
    // follows the duplications, since the pipe end being copied is among
    // the descriptors it closes.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc == 0 && !dir.empty()) {
      rc = posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
    }
    if (rc != 0) return rc;
    // Our threads block some signals and ignore others; the command starts
    // with none blocked and every disposition at its default.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    rc = posix_spawnattr_setsigmask(&attr_, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    // A group of its own: a time-out or a stop reaches the command and its
    // descendants, and a signal meant for our own group (a terminal's ^C)
    // does not.
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(
          &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                      POSIX_SPAWN_SETPGROUP);
    }
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the child; its pid, or the start error.
std::pair<pid_t, base::Error> Spawn(ProcessSpec& pspec, int output_fd) {
  auto fail = [&](const std::string& what, int err) {
    return std::pair<pid_t, base::Error>(-1, base::OSError(what, err));
  };
  if (base::Error err = CheckNulBytes(pspec); !err.ok()) return {-1, err};
  if (!pspec.dir.empty()) {
    // Checked beforehand only to name the cause: posix_spawn reports a
    // failed chdir and a failed exec with the same error numbers.
    struct stat st;
    if (stat(pspec.dir.c_str(), &st) != 0)
      return fail("chdir " + pspec.dir, errno);
    if (!S_ISDIR(st.st_mode)) return fail("chdir " + pspec.dir, ENOTDIR);
  }
  // The child changes directory before it executes, so a relative path
  // would be taken relative to the new directory instead of ours.
  std::string exec_path = pspec.path;
  if (!exec_path.starts_with('/')) {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return fail("start " + pspec.path, errno);
    exec_path = std::string(cwd) + "/" + exec_path;
    free(cwd);
  }
  SpawnSetup setup;
  if (int rc = setup.Prepare(output_fd, pspec.dir); rc != 0) {
    return fail("start " + pspec.path, rc);
  }
  std::vector<char*> argv = CStrings(pspec.argv);
  std::vector<char*> envp = CStrings(pspec.env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exec_path.c_str(), setup.actions(), setup.attr(),
                       argv.data(), envp.data());
  if (rc != 0) return fail("start " + pspec.path, rc);
  return {pid, base::Error()};
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(elements[i]);
  }
  return out.empty() ? "." : out;
}

base::Result<std::string> LookPath(std::string_view file) {
  const std::string name(file);
  auto lookup_error = [&](const std::string& reason) {
    return base::Error::New("exec: " + base::Quote(name) + ": " + reason);
  };
  // The system would look up the name only up to the byte.
  if (name.find('\0') != std::string::npos) {
    return lookup_error("name holds a NUL byte");
  }
  if (name.find('/') != std::string::npos) {
    base::Error err = FindExecutable(name);
    if (!err.ok()) return lookup_error(err.message());
    return name;
  }
  // An empty name would otherwise match a PATH element naming a file.
  const char* path_var = std::getenv("PATH");
  // An unset or empty PATH names no directory at all.
  if (!name.empty() && path_var != nullptr && *path_var != '\0') {
    for (const std::string& dir : base::Split(path_var, ":")) {
      std::string candidate = CleanPath((dir.empty() ? "." : dir) + "/" + name);
      if (FindExecutable(candidate).ok()) return candidate;
    }
  }
  return lookup_error("executable file not found in $PATH");
}

base::Error CheckNulBytes(const ProcessSpec& pspec) {
  auto refuse = [&](const std::string& what) {
    return base::Error::New("start " + pspec.path + ": " + what +
                            " a NUL byte");
  };
  auto has_nul = [](std::string_view s) {
    return s.find('\0') != std::string_view::npos;
  };
  if (has_nul(pspec.path)) return refuse("command path holds");
  if (has_nul(pspec.dir)) return refuse("working directory holds");
  for (size_t i = 0; i < pspec.argv.size(); ++i) {
    if (has_nul(pspec.argv[i])) {
      return refuse("argument " + std::to_string(i) + " holds");
    }
  }
  for (const std::string& entry : pspec.env) {
    std::string_view name = EnvName(entry);
    if (has_nul(name)) return refuse("an environment variable name holds");
    if (has_nul(entry)) {
      return refuse("environment variable " + std::string(name) + " holds");
    }
  }
  return {};
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    out.emplace_back(*entry);
  }
  return out;
}

std::vector<std::string> MergeEnvironment(
    std::vector<std::string> base, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  std::unordered_map<std::string, size_t> index;
  index.reserve(base.size() + extra.size());
  auto add = [&](std::string entry) {
    std::string name(EnvName(entry));
    auto [it, inserted] = index.try_emplace(std::move(name), out.size());
    if (inserted) {
      out.push_back(std::move(entry));
    } else {
      out[it->second] = std::move(entry);
    }
  };
  for (std::string& entry : base) add(std::move(entry));
  for (const std::string& entry : extra) add(entry);
  return out;
}

asio::awaitable<ProcessResult> RunProcess(ProcessSpec pspec,
                                          RunControl control) {
  using namespace asio::experimental::awaitable_operators;  // NOLINT
  auto executor = co_await asio::this_coro::executor;

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    co_return ProcessResult{
        "", base::OSError("start " + pspec.path + ": pipe", errno)};
  }
  base::UniqueFd read_end(pipe_fds[0]);
  base::UniqueFd write_end(pipe_fds[1]);
  auto [pid, start_error] = Spawn(pspec, write_end.get());
  // Our copy of the write end goes at once: the read sees end of file when
  // the child and whatever inherited its output have closed theirs.
  write_end.reset();
  if (!start_error.ok()) co_return ProcessResult{"", start_error};
  Groups().Add(pid);

  asio::posix::stream_descriptor pidfd(executor);
  ProcessResult result;
  bool timed_out = false;
  asio::posix::stream_descriptor output(executor);
  boost::system::error_code assign_ec;
  output.assign(read_end.get(), assign_ec);
  if (assign_ec) {
    // Nothing can be read, but the child must still be reaped; closing our
    // end makes its writes fail rather than block.
    read_end.reset();
    result.error = base::Error::New("read output of " + pspec.path + ": " +
                                    assign_ec.message());
  } else {
    read_end.release();
  }
  const ExitWatch watch = control.watch;
  if (assign_ec) {
    co_await WaitForExit(pid, watch, pidfd);
  } else if (control.timeout.count() > 0) {
    co_await ((ReadToEnd(output, control, result) &&
               WaitForExit(pid, watch, pidfd)) ||
              Watchdog(pid, control, timed_out));
    // When the watchdog gave up on the output the child may not have been
    // seen to end yet; it has been killed, so this wait is short.
    co_await WaitForExit(pid, watch, pidfd);
  } else {
    // Both ends are awaited, one after the other: the output mostly ends
    // with the command, which has then ended or is about to.
    co_await ReadToEnd(output, control, result);
    co_await WaitForExit(pid, watch, pidfd);
  }
  Groups().Remove(pid);
  base::Error status = Reap(pid);
  if (timed_out) {
    result.error =
        base::Error::Make(base::ErrorKind::kTimeout, "killed after time-out");
  } else if (result.error.ok()) {
    result.error = status;
  }
  co_return result;
}

void SignalRunningCommands(int sig) { Groups().SignalAll(sig); }

size_t RunningCommandCount() { return Groups().size(); }

}  // namespace kestrum::exec
