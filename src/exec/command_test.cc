// Tests of handleHook: lookup, arguments, environment, temporary files,
// the run and its log lines.
#include "exec/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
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
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_capture.h"

namespace kestrum::exec {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr char kRid[] = "rid-1";

// A scratch directory removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ =
        (fs::temp_directory_path() / "kestrum-cmd-XXXXXX").string();
    path_ = mkdtemp(templ.data()) ? templ : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content,
                    mode_t mode = 0644) const {
    std::string full = path_ + "/" + name;
    fs::create_directories(fs::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << content;
    chmod(full.c_str(), mode);
    return full;
  }
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

 private:
  std::string path_;
};

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Changes the current directory for one scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

using base::LogCapture;

hook::Argument Str(std::string value, std::string env_name = "") {
  hook::Argument a;
  a.Source = "string";
  a.Name = std::move(value);
  a.EnvName = std::move(env_name);
  return a;
}

hook::Argument Missing() {
  hook::Argument a;
  a.Source = "payload";
  a.Name = "not.there";
  return a;
}

// A hook running `script` with /bin/sh -c.
hook::Hook ShellHook(const std::string& script) {
  hook::Hook h;
  h.ID = "test-hook";
  h.ExecuteCommand = "/bin/sh";
  h.PassArgumentsToCommand = {Str("-c"), Str(script)};
  return h;
}

