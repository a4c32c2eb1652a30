// Operations against the real binary: hot reload, signals and the PID file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"

extern char** environ;

namespace kestrum::e2e {
namespace {

std::string Hook(const std::string& id, const std::string& message = "ok") {
  return "{\"id\": \"" + id + "\", \"response-message\": \"" + message + "\"}";
}
std::string HooksJSON(const std::vector<std::string>& hooks) {
  std::string out = "[";
  for (size_t i = 0; i < hooks.size(); ++i) out += (i ? "," : "") + hooks[i];
  return out + "]";
}

// Rewrites a file in place (same inode) with one write and no truncation,
// so that the watcher sees a single change: shorter content is padded with
// trailing spaces, which JSON and YAML ignore.
void Rewrite(const std::string& path, std::string content) {
  std::error_code ec;
  auto old_size = std::filesystem::file_size(path, ec);
  if (!ec && content.size() < old_size) content.append(old_size - content.size(), ' ');
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  close(fd);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls until GET /hooks/<id> answers `status` (at most about 6 s).
bool WaitForStatus(int port, const std::string& id, int status) {
  for (int i = 0; i < 300; ++i) {
    if (Request(port, "GET", "/hooks/" + id).status == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(HotReloadE2E, EditsRemovalsAndRenames) {
  auto server = StartServer(HooksJSON({Hook("a")}), {"-hotreload"});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  Process& p = *server->process;
  const std::string& path = server->hooks_path;
  EXPECT_TRUE(p.WaitForOutput("setting up file watcher for " + path + "\n"));
  // The watches are in place once serving starts.
  ASSERT_TRUE(p.WaitForOutput("serving hooks on "));

  // An edit in place: new hooks answer, removed ones get 404.
  Rewrite(path, HooksJSON({Hook("b")}));
  EXPECT_TRUE(WaitForStatus(server->port, "b", 200));
  EXPECT_TRUE(WaitForStatus(server->port, "a", 404));
  EXPECT_TRUE(p.WaitForOutput("hooks file " + path + " modified\n"));

  // A save with a syntax error keeps the old hooks.
  Rewrite(path, "[{");
  EXPECT_TRUE(p.WaitForOutput("couldn't load hooks from file! "));
  EXPECT_EQ(Request(server->port, "GET", "/hooks/b").status, 200);

  // A file that repeats an ID within itself is refused.
  Rewrite(path, HooksJSON({Hook("c"), Hook("c")}));
  EXPECT_TRUE(p.WaitForOutput("reverting hooks back to the previous configuration\n"));
  EXPECT_EQ(Request(server->port, "GET", "/hooks/b").status, 200);

  // Moved away and a new file put at its path within 100 ms: overwritten,
  // reloaded, and the new file is watched.
  std::filesystem::rename(path, path + ".old");
  server->dir.Write("hooks.json", HooksJSON({Hook("d")}));
  EXPECT_TRUE(WaitForStatus(server->port, "d", 200));
  EXPECT_TRUE(p.WaitForOutput("hooks file " + path + " overwritten\n"));
  Rewrite(path, HooksJSON({Hook("e")}));
  EXPECT_TRUE(WaitForStatus(server->port, "e", 200));

  // A mode change alone reloads nothing.
  std::string before = p.Stderr();
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(p.Stderr().substr(before.size()).find("attempting to reload"),
            std::string::npos);

  // Deleted: the hooks go; with -verbose the server keeps running.
  std::filesystem::remove(path);
  EXPECT_TRUE(WaitForStatus(server->port, "e", 404));
  EXPECT_TRUE(p.WaitForOutput("\tremoving: e\n"));
  EXPECT_TRUE(p.WaitForOutput("removed 1 hook(s) that were loaded from file " +
                              path + "\n"));
  EXPECT_TRUE(p.Running());
}

// Runs `script` with /bin/sh in `dir`; true when it exits with 0.
bool Shell(const std::string& dir, const std::string& script) {
  std::string cmd = "cd '" + dir + "' && " + script;
  pid_t pid = -1;
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr,
                  const_cast<char* const*>(argv), environ) != 0) {
    return false;
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Saves that put a new file in place of the watched one by renaming it over
// the path, as tools and editors do to save atomically. The new hooks are
// served, and the new file is watched: a later edit in place is noticed.
TEST(HotReloadE2E, FilesRenamedOverThePathAreReloadedAndWatched) {
  struct {
    const char* name;
    std::string script;  // run in the hooks file's directory
  } cases[] = {
      // A temporary file beside it, renamed over it.
      {"sed -i", R"(sed -i 's/"a"/"b"/' hooks.json)"},
      // A file written elsewhere on the same file system, moved over it.
      {"mv", R"(mkdir -p new && printf '[{"id": "b"}]' > new/hooks.json &&
                mv new/hooks.json hooks.json)"},
      // An editor save: the new text goes to a new file, the old file is
      // kept as a backup while the new one is renamed over the path, then
      // the backup goes. The watched file itself is never removed or moved
      // while the rename happens.
      {"editor", R"(printf '[{"id": "b"}]' > .hooks.json.swp &&
                   ln -f hooks.json hooks.json~ &&
                   mv .hooks.json.swp hooks.json && rm hooks.json~)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(HooksJSON({Hook("a")}), {"-hotreload"});
    ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
    Process& p = *server->process;
    ASSERT_TRUE(p.WaitForOutput("serving hooks on "));
    ASSERT_TRUE(Shell(server->dir.path(), c.script));
    EXPECT_TRUE(WaitForStatus(server->port, "b", 200)) << p.Stderr();
    EXPECT_EQ(Request(server->port, "GET", "/hooks/a").status, 404);
    EXPECT_TRUE(p.WaitForOutput("hooks file " + server->hooks_path +
                                " overwritten\n"));
    Rewrite(server->hooks_path, HooksJSON({Hook("c")}));
    EXPECT_TRUE(WaitForStatus(server->port, "c", 200)) << p.Stderr();
  }
}

// A removed file's hooks are gone; once a file stands at the path again, a
// reload signal loads it and watches it again.
TEST(HotReloadE2E, ReloadSignalBringsBackARemovedFile) {
  auto server = StartServer(HooksJSON({Hook("a")}), {"-hotreload"});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  Process& p = *server->process;
  const std::string& path = server->hooks_path;
  ASSERT_TRUE(p.WaitForOutput("serving hooks on "));
  std::filesystem::remove(path);
  ASSERT_TRUE(p.WaitForOutput("removed 1 hook(s) that were loaded from file " +
                              path + "\n"));
  EXPECT_EQ(Request(server->port, "GET", "/hooks/a").status, 404);

  server->dir.Write("hooks.json", HooksJSON({Hook("b")}));
  p.Signal(SIGUSR1);
  EXPECT_TRUE(WaitForStatus(server->port, "b", 200)) << p.Stderr();
  EXPECT_TRUE(p.WaitForOutput("watching hooks file " + path + " again\n"));
  Rewrite(path, HooksJSON({Hook("c")}));
  EXPECT_TRUE(WaitForStatus(server->port, "c", 200)) << p.Stderr();
  // Deleted again: the watch that the signal restored reports it.
  std::filesystem::remove(path);
  EXPECT_TRUE(WaitForStatus(server->port, "c", 404));
}

TEST(HotReloadE2E, IDsOfAnotherFileAreRefused) {
  TempDir dir;
  std::string a = dir.Write("a.json", HooksJSON({Hook("one")}));
  std::string b = dir.Write("b.json", HooksJSON({Hook("two")}));
  int port = FreePort();
  Process p({"-ip", "127.0.0.1", "-port", std::to_string(port), "-verbose",
             "-hotreload", "-hooks", a, "-hooks", b});
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stderr();
  ASSERT_TRUE(p.WaitForOutput("serving hooks on "));
  Rewrite(b, HooksJSON({Hook("two", "new"), Hook("one")}));
  EXPECT_TRUE(p.WaitForOutput(
      "error: hook with the id one has already been loaded!\nplease check your "
      "hooks file for duplicate hooks ids!\n"));
  EXPECT_TRUE(p.WaitForOutput("reverting hooks back to the previous configuration\n"));
  EXPECT_EQ(Request(port, "GET", "/hooks/two").body, "ok");
  // Keeping its own IDs, and reordering them, is fine.
  Rewrite(b, HooksJSON({Hook("three"), Hook("two", "new")}));
  EXPECT_TRUE(WaitForStatus(port, "three", 200));
  EXPECT_EQ(Request(port, "GET", "/hooks/two").body, "new");
}

TEST(HotReloadE2E, LastHooksRemovedEndsQuietServer) {
  TempDir dir;
  std::string path = dir.Write("hooks.json", HooksJSON({Hook("a")}));
  int port = FreePort();
  Process p({"-ip", "127.0.0.1", "-port", std::to_string(port), "-hotreload",
             "-hooks", path});
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stderr();
  // Give the watcher a moment to be in place.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::filesystem::remove(path);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Stdout().find("couldn't load any hooks from file!\naborting "
                            "kestrum execution since the -verbose flag is set "
                            "to false.\nIf, for some reason, you want kestrum "
                            "to run without the hooks, either use -verbose "
                            "flag, or -nopanic\n"),
            std::string::npos)
      << p.Stdout();
  EXPECT_EQ(p.Stderr(), "");
}

TEST(SignalsE2E, ReloadOnUsr1AndHup) {
  auto server = StartServer(HooksJSON({Hook("a")}));
  ASSERT_TRUE(server->process->Running());
  Process& p = *server->process;
  // Once serving, start-up's own load of the file is over and cannot land
  // after the reload below.
  EXPECT_TRUE(p.WaitForOutput("serving hooks on http://"));
  Rewrite(server->hooks_path, HooksJSON({Hook("b")}));
  p.Signal(SIGUSR1);
  EXPECT_TRUE(p.WaitForOutput("caught USR1 signal\n"));
  EXPECT_TRUE(WaitForStatus(server->port, "b", 200));
  EXPECT_TRUE(p.WaitForOutput("attempting to reload hooks from " +
                              server->hooks_path + "\n"));
  Rewrite(server->hooks_path, HooksJSON({Hook("c")}));
  p.Signal(SIGHUP);
  EXPECT_TRUE(p.WaitForOutput("caught HUP signal\n"));
  EXPECT_TRUE(WaitForStatus(server->port, "c", 200));
  // USR2 is ignored.
  p.Signal(SIGUSR2);
  EXPECT_EQ(Request(server->port, "GET", "/").body, "OK");
}

TEST(SignalsE2E, TermAndIntRemoveThePIDFile) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const Case& c : cases) {
    TempDir dir;
    std::string pid_path = dir.path() + "/run/kestrum.pid";
    auto server = StartServer(HooksJSON({Hook("a")}), {"-pidfile", pid_path});
    // The socket opens before the PID file is written; the signal task
    // starts after it.
    ASSERT_TRUE(server->process->WaitForOutput("os signal watcher ready\n"));
    EXPECT_EQ(ReadFile(pid_path), std::to_string(server->process->pid()));
    server->process->Signal(c.sig);
    EXPECT_EQ(server->process->Wait(), 0) << c.name;
    EXPECT_NE(server->process->Stderr().find(std::string("caught ") + c.name +
                                             " signal; exiting\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(pid_path)) << c.name;
  }
}

TEST(SignalsE2E, TermWithThePIDFileAlreadyGone) {
  TempDir dir;
  std::string pid_path = dir.path() + "/kestrum.pid";
  auto server = StartServer(HooksJSON({Hook("a")}), {"-pidfile", pid_path});
  ASSERT_TRUE(server->process->WaitForOutput("os signal watcher ready\n"));
  std::filesystem::remove(pid_path);
  server->process->Signal(SIGTERM);
  EXPECT_EQ(server->process->Wait(), 0);
  EXPECT_NE(server->process->Stderr().find("remove " + pid_path + ": "),
            std::string::npos)
      << server->process->Stderr();
}

TEST(SignalsE2E, TermRemovesTemporaryFilesHoldingRequestData) {
  // A background run whose command sleeps on its file, and an upload whose
  // file part went to disk and whose body never ends: neither would remove
  // its file before the process is gone.
  TempDir tmp, work, markers;
  StrayCommand sleeper(markers.path() + "/pid");
  const std::string hooks = R"([
  {"id": "background", "execute-command": ")" KESTRUM_SOURCE_DIR
                            R"(/tests/fixtures/sleep_pid.sh",
   "command-working-directory": ")" + work.path() + R"(",
   "pass-arguments-to-command": [
     {"source": "string", "name": ")" + markers.path() + R"(/pid"},
     {"source": "string", "name": "30"}],
   "pass-file-to-command": [{"source": "payload", "name": "secret",
                             "envname": "SECRET_FILE"}]},
  {"id": "upload"}
])";
  auto server = StartServer(
      hooks, {"-max-multipart-mem", "1024"}, "hooks.json",
      ProcessOptions{.cwd = "", .extra_env = {"TMPDIR=" + tmp.path()}});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();

  HttpResponse started = Request(server->port, "POST", "/hooks/background",
                                 {{"Content-Type", "application/json"}},
                                 R"({"secret": "s3cr3t"})");
  EXPECT_EQ(started.status, 200);
  ASSERT_TRUE(sleeper.WaitStarted()) << server->process->Stderr();

  Client upload(server->port);
  ASSERT_TRUE(upload.Send(
      "POST /hooks/upload HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: multipart/form-data; boundary=XyZ\r\n"
      "Content-Length: 100000\r\n\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; "
      "filename=\"a.bin\"\r\n\r\n" +
      std::string(8192, 'u')));
  // Spooled once more than the memory budget has come.
  bool spooled = false;
  for (int i = 0; i < 500 && !spooled; ++i) {
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      spooled |= e.path().filename().string().starts_with("multipart-");
    }
    if (!spooled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(spooled) << server->process->Stderr();
  ASSERT_FALSE(std::filesystem::is_empty(work.path()));

  server->process->Signal(SIGTERM);
  EXPECT_EQ(server->process->Wait(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
  EXPECT_TRUE(sleeper.Running()) << "the command is not waited for";
}

TEST(PIDFileE2E, StaleFileIsOverwritten) {
  TempDir dir;
  std::string pid_path = dir.Write("k.pid", "999999999\n");
  auto server = StartServer(HooksJSON({Hook("a")}), {"-pidfile", pid_path});
  ASSERT_TRUE(server->process->WaitForOutput("os signal watcher ready\n"));
  EXPECT_EQ(ReadFile(pid_path), std::to_string(server->process->pid()));
}

TEST(PrivilegeDropE2E, CommandsRunWithTheNewIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  std::string hooks = dir.Write("hooks.json", R"json([{
    "id": "who", "execute-command": "/bin/sh",
    "include-command-output-in-response": true,
    "pass-arguments-to-command": [
      {"source": "string", "name": "-c"},
      {"source": "string", "name": "echo $(id -u) $(id -g) $(id -G)"}]}])json");
  // By number, and by the names that stand for the same IDs here.
  const struct {
    const char* user;
    const char* group;
  } cases[] = {{"65534", "65534"}, {"nobody", "nogroup"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    int port = FreePort();
    Process p({"-ip", "127.0.0.1", "-port", std::to_string(port), "-verbose",
               "-setuid", c.user, "-setgid", c.group, "-hooks", hooks},
              ProcessOptions{.cwd = dir.path(), .extra_env = {}});
    ASSERT_TRUE(p.WaitForPort(port)) << p.Stderr();
    HttpResponse r = Request(port, "GET", "/hooks/who");
    EXPECT_EQ(r.status, 200) << p.Stderr();
    EXPECT_EQ(r.body, "65534 65534 65534\n");
  }
}

TEST(PrivilegeDropE2E, RefusedWithoutTheRight) {
  if (geteuid() == 0) GTEST_SKIP() << "root may change its IDs";
  RunResult r = RunToEnd({"-ip", "127.0.0.1", "-port",
                          std::to_string(FreePort()), "-setuid", "1000",
                          "-setgid", "1000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error dropping privileges: "), std::string::npos);
}

TEST(PIDFileE2E, SymbolicLinkRefusesStart) {
  TempDir dir;
  std::string target = dir.Write("target", "keep");
  std::string pid_path = dir.path() + "/k.pid";
  ASSERT_EQ(symlink(target.c_str(), pid_path.c_str()), 0);
  RunResult r = RunToEnd({"-ip", "127.0.0.1", "-port",
                          std::to_string(FreePort()), "-verbose", "-pidfile",
                          pid_path});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error creating pidfile: open " + pid_path +
                       ": is a symbolic link\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(target), "keep");
}

TEST(PIDFileE2E, LiveFileRefusesStart) {
  TempDir dir;
  std::string pid_path = dir.Write("k.pid", " " + std::to_string(getpid()) + "\n");
  RunResult r = RunToEnd({"-ip", "127.0.0.1", "-port",
                          std::to_string(FreePort()), "-verbose", "-pidfile",
                          pid_path});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error creating pidfile: pid file found, ensure kestrum "
                       "is not running or delete " + pid_path),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(pid_path), " " + std::to_string(getpid()) + "\n");
}

}  // namespace
}  // namespace kestrum::e2e
