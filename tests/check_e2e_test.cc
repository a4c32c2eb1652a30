// -check against the real binary: the report and exit status for hooks
// files, that it serves and runs nothing, and the same findings in the
// -verbose log at start-up and after a reload.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

// A hook guarded by a header match, so the check finds nothing in it. It serves as the clean case.
// Written twice in another test, it gives two files that load the same id "deploy".
constexpr char kGuarded[] = R"(- id: deploy
  execute-command: /bin/true
  trigger-rule:
    match: {type: value, value: t, parameter: {source: header, name: X-Token}}
)";

// Builds the report's closing line. For example, Summary(0, 3, 1) gives "checked 1 hooks file(s):
// 0 error(s), 3 warning(s), 1 note(s)\n"; files is 1 unless given.
std::string Summary(int errors, int warnings, int notes, int files = 1) {
  return "checked " + std::to_string(files) +
         " hooks file(s): " + std::to_string(errors) + " error(s), " +
         std::to_string(warnings) + " warning(s), " + std::to_string(notes) +
         " note(s)\n";
}

// Each case is checked with -check run to its end, and both the exit status and the whole of
// standard output must match exactly. Only the cases holding an error expect status 1; warnings
// and notes alone leave it at 0.
TEST(CheckE2E, ReportAndExitStatus) {
  struct {
    std::string name;
    std::string text;
    int status;
    std::string report;  // "F" stands for the file's path
  } cases[] = {
      {"clean", kGuarded, 0, Summary(0, 0, 0)},
      {"warnings only",
       "- id: open\n  execute_command: /bin/true\n  trigger-rule: {match: "
       "{type: valeu}}\n- execute-command: /bin/true\n",
       0,
       "F:2:3: warning: unknown key \"execute_command\" in hook; it is "
       "ignored (did you mean \"execute-command\"?)\n"
       "F:3:32: warning: unknown match type \"valeu\" (did you mean "
       "\"value\"?)\n"
       "F:4:3: warning: hook has no id; it is served at the bare URL prefix "
       "(/hooks/)\n"
       "F:4:3: note: hook \"\" runs a command with no signature, token or IP "
       "rule: anyone who can reach it can run it\n" +
           Summary(0, 3, 1)},
      {"a value of the wrong kind", "- id: a\n- id: [x]\n", 1,
       "F:2:7: error: the file does not load: error unmarshaling JSON: "
       "cannot unmarshal array into field \"[1].id\" of type string (line 2, "
       "column 7)\n" +
           Summary(1, 0, 0)},
      // The loader names this hook by its ID only.
      {"a secret file that cannot be read",
       "- id: a\n- id: s\n  trigger-rule:\n    match: {type: "
       "payload-hmac-sha256, secret-file: /nonexistent/secret}\n",
       1,
       "F:2:3: error: the file does not load: hook \"s\": cannot read "
       "secret-file: open /nonexistent/secret: no such file or directory\n" +
           Summary(1, 0, 0)},
      {"YAML that does not parse", "- id: a\n  x: [\n", 1,
       "F:3:1: error: the file does not load: error converting YAML to "
       "JSON: line 3, column 1: end of sequence flow not found\n" +
           Summary(1, 0, 0)},
  };
  // A fresh directory per case keeps one case's file from being seen by the next.
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.Write("hooks.yaml", c.text);
    RunResult r = RunToEnd({"-check", "-hooks", path});
    std::string want = c.report;
    // Only the "F" is replaced, so the colon stays. The next search starts just past the inserted
    // path, so a path holding "F:" is never rewritten. For example, "F:2:3: ..." becomes
    // "<dir>/hooks.yaml:2:3: ...".
    for (size_t at = want.find("F:"); at != std::string::npos;
         at = want.find("F:", at + path.size())) {
      want.replace(at, 1, path);
    }
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, want) << c.name;
  }
}