// Runs handleHook on an io_context of its own, bounded in time.
CommandResult RunHook(hook::Hook h) {
  auto request = std::make_shared<request::Request>();
  request->ID = kRid;
  asio::io_context io;
  std::optional<CommandResult> result;
  asio::co_spawn(
      io, handleHook(std::make_shared<const hook::Hook>(std::move(h)), request),
      [&](std::exception_ptr, CommandResult r) { result = std::move(r); });
  io.run_for(std::chrono::seconds(10));
  if (!result) ADD_FAILURE() << "handleHook did not finish in time";
  return result.value_or(CommandResult{"", base::Error::New("timed out")});
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int CountOpenFds() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// True when `name` is `prefix`, nine decimal digits and `suffix`.
bool HasRandomName(const std::string& name, const std::string& prefix,
                   const std::string& suffix) {
  if (name.size() != prefix.size() + 9 + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (size_t i = prefix.size(); i < prefix.size() + 9; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// Every test keeps the process log in log_; a test may nest a capture of
// its own.
class HandleHookTest : public ::testing::Test {
 protected:
  LogCapture log_;
};

TEST(CommandLookupPathTest, Table) {
  struct {
    std::string command, dir, want;
  } cases[] = {
      {"deploy.sh", "", "deploy.sh"},
      {"deploy.sh", "/srv/hooks", "/srv/hooks/deploy.sh"},
      {"deploy.sh", "/srv/hooks/", "/srv/hooks/deploy.sh"},
      {"./bin/../deploy.sh", "/srv//hooks", "/srv/hooks/deploy.sh"},
      {"/usr/bin/env", "/srv/hooks", "/usr/bin/env"},
      {"deploy.sh", "scripts", "scripts/deploy.sh"},
      {"deploy.sh", ".", "deploy.sh"},
      {"../deploy.sh", "a", "deploy.sh"},
      {"", "/srv", "/srv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandLookupPath(c.command, c.dir), c.want)
        << c.command << " in " << c.dir;
  }
}

TEST_F(HandleHookTest, SuccessfulRunAndItsLog) {
  hook::Hook h =
      ShellHook("echo out; echo err >&2; echo out2; printf %s \"$MY_VAR\"");
  h.PassEnvironmentToCommand = {Str("some value", "MY_VAR")};
  CommandResult r = RunHook(h);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "out\nerr\nout2\nsome value");
  EXPECT_EQ(log_.Messages(),
            "[rid-1] executing /bin/sh (/bin/sh) with arguments [\"/bin/sh\" "
            "\"-c\" \"echo out; echo err >&2; echo out2; printf %s "
            "\\\"$MY_VAR\\\"\"] and environment [MY_VAR=some value] using  as "
            "cwd\n"
            "[rid-1] command output: out\nerr\nout2\nsome value\n"
            "[rid-1] finished handling test-hook\n");
}

TEST_F(HandleHookTest, FailedRunsKeepTheirOutput) {
  struct {
    std::string script, output, error;
  } cases[] = {
      {"echo failing; exit 1", "failing\n", "exit status 1"},
      {"printf half; kill -KILL $$", "half", "signal: killed"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    CommandResult r = RunHook(ShellHook(c.script));
    EXPECT_EQ(r.output, c.output) << c.script;
    EXPECT_EQ(r.error.message(), c.error) << c.script;
    std::string messages = log.Messages();
    EXPECT_TRUE(
        Contains(messages, "[rid-1] command output: " + c.output +
                               "\n[rid-1] error occurred: " + c.error +
                               "\n[rid-1] finished handling test-hook\n"))
        << messages;
  }
}

TEST_F(HandleHookTest, StartFailure) {
  hook::Hook h = ShellHook("echo never");
  h.CommandWorkingDirectory = "/nonexistent-kestrum-dir";
  // An absolute command keeps its path even with a working directory.
  CommandResult r = RunHook(h);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error.message(),
            "chdir /nonexistent-kestrum-dir: no such file or directory");
  std::string messages = log_.Messages();
  EXPECT_TRUE(
      Contains(messages,
               "[rid-1] command output: \n[rid-1] error occurred: chdir "
               "/nonexistent-kestrum-dir: no such file or directory\n"))
      << messages;
}

TEST_F(HandleHookTest, LookupFailures) {
  ScratchDir tmp;
  ScopedEnv path("PATH", "/usr/bin:/bin");
  struct {
    std::string command, dir, error, hint;
  } cases[] = {
      {"deploy.sh --force", "",
       "exec: \"deploy.sh --force\": executable file not found in $PATH",
       "deploy.sh"},
      {"  spaced  out ", "",
       "exec: \"  spaced  out \": executable file not found in $PATH",
       "spaced"},
      {"   ", "", "exec: \"   \": executable file not found in $PATH", ""},
      {"no-such-command-kestrum", "",
       "exec: \"no-such-command-kestrum\": executable file not found in $PATH",
       ""},
      {"/nonexistent/x", "",
       "exec: \"/nonexistent/x\": stat /nonexistent/x: no such file or "
       "directory",
       ""},
      {"deploy.sh", "/nonexistent",
       "exec: \"/nonexistent/deploy.sh\": stat /nonexistent/deploy.sh: no such "
       "file or directory",
       ""},
      {"", "", "exec: \"\": executable file not found in $PATH", ""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    hook::Hook h;
    h.ID = "lookup";
    h.ExecuteCommand = c.command;
    h.CommandWorkingDirectory = c.dir;
    h.PassFileToCommand = {Str("data", "NEVER_WRITTEN")};
    CommandResult r = RunHook(h);
    EXPECT_EQ(r.output, "") << c.command;
    EXPECT_EQ(r.error.message(), c.error) << c.command;
    std::string want = "[rid-1] error in " + c.error + "\n";
    if (!c.hint.empty()) {
      want += "[rid-1] use 'pass-arguments-to-command' to specify args for '" +
              c.hint + "'\n";
    }
    // Nothing else: no extraction, no files, no run.
    EXPECT_EQ(log.Messages(), want) << c.command;
    EXPECT_TRUE(tmp.List().empty()) << c.command;
  }
}

TEST_F(HandleHookTest, RelativeCommandRunsFromTheWorkingDirectory) {
  ScratchDir dir;
  // A binary rather than a script, whose argument zero the kernel would
  // replace by its path.
  fs::create_symlink("/bin/sh", dir.path() + "/deploy");
  dir.Write("scripts/run.sh", "#!/bin/sh\necho \"in $(basename $(pwd))\"\n",
            0755);
  ScopedEnv path("PATH", "/usr/bin:/bin");
  {
    LogCapture log;
    hook::Hook h;
    h.ID = "deploy";
    h.ExecuteCommand = "deploy";
    h.CommandWorkingDirectory = dir.path();
    h.PassArgumentsToCommand = {
        Str("-c"), Str("tr '\\0' ' ' </proc/$$/cmdline; echo; pwd")};
    CommandResult r = RunHook(h);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    // Argument zero stays as configured.
    EXPECT_EQ(r.output, "deploy -c " + h.PassArgumentsToCommand[1].Name +
                            " \n" + dir.path() + "\n");
    EXPECT_TRUE(Contains(log.Messages(),
                         "[rid-1] executing deploy (" + dir.path() +
                             "/deploy) with arguments [\"deploy\" \"-c\" "))
        << log.Messages();
    EXPECT_TRUE(Contains(log.Messages(), "\"] and environment [] using " +
                                             dir.path() + " as cwd\n"))
        << log.Messages();
  }
  ScopedCwd cwd(dir.path());
  {
    // Without a working directory only PATH is searched, never ".".
    hook::Hook h;
    h.ExecuteCommand = "deploy";
    CommandResult r = RunHook(h);
    EXPECT_EQ(r.error.message(),
              "exec: \"deploy\": executable file not found in $PATH");
  }
  {
    // A relative working directory: looked up and run as scripts/run.sh.
    hook::Hook h;
    h.ExecuteCommand = "run.sh";
    h.CommandWorkingDirectory = "scripts";
    CommandResult r = RunHook(h);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.output, "in scripts\n");
  }
}

TEST_F(HandleHookTest, EnvironmentMerge) {
  ScopedEnv inherited("KESTRUM_TEST_INHERITED", "from-server");
  ScopedEnv overridden("KESTRUM_TEST_OVERRIDDEN", "server");
  ScopedEnv path("PATH", "/usr/bin:/bin");
  hook::Hook h;
  h.ID = "env";
  // Found on the server's PATH although the child gets another one.
  h.ExecuteCommand = "sh";
  h.PassArgumentsToCommand = {
      Str("-c"),
      Str("echo \"$PATH|$KESTRUM_TEST_INHERITED|$KESTRUM_TEST_OVERRIDDEN\"; "
          "/usr/bin/env | /usr/bin/grep -c '^KESTRUM_TEST_OVERRIDDEN='")};
  h.PassEnvironmentToCommand = {Str("/opt/hook-bin", "PATH"),
                                Str("first", "KESTRUM_TEST_OVERRIDDEN"),
                                Str("hook", "KESTRUM_TEST_OVERRIDDEN")};
  CommandResult r = RunHook(h);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "/opt/hook-bin|from-server|hook\n1\n");
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin");
}

TEST_F(HandleHookTest, ExtractionErrorsAreLoggedAndTheCommandRuns) {
  hook::Hook h = ShellHook(
      "printf '[%s][%s][%s]' \"$1\" \"$2\" \"$(env | grep -c ^HOOK_)\"");
  h.PassArgumentsToCommand.push_back(Str("name"));   // $0
  h.PassArgumentsToCommand.push_back(Missing());     // $1
  h.PassArgumentsToCommand.push_back(Str("after"));  // $2
  h.PassEnvironmentToCommand = {Missing()};
  h.PassFileToCommand = {Missing()};
  CommandResult r = RunHook(h);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "[][after][0]");
  std::string messages = log_.Messages();
  for (const char* what : {"[rid-1] error extracting command arguments: ",
                           "[rid-1] error extracting command arguments for "
                           "environment: ",
                           "[rid-1] error extracting command arguments for "
                           "file: "}) {
    EXPECT_TRUE(Contains(messages, std::string(what) + "couldn't retrieve"))
        << what << "\n"
        << messages;
  }
}

TEST_F(HandleHookTest, TemporaryFiles) {
  // Each file is handed over by path, readable only by its owner, and gone
  // once the command has ended, whatever its exit status. The second
  // variable's name is its pattern, which the shell does not keep as a
  // variable: it is read from the process's initial environment.
  const std::string script =
      "for v in PAYLOAD_FILE 'data-\\*\\.json'; do "
      "f=$(tr '\\0' '\\n' </proc/$$/environ | sed -n \"s/^$v=//p\"); "
      "echo \"$(basename $f) $(stat -c %a $f) $(cat $f)\"; done; exit $1";
  for (const char* status : {"0", "3"}) {
    ScratchDir tmp;
    LogCapture log;
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    hook::Hook h = ShellHook(script);
    h.PassArgumentsToCommand.push_back(Str("sh"));
    h.PassArgumentsToCommand.push_back(Str(status));
    h.PassFileToCommand = {Str("payload one", "PAYLOAD_FILE"),
                           Str("{\"a\":1}", "data-*.json")};
    CommandResult r = RunHook(h);
    EXPECT_EQ(r.error.ok(), std::string(status) == "0") << r.error.message();

    std::istringstream lines(r.output);
    std::string payload_name, data_name, mode, content;
    lines >> payload_name >> mode;
    std::getline(lines, content);
    EXPECT_TRUE(HasRandomName(payload_name, "PAYLOAD_FILE", "")) << r.output;
    EXPECT_EQ(mode, "600");
    EXPECT_EQ(content, " payload one");
    lines >> data_name >> mode;
    std::getline(lines, content);
    EXPECT_TRUE(HasRandomName(data_name, "data-", ".json")) << r.output;
    EXPECT_EQ(mode, "600");
    EXPECT_EQ(content, " {\"a\":1}");

    EXPECT_TRUE(tmp.List().empty());
    const std::string payload_path = tmp.path() + "/" + payload_name;
    const std::string data_path = tmp.path() + "/" + data_name;
    std::string messages = log.Messages();
    for (const std::string& want :
         {"[rid-1] writing env PAYLOAD_FILE file " + payload_path + "\n",
          "[rid-1] writing env data-*.json file " + data_path + "\n",
          "and environment [PAYLOAD_FILE=" + payload_path +
              " data-*.json=" + data_path + "] using",
          "[rid-1] removing file " + payload_path + "\n[rid-1] removing file " +
              data_path + "\n[rid-1] finished handling test-hook\n"}) {
      EXPECT_TRUE(Contains(messages, want)) << want << "\n" << messages;
    }
  }
}

TEST_F(HandleHookTest, RelativeWorkingDirectoryGivesAbsoluteFilePaths) {
  ScratchDir dir;
  fs::create_directories(dir.path() + "/work");
  ScopedCwd cwd(dir.path());
  hook::Hook h = ShellHook("echo \"$F\"; cat \"$F\"");
  h.CommandWorkingDirectory = "work";
  h.PassFileToCommand = {Str("content", "F")};
  CommandResult r = RunHook(h);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  std::string path = r.output.substr(0, r.output.find('\n'));
  EXPECT_TRUE(path.starts_with(dir.path() + "/work/F")) << r.output;
  EXPECT_TRUE(r.output.ends_with("\ncontent")) << r.output;
  EXPECT_TRUE(fs::is_empty(dir.path() + "/work"));
}

TEST_F(HandleHookTest, FileCreationFailureLeavesTheFileOut) {
  // No file can be made in /proc, not even by root.
  hook::Hook h = ShellHook("echo \"F=${F-unset} G=$(cat $G)\"");
  h.CommandWorkingDirectory = "/proc";
  h.PassFileToCommand = {Str("x", "F"), Str("bad", "sub/G")};
  CommandResult r = RunHook(h);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "F=unset G=\n");
  std::string messages = log_.Messages();
  EXPECT_TRUE(
      Contains(messages, "[rid-1] error creating temp file [open /proc/F"))
      << messages;
  EXPECT_TRUE(Contains(messages, ": no such file or directory]\n")) << messages;
  EXPECT_TRUE(Contains(messages,
                       "[rid-1] error creating temp file [createtemp sub/G: "
                       "pattern contains path separator]\n"))
      << messages;
  EXPECT_FALSE(Contains(messages, "writing env")) << messages;
}

TEST_F(HandleHookTest, FileWriteFailureRemovesTheFileAtOnce) {
  ScratchDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  hook::Hook h =
      ShellHook("echo \"F=${F-unset} G=$(cat $G) files=$(ls $TMPDIR)\"");
  h.PassFileToCommand = {Str(std::string(256 * 1024, 'x'), "F"),
                         Str("small", "G")};
  // Files may not grow past 64 KiB while the files are written: the first
  // write fails with EFBIG instead of raising SIGXFSZ.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit old_limit;
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 64 * 1024;
  setrlimit(RLIMIT_FSIZE, &limit);
  CommandResult r = RunHook(h);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_TRUE(r.error.ok()) << r.error.message();
  // Only G was handed over; F was deleted before the command started.
  EXPECT_TRUE(r.output.starts_with("F=unset G=small files=G")) << r.output;
  EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
  std::string messages = log_.Messages();
  size_t at = messages.find("[rid-1] error writing file " + tmp.path() + "/F");
  ASSERT_NE(at, std::string::npos) << messages;
  EXPECT_TRUE(Contains(messages.substr(at), ": file too large]\n")) << messages;
  EXPECT_TRUE(tmp.List().empty());
}

TEST_F(HandleHookTest, NulBytesFailTheStartBeforeAnyFileIsWritten) {
  // Each hook would leave a marker if its command ran, and hands over a
  // file that must not even be written.
  ScratchDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  const std::string marker = tmp.path() + "/ran";
  struct {
    std::string name;
    void (*change)(hook::Hook&, const std::string&);
    std::string error;
  } cases[] = {
      {"argument",
       [](hook::Hook& h, const std::string&) {
         h.PassArgumentsToCommand.push_back(Str("sh"));
         h.PassArgumentsToCommand.push_back(
             Str(std::string("evil.sh\0.tar.gz", 15)));
       },
       "start /bin/sh: argument 4 holds a NUL byte"},
      {"variable",
       [](hook::Hook& h, const std::string&) {
         h.PassEnvironmentToCommand = {Str(std::string("a\0b", 3), "V")};
       },
       "start /bin/sh: environment variable V holds a NUL byte"},
      {"file variable name",
       [](hook::Hook& h, const std::string&) {
         h.PassFileToCommand.push_back(Str("data", std::string("G\0H", 3)));
       },
       "start /bin/sh: an environment variable name holds a NUL byte"},
      {"working directory",
       [](hook::Hook& h, const std::string& dir) {
         h.CommandWorkingDirectory = dir + std::string("\0sub", 4);
       },
       "start /bin/sh: working directory holds a NUL byte"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    hook::Hook h = ShellHook("touch " + marker);
    h.PassFileToCommand = {Str("file content", "F")};
    c.change(h, tmp.path());
    CommandResult r = RunHook(h);
    EXPECT_EQ(r.output, "") << c.name;
    EXPECT_EQ(r.error.message(), c.error) << c.name;
    EXPECT_TRUE(tmp.List().empty()) << c.name;
    std::string messages = log.Messages();
    EXPECT_TRUE(Contains(messages, "[rid-1] command output: \n[rid-1] error "
                                   "occurred: " + c.error +
                                       "\n[rid-1] finished handling "
                                       "test-hook\n"))
        << c.name << "\n"
        << messages;
    EXPECT_FALSE(Contains(messages, "writing env")) << c.name;
  }

  // File contents are written as they are, NUL bytes and all.
  hook::Hook h = ShellHook("tr '\\0' @ < \"$F\"");
  h.PassFileToCommand = {Str(std::string("a\0b\0", 4), "F")};
  CommandResult r = RunHook(h);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "a@b@");
}

TEST_F(HandleHookTest, ManyRunsLeaveNoChildrenFilesOrDescriptors) {
  ScratchDir tmp;
  const int fds_before = CountOpenFds();
  {
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    constexpr int kRuns = 40;
    asio::io_context io;
    int ok = 0;
    std::set<std::string> paths;
    for (int i = 0; i < kRuns; ++i) {
      hook::Hook h = ShellHook("cat \"$F\"; echo \" $F\"; sleep 0.2");
      h.PassArgumentsToCommand.push_back(Str("sh"));
      h.PassFileToCommand = {Str("run" + std::to_string(i), "F")};
      auto request = std::make_shared<request::Request>();
      request->ID = "r" + std::to_string(i);
      asio::co_spawn(io,
                     handleHook(std::make_shared<const hook::Hook>(h), request),
                     [&, i](std::exception_ptr, CommandResult r) {
                       std::string want = "run" + std::to_string(i) + " ";
                       if (r.error.ok() && r.output.starts_with(want)) ++ok;
                       paths.insert(r.output.substr(want.size()));
                     });
    }
    io.run_for(std::chrono::seconds(20));
    EXPECT_EQ(ok, kRuns);
    // Every run had a file of its own.
    EXPECT_EQ(paths.size(), static_cast<size_t>(kRuns));
  }
  EXPECT_TRUE(tmp.List().empty());
  EXPECT_EQ(CountOpenFds(), fds_before);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kestrum::exec
