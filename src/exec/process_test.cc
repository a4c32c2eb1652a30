// Tests of the child-process runner, executable lookup and environment
// merging.
#include "exec/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::exec {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A scratch directory removed with its contents.
class ScratchDir {
 public:
  // Leaves path_ empty when mkdtemp fails; on success mkdtemp has replaced the six X's of the
  // template in place, so templ itself becomes the new directory's name.
  ScratchDir() {
    std::string templ =
        (std::filesystem::temp_directory_path() / "kestrum-proc-XXXXXX")
            .string();
    path_ = mkdtemp(templ.data()) ? templ : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing inside the destructor; with an empty
    // path_ nothing is removed.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Creates any missing parent directories of `name`, writes `content` in binary mode and returns
  // the full path, so tests can lay out trees such as "bin/tool" in one call.
  std::string Write(const std::string& name, const std::string& content,
                    mode_t mode) const {
    std::string full = path_ + "/" + name;
    std::filesystem::create_directories(
        std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << content;
    // The mode is set after the file is written because the mode given at creation passes through
    // the umask; chmod sets exact bits, such as the lone other-execute bit of 0701 that a LookPath
    // case needs.
    chmod(full.c_str(), mode);
    return full;
  }

 private:
  std::string path_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Remembers any old value so that the destructor can restore it, or unset the variable when
  // there was none; name_ keeps the caller's pointer, so the name must outlive the object.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Changes the current directory for one scope.
class ScopedCwd {
 public:
  // current_path throws when `dir` cannot be entered; the destructor returns to the directory
  // saved here.
  explicit ScopedCwd(const std::string& dir) {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Runs the process on an io_context of its own, bounded in time.
ProcessResult RunToEnd(ProcessSpec pspec, RunControl control,
                       milliseconds limit = milliseconds(10000)) {
  // Each call gets a fresh io_context, so a run never shares an executor with another test, and
  // the single thread calling run_for meets RunProcess's one-handler-at-a-time rule.
  asio::io_context io;
  std::optional<ProcessResult> result;
  asio::co_spawn(
      io, RunProcess(std::move(pspec), std::move(control)),
      [&](std::exception_ptr, ProcessResult r) { result = std::move(r); });
  // run_for returns once the coroutine has finished or the limit has passed, whichever comes
  // first; a run still going leaves `result` unset.
  io.run_for(limit);
  if (!result) ADD_FAILURE() << "run did not finish in time";
  // A run that did not finish is reported as a test failure above and returns an error result, so
  // later expectations fail on content instead of touching an empty optional.
  return result.value_or(ProcessResult{"", base::Error::New("timed out")});
}

// A control with every limit off.
RunControl Watching(ExitWatch watch) {
  // Leaves timeout at zero and max_output at zero, which RunProcess reads as no time limit and no
  // output limit.
  RunControl control;
  control.watch = watch;
  return control;
}

// A control with a time limit.
RunControl Limited(ExitWatch watch, milliseconds timeout,
                   milliseconds kill_grace) {
  RunControl control = Watching(watch);
  control.timeout = timeout;
  control.kill_grace = kill_grace;
  // Gives the time-out log lines a request ID to carry.
  control.log_label = "t";
  return control;
}

ProcessResult RunToEnd(ProcessSpec pspec, ExitWatch watch = ExitWatch::kPidfd) {
  return RunToEnd(std::move(pspec), Watching(watch));
}

// Whether `pid` names a live process (a zombie counts as gone).
bool Alive(pid_t pid) {
  // Reads /proc/<pid>/stat; the state letter sits two characters after the last ')', found with
  // rfind because the command name inside the parentheses may itself hold ')'. For "123 (sh) S 1
  // ...", paren is 7 and line[9] is 'S'. A missing file means the process has gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() &&
         line[paren + 2] != 'Z';
}

// The pids a script printed, one per line.
std::vector<pid_t> Pids(const std::string& text) {
  // Skips every line not starting with a digit, so other output the scripts print, such as
  // "early", is ignored.
  std::vector<pid_t> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      out.push_back(static_cast<pid_t>(std::stol(line)));
    }
  }
  return out;
}

ProcessSpec Shell(const std::string& script) {
  // Runs the script through /bin/sh with a copy of our environment and our working directory
  // (empty dir).
  return ProcessSpec{"/bin/sh", {"sh", "-c", script}, CurrentEnvironment(), ""};
}

// Counts the entries of /proc/self/fd, the iterator's own descriptor included; since both counts
// include it, comparing a count before and after still detects leaks.
int CountOpenFds() {
  int n = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The ".." cases trace the rule in CleanPath: "a/../.." pops "a", then finds nothing to pop in a
// relative path and keeps "..", giving ".."; in "/../x" the rooted path drops the ".." instead.
TEST(CleanPathTest, Table) {
  struct {
    std::string input, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"/srv/hooks/deploy.sh", "/srv/hooks/deploy.sh"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"./deploy.sh", "deploy.sh"},
      {"scripts/../deploy.sh", "deploy.sh"},
      {"a/", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.input), c.want) << c.input;
  }
}

// "plain" in bin has no execute bit, so the search passes over it to bin2; "onlyother" has only
// the other-execute bit, which is enough because FindExecutable tests any bit of 0111 and not who
// may run it.
TEST(LookPathTest, DirectPathsAndSearch) {
  ScratchDir dir;
  const std::string d = dir.path();
  dir.Write("bin/tool", "#!/bin/sh\n", 0755);
  dir.Write("bin/plain", "data", 0644);
  // Mode 0701 sets the execute bit for others only.
  dir.Write("bin/onlyother", "#!/bin/sh\n", 0701);
  std::filesystem::create_directories(d + "/bin/subdir");
  dir.Write("bin2/plain", "#!/bin/sh\n", 0700);
  ScopedEnv path("PATH", d + "/bin:" + d + "/bin2");

  struct {
    std::string input;
    std::string want;  // the path found
    std::string error;
  } cases[] = {
      {"tool", d + "/bin/tool", ""},
      // Not executable in the first directory: the second one wins.
      {"plain", d + "/bin2/plain", ""},
      {"onlyother", d + "/bin/onlyother", ""},
      {"subdir", "", "exec: \"subdir\": executable file not found in $PATH"},
      {"missing", "", "exec: \"missing\": executable file not found in $PATH"},
      {"", "", "exec: \"\": executable file not found in $PATH"},
      {d + "/bin/tool", d + "/bin/tool", ""},
      {d + "/bin/plain", "",
       "exec: \"" + d + "/bin/plain\": permission denied"},
      {d + "/bin/subdir", "", "exec: \"" + d + "/bin/subdir\": is a directory"},
      {d + "/nothere", "",
       "exec: \"" + d + "/nothere\": stat " + d +
           "/nothere: no such file or directory"},
      // Looked up only up to the byte, the name would find bin/tool.
      {d + std::string("/bin/tool\0.sh", 13), "",
       "exec: \"" + d + "/bin/tool\\x00.sh\": name holds a NUL byte"},
      {std::string("tool\0", 5), "",
       "exec: \"tool\\x00\": name holds a NUL byte"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = LookPath(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.input;
    } else {
      ASSERT_FALSE(got.ok()) << c.input;
      EXPECT_EQ(got.error().message(), c.error) << c.input;
    }
  }
}

// An empty PATH element means the current directory, while an empty PATH names none:
// "/nonexistent:" ends with an empty element, "::/nonexistent" begins with two, and "." names it
// outright.
TEST(LookPathTest, CurrentDirectoryOnlyWhenPathNamesIt) {
  ScratchDir dir;
  dir.Write("here.sh", "#!/bin/sh\n", 0755);
  ScopedCwd cwd(dir.path());
  struct {
    std::string path_var;
    bool found;
  } cases[] = {
      {"/nonexistent", false},  {"", false}, {"/nonexistent:", true},
      {"::/nonexistent", true}, {".", true},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path_var);
    base::Result<std::string> got = LookPath("here.sh");
    EXPECT_EQ(got.ok(), c.found) << "PATH=" << c.path_var;
    if (got.ok()) {
      // The candidate "./here.sh" goes through CleanPath, which drops the leading "." element,
      // hence the bare name.
      EXPECT_EQ(*got, "here.sh") << "PATH=" << c.path_var;
    }
    // A relative path is always taken from the current directory.
    EXPECT_TRUE(LookPath("./here.sh").ok()) << "PATH=" << c.path_var;
  }
}

// Names end at the first '=', so "A=x=y" and "A==z" share the name A and the later value wins;
// "NOVALUE" has no '=' and counts as a name of its own.
TEST(MergeEnvironmentTest, FirstPlaceLastValue) {
  struct {
    std::vector<std::string> base, extra, want;
  } cases[] = {
      {{"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {{"A=1", "B=2"}, {"C=3"}, {"A=1", "B=2", "C=3"}},
      {{"PATH=/bin", "HOME=/root"},
       {"X=1", "PATH=/opt"},
       {"PATH=/opt", "HOME=/root", "X=1"}},
      {{"A=1"}, {"A=2", "A=3"}, {"A=3"}},
      {{"A=1", "A=2", "B=1"}, {}, {"A=2", "B=1"}},
      {{"A=x=y"}, {"A==z"}, {"A==z"}},
      {{"NOVALUE", "N=1"}, {"NOVALUE"}, {"NOVALUE", "N=1"}},
      {{}, {"E=", "E=1"}, {"E=1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MergeEnvironment(c.base, c.extra), c.want)
        << ::testing::PrintToString(c.base) << " + "
        << ::testing::PrintToString(c.extra);
  }
}

// Every RunProcess test runs once with kPidfd and once with kPoll.
class RunProcessTest : public ::testing::TestWithParam<ExitWatch> {};

// Standard output and error share one pipe, so output keeps the order of the writes across both
// streams.
TEST_P(RunProcessTest, OutputAndExit) {
  struct {
    std::string script;
    std::string output;
    std::string error;
  } cases[] = {
      {"echo o1; echo e1 >&2; echo o2; printf e2 >&2", "o1\ne1\no2\ne2", ""},
      {"printf 'partial'; exit 1", "partial", "exit status 1"},
      {"echo bye; exit 255", "bye\n", "exit status 255"},
      {"echo x; kill -KILL $$", "x\n", "signal: killed"},
      {"kill -TERM $$", "", "signal: terminated"},
      // Standard input is the null device: cat ends at once.
      {"cat; echo done", "done\n", ""},
      // Output closed early, exit later: the exit status still counts.
      {"exec >&- 2>&-; sleep 0.2; exit 4", "", "exit status 4"},
      {"true", "", ""},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunToEnd(Shell(c.script), GetParam());
    EXPECT_EQ(r.output, c.output) << c.script;
    EXPECT_EQ(r.error.message(), c.error) << c.script;
  }
}

// The chdir cases fail in Spawn's own stat check before posix_spawn is called; the others come
// back from posix_spawn as errno values.
TEST_P(RunProcessTest, StartFailures) {
  ScratchDir dir;
  std::string plain = dir.Write("plain", "echo hi\n", 0644);
  std::string garbage = dir.Write("garbage", "\x01\x02\x03not a program", 0755);
  struct {
    ProcessSpec pspec;
    std::string error;
  } cases[] = {
      {{"/bin/true", {"true"}, {}, dir.path() + "/gone"},
       "chdir " + dir.path() + "/gone: no such file or directory"},
      {{"/bin/true", {"true"}, {}, plain},
       "chdir " + plain + ": not a directory"},
      {{plain, {"plain"}, {}, ""}, "start " + plain + ": permission denied"},
      {{garbage, {"garbage"}, {}, ""},
       "start " + garbage + ": exec format error"},
      {{dir.path() + "/none", {"none"}, {}, ""},
       "start " + dir.path() + "/none: no such file or directory"},
  };
  for (auto& c : cases) {
    ProcessResult r = RunToEnd(c.pspec, GetParam());
    EXPECT_EQ(r.output, "") << c.error;
    EXPECT_EQ(r.error.message(), c.error);
  }
}

// CheckNulBytes runs inside Spawn before any process starts, so no case may create the marker
// file.
TEST_P(RunProcessTest, NulBytesAreRefusedBeforeStart) {
  // The system would take each value only up to the byte; the command must
  // not run at all (it would leave the marker).
  ScratchDir dir;
  const std::string marker = dir.path() + "/ran";
  const std::string script = "touch " + marker;
  // Joins `a` and `b` with one NUL byte between them; the string keeps its full length.
  auto with_nul = [](std::string a, std::string b) {
    return a + std::string(1, '\0') + b;
  };
  struct {
    std::string name;
    ProcessSpec pspec;
    std::string error;
  } cases[] = {
      {"argument",
       {"/bin/sh",
        {"sh", "-c", script, with_nul("evil.sh", ".tar.gz")},
        {},
        ""},
       "start /bin/sh: argument 3 holds a NUL byte"},
      {"argument zero",
       {"/bin/sh", {with_nul("sh", "x"), "-c", script}, {}, ""},
       "start /bin/sh: argument 0 holds a NUL byte"},
      {"the script itself",
       {"/bin/sh", {"sh", "-c", with_nul(script, "; echo")}, {}, ""},
       "start /bin/sh: argument 2 holds a NUL byte"},
      {"variable value",
       {"/bin/sh", {"sh", "-c", script}, {"A=1", with_nul("V=a", "b")}, ""},
       "start /bin/sh: environment variable V holds a NUL byte"},
      {"variable name",
       {"/bin/sh", {"sh", "-c", script}, {with_nul("V", "W=b")}, ""},
       "start /bin/sh: an environment variable name holds a NUL byte"},
      {"working directory",
       {"/bin/sh", {"sh", "-c", script}, {}, with_nul(dir.path(), "/gone")},
       "start /bin/sh: working directory holds a NUL byte"},
      {"command path",
       {with_nul("/bin/sh", "x"), {"sh", "-c", script}, {}, ""},
       "start " + with_nul("/bin/sh", "x") + ": command path holds a NUL byte"},
  };
  for (auto& c : cases) {
    ProcessResult r = RunToEnd(c.pspec, GetParam());
    EXPECT_EQ(r.output, "") << c.name;
    EXPECT_EQ(r.error.message(), c.error) << c.name;
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
    std::filesystem::remove(marker);
  }
}

// With "sh -c", $0 and $1 come from the arguments after the script ("zero", "two words"), while
// /proc/$$/cmdline shows the whole argv, argument zero "name-as-configured" included; tr turns
// each NUL ending an argument into a space, which is why a space comes before the newline. $PWD
// keeps the path as given, and pwd -P prints it with symlinks resolved.
TEST_P(RunProcessTest, ArgumentsEnvironmentAndDirectory) {
  ScratchDir dir;
  ProcessSpec pspec{"/bin/sh",
                   {"name-as-configured", "-c",
                    "printf '%s|%s|%s|%s|' \"$0\" \"$1\" \"$FOO\" \"$PWD\"; "
                    "tr '\\0' ' ' </proc/$$/cmdline; echo; pwd -P",
                    "zero", "two words"},
                   {"FOO=bar baz", "PATH=/usr/bin:/bin"},
                   dir.path()};
  ProcessResult r = RunToEnd(pspec, GetParam());
  ASSERT_TRUE(r.error.ok()) << r.error.message() << r.output;
  std::string real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(r.output, "zero|two words|bar baz|" + dir.path() + "|" +
                          "name-as-configured -c " + pspec.argv[2] +
                          " zero two words \n" + real + "\n");
}

// Spawn makes "scripts/run.sh" absolute from our current directory before the child enters
// "scripts"; left relative it would be looked up as scripts/scripts/run.sh.
TEST_P(RunProcessTest, RelativePathWithRelativeDirectory) {
  // The path is ours to resolve, even though the child changes directory
  // before it starts.
  ScratchDir dir;
  dir.Write("scripts/run.sh", "#!/bin/sh\necho ran in $(basename \"$PWD\")\n",
            0755);
  ScopedCwd cwd(dir.path());
  ProcessResult r =
      RunToEnd({"scripts/run.sh", {"run.sh"}, CurrentEnvironment(), "scripts"},
               GetParam());
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "ran in scripts\n");
}

// The background subshell inherits the pipe's write end, so the output ends only when it exits
// about 0.5 s later; 450 ms leaves room for timer slack.
TEST_P(RunProcessTest, DescendantHoldingOutputKeepsTheRunWaiting) {
  auto start = steady_clock::now();
  ProcessResult r =
      RunToEnd(Shell("(sleep 0.5; echo late) & echo early"), GetParam());
  auto elapsed = steady_clock::now() - start;
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "early\nlate\n");
  EXPECT_GE(elapsed, milliseconds(450));
}

// Blocks SIGTERM and SIGUSR1 in this thread and ignores SIGUSR2 for the whole process; both are
// undone right after the run.
TEST_P(RunProcessTest, ChildSeesCleanDescriptorsAndSignals) {
  // The runner's callers block and ignore signals; none of that may reach
  // the command.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore {
  }, old_usr2{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &old_usr2);

  // The shell reads its own status first, with builtins only: a fork in
  // between would show the mask the shell holds while it forks.
  ProcessResult r =
      RunToEnd(Shell("while IFS= read -r line; do case $line in "
                     "SigBlk*|SigIgn*) echo \"$line\";; esac; "
                     "done < /proc/$$/status; "
                     "out=$(readlink /proc/$$/fd/1); n=0; "
                     "for f in /proc/$$/fd/*; do "
                     "  [ \"$(readlink $f)\" = \"$out\" ] && n=$((n+1)); "
                     "done; "
                     "echo \"stdin=$(readlink /proc/$$/fd/0) pipe-fds=$n\""),
               GetParam());

  sigaction(SIGUSR2, &old_usr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  // Standard output and error are the write end; the read end stays home.
  // Of the ignored set only the standard signals count: the C library
  // keeps its two internal real-time signals ignored in spawned children.
  ASSERT_TRUE(r.output.starts_with("SigBlk:\t0000000000000000\nSigIgn:\t"))
      << r.output;
  EXPECT_TRUE(r.output.ends_with("\nstdin=/dev/null pipe-fds=2\n")) << r.output;
  // Skips the 8 characters of "SigIgn:\t" to reach the hexadecimal mask.
  size_t ign = r.output.find("SigIgn:\t") + 8;
  // Bit n-1 stands for signal n, so the mask 0x7fffffff covers the standard signals 1 to 31 and
  // leaves out the real-time ones.
  EXPECT_EQ(std::strtoull(r.output.c_str() + ign, nullptr, 16) & 0x7fffffffULL,
            0u)
      << r.output;
}

// Neither descriptor is close-on-exec; posix_spawn's closefrom from 3 must still keep both from
// the child.
TEST_P(RunProcessTest, OnlyStandardDescriptorsReachTheChild) {
  // Descriptors opened without close-on-exec, low and high, as a socket
  // accepted by a library may be.
  int low = open("/dev/null", O_RDONLY);
  int high = fcntl(low, F_DUPFD, 200);
  ASSERT_GE(low, 3);
  ASSERT_GE(high, 200);
  // The pattern's own directory descriptor is closed again by the time the
  // test of each name runs, so only inherited descriptors are printed.
  ProcessResult r = RunToEnd(
      Shell("for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo ${f##*/}; "
            "done; true"),
      GetParam());
  close(high);
  close(low);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  // The `[ -e ]` test drops the directory descriptor the glob used, which is closed by then.
  EXPECT_EQ(r.output, "0\n1\n2\n");
}

// 3000000 bytes of 'a', one newline from echo and "tail\n" make 3000006 bytes, far past the 64 KiB
// chunk that ReadToEnd reserves at first.
TEST_P(RunProcessTest, LargeOutputIsKeptWhole) {
  ProcessResult r = RunToEnd(
      Shell("head -c 3000000 /dev/zero | tr '\\0' a; echo; echo tail >&2"),
      GetParam());
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  ASSERT_EQ(r.output.size(), 3000000u + 1 + 5);
  EXPECT_EQ(r.output.find_first_not_of('a'), 3000000u);
  EXPECT_TRUE(r.output.ends_with("\ntail\n"));
}

// Sixty runs of 0.5 s would take 30 s one after another; the 8 s bound holds only if they overlap
// on the single thread.
TEST_P(RunProcessTest, ConcurrentRunsLeaveNoChildrenOrDescriptors) {
  // Many sleepers at once on one thread: they overlap rather than queue,
  // and afterwards every child is reaped and every descriptor closed.
  const int fds_before = CountOpenFds();
  constexpr int kRuns = 60;
  int done = 0, failed = 0;
  auto start = steady_clock::now();
  {
    // The io_context lives in an inner block, so it and its descriptors are destroyed before the
    // count is taken again.
    asio::io_context io;
    for (int i = 0; i < kRuns; ++i) {
      asio::co_spawn(
          io,
          RunProcess(Shell("sleep 0.5; echo " + std::to_string(i)),
                     Watching(GetParam())),
          [&, i](std::exception_ptr, ProcessResult r) {
            ++done;
            if (!r.error.ok() || r.output != std::to_string(i) + "\n") {
              ++failed;
            }
          });
    }
    io.run_for(std::chrono::seconds(20));
  }
  auto elapsed = steady_clock::now() - start;
  EXPECT_EQ(done, kRuns);
  EXPECT_EQ(failed, 0);
  EXPECT_LT(elapsed, std::chrono::seconds(8));
  EXPECT_EQ(CountOpenFds(), fds_before);
  // waitpid(-1, WNOHANG) failing with ECHILD shows that this process has no children left, reaped
  // or not.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_P(RunProcessTest, CommandLeadsAProcessGroupOfItsOwn) {
  // Field 5 of /proc/<pid>/stat is the process group ID (after pid, name, state and parent); `set
  // --` puts it in $1.
  ProcessResult r = RunToEnd(
      Shell("set -- $(cut -d' ' -f5 /proc/$$/stat); echo $$ $1"), GetParam());
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  std::istringstream in(r.output);
  pid_t pid = 0, pgid = -1;
  in >> pid >> pgid;
  EXPECT_EQ(pid, pgid) << r.output;
  // The group is not ours, so a signal to the command's group cannot reach the test.
  EXPECT_NE(pgid, getpgrp());
}

// The time limit, for a command that ends on TERM, one that ignores it,
// and one whose descendant leaves the group still holding the output.
TEST_P(RunProcessTest, TimeLimitEndsTheWholeGroup) {
  // Limit 400 ms and grace 300 ms: TERM at 400 ms, KILL at about 700 ms, and the output given up
  // at about 1000 ms when a process outside the group still holds the pipe.
  struct Case {
    std::string name, script;
    bool escapes;  // the last pid printed leaves the group
  };
  // In "ignores TERM" the ignored disposition set by trap also passes to the background sleep, so
  // only KILL ends them; in "escapes" setsid moves the inner shell, which then becomes sleep under
  // the same pid, into a group of its own that neither signal reaches.
  const Case cases[] = {
      {"grandchild", "sleep 30 & echo $!; echo $$; sleep 30", false},
      {"ignores TERM", "trap '' TERM; sleep 30 & echo $!; echo $$; wait",
       false},
      {"escapes",
       "echo $$; setsid sh -c 'sleep 0.1; echo $$; exec sleep 30' & "
       "sleep 30",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = steady_clock::now();
    ProcessResult r =
        RunToEnd(Shell(c.script),
                 Limited(GetParam(), milliseconds(400), milliseconds(300)));
    auto elapsed = steady_clock::now() - start;
    EXPECT_EQ(r.error.kind(), base::ErrorKind::kTimeout);
    EXPECT_EQ(r.error.message(), "killed after time-out");
    EXPECT_GE(elapsed, milliseconds(400));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    std::vector<pid_t> pids = Pids(r.output);
    ASSERT_GE(pids.size(), 2u) << r.output;
    if (c.escapes) {
      // Not ours to end: it left the group on purpose.
      EXPECT_TRUE(Alive(pids.back()));
      // Kills the escaped sleeper so it does not outlive the test.
      kill(pids.back(), SIGKILL);
      pids.pop_back();
    }
    // Reparented descendants are reaped by init, maybe a moment later.
    for (pid_t pid : pids) {
      for (int i = 0; i < 100 && Alive(pid); ++i) {
        std::this_thread::sleep_for(milliseconds(20));
      }
      EXPECT_FALSE(Alive(pid)) << pid;
    }
  }
}

// The 5000 ms limit is never reached, so the error is the exit status and not a time-out.
TEST_P(RunProcessTest, CommandEndingBeforeTheLimitIsNotTouched) {
  ProcessResult r =
      RunToEnd(Shell("echo done; exit 3"),
               Limited(GetParam(), milliseconds(5000), milliseconds(300)));
  EXPECT_EQ(r.error.message(), "exit status 3");
  EXPECT_EQ(r.output, "done\n");
}

// 3000000 bytes of 'a' plus "end\n" make 3000004 bytes; 1000 are kept and 2999004 dropped.
// on_output sees only kept bytes, so `seen` must equal the output.
TEST_P(RunProcessTest, OutputPastTheLimitIsReadAndDropped) {
  std::string seen;
  RunControl control = Watching(GetParam());
  control.max_output = 1000;
  control.on_output = [&seen](std::string_view piece) -> asio::awaitable<void> {
    seen.append(piece);
    co_return;
  };
  // 3 MB would fill the pipe many times over: the command must not block.
  ProcessResult r = RunToEnd(
      Shell("head -c 3000000 /dev/zero | tr '\\0' a; echo end"), control);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, std::string(1000, 'a'));
  EXPECT_EQ(r.dropped, 3000000u + 4 - 1000);
  EXPECT_EQ(seen, r.output);
}

// Gives the two instantiations the readable suffixes "Pidfd" and "Poll".
INSTANTIATE_TEST_SUITE_P(Watches, RunProcessTest,
                         ::testing::Values(ExitWatch::kPidfd, ExitWatch::kPoll),
                         [](const auto& info) {
                           return info.param == ExitWatch::kPidfd ? "Pidfd"
                                                                  : "Poll";
                         });

}  // namespace
}  // namespace kestrum::exec
