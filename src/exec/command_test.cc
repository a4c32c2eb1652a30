// Tests of handleHook: lookup, arguments, environment, temporary files,
// the run and its log lines.
#include "exec/command_test_fixture.h"

namespace kestrum::exec {
namespace {

// Each case pairs a command and a working directory with the expected path. A relative command is
// joined to the directory and the result is cleaned: "./bin/../deploy.sh" in "/srv//hooks" becomes
// "/srv/hooks/deploy.sh", and "../deploy.sh" in "a" becomes "deploy.sh". An absolute command
// ignores the directory, and "." or an empty directory leaves the bare name.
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
    // Streaming the inputs names the failing case, since the table loop reports every failure from
    // the same line.
    EXPECT_EQ(CommandLookupPath(c.command, c.dir), c.want)
        << c.command << " in " << c.dir;
  }
}

TEST_F(HandleHookTest, SuccessfulRunAndItsLog) {
  hook::Hook h =
      ShellHook("echo out; echo err >&2; echo out2; printf %s \"$MY_VAR\"");
  // Str's second argument is the variable name, so MY_VAR reaches the child holding "some value",
  // and printf echoes it last.
  h.PassEnvironmentToCommand = {Str("some value", "MY_VAR")};
  CommandResult r = RunHook(h);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  // Standard error is merged into the same output, in the order the script wrote it.
  EXPECT_EQ(r.output, "out\nerr\nout2\nsome value");
  // The log shows the configured name, the path lookup found, the quoted arguments and only the
  // added environment. It shows an empty cwd, hence the two spaces in "using  as", because no
  // working directory is set.
  EXPECT_EQ(log_.Messages(),
            "[rid-1] executing /bin/sh (/bin/sh) with arguments [\"/bin/sh\" "
            "\"-c\" \"echo out; echo err >&2; echo out2; printf %s "
            "\\\"$MY_VAR\\\"\"] and environment [MY_VAR=some value] using  as "
            "cwd\n"
            "[rid-1] command output: out\nerr\nout2\nsome value\n"
            "[rid-1] finished handling test-hook\n");
}

// A non-zero exit and a kill by signal both keep the output read before the end, and each gets its
// own error text.
TEST_F(HandleHookTest, FailedRunsKeepTheirOutput) {
  struct {
    std::string script, output, error;
  } cases[] = {
      {"echo failing; exit 1", "failing\n", "exit status 1"},
      {"printf half; kill -KILL $$", "half", "signal: killed"},
  };
  for (const auto& c : cases) {
    // A capture nested inside the fixture's log_, so each case's messages are checked on their
    // own.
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
  // The directory does not exist, so the run fails at chdir rather than at lookup, which would be
  // the case if /bin/sh were joined to the directory.
  h.CommandWorkingDirectory = "/nonexistent-kestrum-dir";
  // An absolute command keeps its path even with a working directory.
  CommandResult r = RunHook(h);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error.message(),
            "chdir /nonexistent-kestrum-dir: no such file or directory");
  // Even with nothing run, the empty output line and the error line are both logged.
  std::string messages = log_.Messages();
  EXPECT_TRUE(
      Contains(messages,
               "[rid-1] command output: \n[rid-1] error occurred: chdir "
               "/nonexistent-kestrum-dir: no such file or directory\n"))
      << messages;
}

TEST_F(HandleHookTest, LookupFailures) {
  ScratchDir tmp;
  // A fixed PATH keeps the failing names from being found on the machine's own PATH.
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
    // Only commands containing whitespace around a first word get the hint, naming that word. "
    // " has no word, so it gets no hint.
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
    // The configured name appears first, then the path lookup found inside the working directory.
    EXPECT_TRUE(Contains(log.Messages(),
                         "[rid-1] executing deploy (" + dir.path() +
                             "/deploy) with arguments [\"deploy\" \"-c\" "))
        << log.Messages();
    EXPECT_TRUE(Contains(log.Messages(), "\"] and environment [] using " +
                                             dir.path() + " as cwd\n"))
        << log.Messages();
  }
  // Entering the directory puts "deploy" in ".", so the next case proves "." is not searched.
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
    // The relative directory is taken from the current one, which is the scratch directory, so
    // lookup finds scripts/run.sh and the script prints "in scripts".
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
  // The child's PATH is /opt/hook-bin, so env and grep are named by absolute path.
  h.PassArgumentsToCommand = {
      Str("-c"),
      Str("echo \"$PATH|$KESTRUM_TEST_INHERITED|$KESTRUM_TEST_OVERRIDDEN\"; "
          "/usr/bin/env | /usr/bin/grep -c '^KESTRUM_TEST_OVERRIDDEN='")};
  // Two entries share a name: the later value wins and only one entry reaches the child, so grep
  // counts 1.
  h.PassEnvironmentToCommand = {Str("/opt/hook-bin", "PATH"),
                                Str("first", "KESTRUM_TEST_OVERRIDDEN"),
                                Str("hook", "KESTRUM_TEST_OVERRIDDEN")};
  CommandResult r = RunHook(h);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  // A variable not named by the hook is inherited from the server unchanged.
  EXPECT_EQ(r.output, "/opt/hook-bin|from-server|hook\n1\n");
  // Overriding PATH for the child leaves the server's own PATH as it was.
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
  // The failed argument is passed as an empty string, so "after" still lands in $2. No variable
  // beginning HOOK_ reaches the child.
  EXPECT_EQ(r.output, "[][after][0]");
  std::string messages = log_.Messages();
  // Each of the three lists logs its own extraction error, yet the command still runs and
  // succeeds.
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

}  // namespace
}  // namespace kestrum::exec