// The second file repeats the id of the first and is reported at 1:7, naming the first file. The
// missing file is reported without a line or column. The summary counts 2 errors over 3 files, and
// the status is 1.
TEST(CheckE2E, EveryFileIsCheckedAndIDsAcrossFiles) {
  TempDir dir;
  const std::string first = dir.Write("first.yaml", kGuarded);
  const std::string second = dir.Write("second.yaml", kGuarded);
  const std::string missing = dir.path() + "/missing.yaml";
  RunResult r = RunToEnd(
      {"-check", "-hooks", first, "-hooks", second, "-hooks", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, second +
                       ":1:7: error: hook id \"deploy\" is already loaded "
                       "from " +
                       first + "; start-up stops here\n" + missing +
                       ": error: the file does not load: open " + missing +
                       ": no such file or directory\n" + Summary(2, 0, 0, 3));
  // With -verbose the loader's own line goes to the log as well.
  RunResult verbose = RunToEnd({"-check", "-verbose", "-hooks", missing});
  EXPECT_EQ(verbose.status, 1);
  // Only the presence of this line anywhere in standard error is required, not the whole log.
  EXPECT_NE(verbose.err.find("couldn't load hooks from file! open " + missing),
            std::string::npos)
      << verbose.err;
}

// With -template, the getenv call turns the key into "respons-message" before the check runs, so
// the warning names the expanded key. Column 14 is the key's opening quote, which stands at the
// same place in the file as written and after expansion.
TEST(CheckE2E, TemplatesAreExpandedFirst) {
  TempDir dir;
  const std::string path = dir.Write(
      "hooks.json", R"([{"id": "t", "{{ getenv "KESTRUM_E2E_KEY" }}": "x"}])");
  RunResult r = RunToEnd(
      {"-check", "-template", "-hooks", path},
      ProcessOptions{.cwd = "",
                     .extra_env = {"KESTRUM_E2E_KEY=respons-message"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, path +
                       ":1:14: warning: unknown key \"respons-message\" in "
                       "hook; it is ignored (did you mean "
                       "\"response-message\"?)\n" +
                       Summary(0, 1, 0));
}

// Serving would fail on a port that is taken, and a PID file would appear;
// -check ends with the report before either.
TEST(CheckE2E, OpensNoSocketAndWritesNothingElse) {
  // Binding to port 0 lets the kernel choose a free loopback port. Listening keeps it taken, and
  // getsockname reads back which port was chosen.
  const int busy = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(busy, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  TempDir dir;
  // The command leaves a mark if anything ever runs it.
  const std::string mark = dir.path() + "/ran";
  // Mode 0755 makes the script runnable. The mark appears only if the hook's command actually
  // runs.
  const std::string script =
      dir.Write("cmd.sh", "#!/bin/sh\ntouch " + mark + "\n", 0755);
  const std::string hooks =
      dir.Write("hooks.yaml", "- id: run\n  execute-command: " + script + "\n");
  const std::string pid = dir.path() + "/kestrum.pid";
  RunResult r = RunToEnd({"-check", "-ip", "127.0.0.1", "-port", port,
                          "-pidfile", pid, "-hooks", hooks});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The one note is for a command with no rule guarding it; the hook has no trigger-rule.
  EXPECT_NE(r.out.find(Summary(0, 0, 1)), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(pid));
  EXPECT_FALSE(std::filesystem::exists(mark));
  // The socket is closed only after the run, so the port stays taken for the whole of it.
  close(busy);
}

// Collects contrib/hooks.yaml and every .yaml or .json file found under examples, recursively.
// Each file must check with status 0 and no error line, while warnings and notes are allowed.
TEST(CheckE2E, ExamplesHaveNoErrors) {
  const std::filesystem::path root = KESTRUM_SOURCE_DIR;
  TempDir dir;
  // The example's secret file lives elsewhere on a real host.
  const std::string secret = dir.Write("webhook-secret", "whsec_c2VjcmV0\n");
  // The examples, the recipes and the file a package installs.
  std::vector<std::filesystem::path> files = {root / "contrib" / "hooks.yaml"};
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root / "examples")) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".yaml" || ext == ".json") files.push_back(entry.path());
  }
  for (const std::filesystem::path& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string hooks = text.str();
    const std::string real = "/run/credentials/kestrum/webhook-secret";
    // Only the first occurrence of the credentials path is swapped for the temporary secret file.
    if (size_t at = hooks.find(real); at != std::string::npos) {
      hooks.replace(at, real.size(), secret);
    }
    // Copies are named by file name alone. Two examples sharing a name overwrite each other's
    // copy, but each copy is checked right after it is written.
    const std::string path = dir.Write(file.filename().string(), hooks);
    RunResult r =
        RunToEnd({"-check", "-hooks", path},
                 ProcessOptions{.cwd = root.string(), .extra_env = {}});
    EXPECT_EQ(r.status, 0) << file << "\n" << r.out;
    EXPECT_EQ(r.out.find(": error: "), std::string::npos) << file << "\n"
                                                          << r.out;
  }
  // More than the contrib file must have been found, so an empty examples tree cannot pass
  // unnoticed.
  EXPECT_GT(files.size(), 1u);
}

// At start-up the typo trigger_rule must bring a warning into the log. After the file is rewritten
// and a reload is signalled, a warning for the new content must appear: at 3:33, the quoted regex
// '(' that does not compile.
TEST(CheckE2E, WarningsInTheVerboseLogAtStartAndReload) {
  auto server =
      StartServer("- id: a\n  trigger_rule: {match: {type: value, value: x}}\n",
                  {}, "hooks.yaml");
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  EXPECT_TRUE(server->process->WaitForOutput(
      server->hooks_path +
      ":2:3: warning: unknown key \"trigger_rule\" in hook; it is ignored "
      "(did you mean \"trigger-rule\"?)"))
      << server->process->Stderr();

  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the signal is sent.
  std::ofstream(server->hooks_path, std::ios::trunc)
      << "- id: a\n  trigger-rule:\n    match: {type: regex, regex: '(',"
         " parameter: {source: query, name: q}}\n";
  server->process->Signal(SIGUSR1);
  EXPECT_TRUE(server->process->WaitForOutput(
      server->hooks_path +
      ":3:33: warning: regex does not compile: missing ): ("))
      << server->process->Stderr();
}

}  // namespace
}  // namespace kestrum::e2e
