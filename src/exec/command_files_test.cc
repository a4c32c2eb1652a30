// Hook runs and their temporary files: paths, failures, NUL bytes, and many runs leaving nothing behind.
#include "exec/command_test_fixture.h"

namespace kestrum::exec {
namespace {

TEST_F(HandleHookTest, TemporaryFiles) {
  // Each file is handed over by path, readable only by its owner, and gone
  // once the command has ended, whatever its exit status. The second
  // variable's name is its pattern, which the shell does not keep as a
  // variable: it is read from the process's initial environment.
  const std::string script =
      "for v in PAYLOAD_FILE 'data-\\*\\.json'; do "
      "f=$(tr '\\0' '\\n' </proc/$$/environ | sed -n \"s/^$v=//p\"); "
      "echo \"$(basename $f) $(stat -c %a $f) $(cat $f)\"; done; exit $1";
  // The test runs once with exit status 0 and once with 3. The files must be removed in both runs,
  // and an error must be reported only for the non-zero status.
  for (const char* status : {"0", "3"}) {
    ScratchDir tmp;
    LogCapture log;
    // With TMPDIR pointing at a fresh scratch directory, the log lines checked below expect both
    // files under tmp.path().
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    hook::Hook h = ShellHook(script);
    h.PassArgumentsToCommand.push_back(Str("sh"));
    // This second argument is the status the script exits with through $1.
    h.PassArgumentsToCommand.push_back(Str(status));
    h.PassFileToCommand = {Str("payload one", "PAYLOAD_FILE"),
                           Str("{\"a\":1}", "data-*.json")};
    CommandResult r = RunHook(h);
    EXPECT_EQ(r.error.ok(), std::string(status) == "0") << r.error.message();

    std::istringstream lines(r.output);
    std::string payload_name, data_name, mode, content;
    // Each output line reads "<name> <mode> <content>". getline keeps the space after the mode,
    // hence the leading space in " payload one".
    lines >> payload_name >> mode;
    std::getline(lines, content);
    // The variable name serves as the file pattern. For "data-*.json" the random part takes the
    // star's place, giving prefix "data-" and suffix ".json"; "PAYLOAD_FILE" has no star and is
    // used as the prefix.
    EXPECT_TRUE(HasRandomName(payload_name, "PAYLOAD_FILE", "")) << r.output;
    // Mode 600 means the file is readable and writable by its owner only.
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
    // The removing lines come in the order the files were written, and both precede "finished
    // handling". This is because RunFiles is destroyed before that closing line is logged.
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
  // The command runs inside "work", so a relative path to its file would not resolve from there.
  // The check below requires an absolute path that starts with dir.path().
  h.CommandWorkingDirectory = "work";
  h.PassFileToCommand = {Str("content", "F")};
  CommandResult r = RunHook(h);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  std::string path = r.output.substr(0, r.output.find('\n'));
  EXPECT_TRUE(path.starts_with(dir.path() + "/work/F")) << r.output;
  EXPECT_TRUE(r.output.ends_with("\ncontent")) << r.output;
  // The working directory is empty again, so the file was removed after the run.
  EXPECT_TRUE(fs::is_empty(dir.path() + "/work"));
}

TEST_F(HandleHookTest, FileCreationFailureLeavesTheFileOut) {
  // No file can be made in /proc, not even by root.
  hook::Hook h = ShellHook("echo \"F=${F-unset} G=$(cat $G)\"");
  h.CommandWorkingDirectory = "/proc";
  // F fails at open inside /proc with ENOENT. "sub/G" is refused before any open because its
  // pattern holds a path separator. Neither variable is set, and the run still succeeds.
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
  // A failed creation returns before the "writing env" line is logged.
  EXPECT_FALSE(Contains(messages, "writing env")) << messages;
}

TEST_F(HandleHookTest, FileWriteFailureRemovesTheFileAtOnce) {
  ScratchDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  hook::Hook h =
      ShellHook("echo \"F=${F-unset} G=$(cat $G) files=$(ls $TMPDIR)\"");
  // F is 256 KiB, four times the 64 KiB limit set below, so its write fails while G's five bytes
  // fit.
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
  // Only the soft limit is lowered, and the hard limit stays as it was, so setting the old soft
  // limit back needs no privilege.
  setrlimit(RLIMIT_FSIZE, &limit);
  CommandResult r = RunHook(h);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_TRUE(r.error.ok()) << r.error.message();
  // Only G was handed over; F was deleted before the command started.
  EXPECT_TRUE(r.output.starts_with("F=unset G=small files=G")) << r.output;
  // The only newline is the last character, so the command printed exactly one line.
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
         // RunResolved checks each file variable by adding "<name>=" to the environment list. The
         // failure therefore uses the wording for an environment variable name.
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
    // Nothing is in the scratch directory: the command left no marker, and F was never written,
    // because the NUL check runs before WriteFileParameter.
    EXPECT_TRUE(tmp.List().empty()) << c.name;
    std::string messages = log.Messages();
    // The refused run still logs empty output, the error and the closing line, just as a failed
    // start does.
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
  // The count is taken before any run, so that pipes or temporary files left open would show up as
  // a difference at the end.
  const int fds_before = CountOpenFds();
  {
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    constexpr int kRuns = 40;
    asio::io_context io;
    int ok = 0;
    std::set<std::string> paths;
    for (int i = 0; i < kRuns; ++i) {
      // sleep 0.2 keeps the 40 runs overlapping on the one io_context.
      hook::Hook h = ShellHook("cat \"$F\"; echo \" $F\"; sleep 0.2");
      h.PassArgumentsToCommand.push_back(Str("sh"));
      h.PassFileToCommand = {Str("run" + std::to_string(i), "F")};
      auto request = std::make_shared<request::Request>();
      request->ID = "r" + std::to_string(i);
      RunControl control;
      asio::co_spawn(io,
                     handleHook(std::make_shared<const hook::Hook>(h), request,
                                std::move(control)),
                     [&, i](std::exception_ptr, CommandResult r) {
                       // A run counts only if its output starts with its own content, so no run
                       // read another's file. The rest of the output is the path, collected to
                       // show that each run's path was distinct.
                       std::string want = "run" + std::to_string(i) + " ";
                       if (r.error.ok() && r.output.starts_with(want)) ++ok;
                       paths.insert(r.output.substr(want.size()));
                     });
    }
    // run_for bounds the whole batch at 20 seconds, and a run not finished by then is not counted
    // in ok.
    io.run_for(std::chrono::seconds(20));
    EXPECT_EQ(ok, kRuns);
    // Every run had a file of its own.
    EXPECT_EQ(paths.size(), static_cast<size_t>(kRuns));
  }
  // These checks run after ScopedEnv and io are gone.
  EXPECT_TRUE(tmp.List().empty());
  EXPECT_EQ(CountOpenFds(), fds_before);
  errno = 0;
  // waitpid(-1, ..., WNOHANG) failing with ECHILD means no child process remains, so every run's
  // process was reaped.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kestrum::exec
