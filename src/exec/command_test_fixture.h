// The fixture of the hook-run tests: scratch directories, environment and
// working-directory guards, hooks built from shell scripts and a runner.
#ifndef KESTRUM_EXEC_COMMAND_TEST_FIXTURE_H_
#define KESTRUM_EXEC_COMMAND_TEST_FIXTURE_H_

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

namespace asio = boost::asio;
namespace fs = std::filesystem;

inline constexpr char kRid[] = "rid-1";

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

inline hook::Argument Str(std::string value, std::string env_name = "") {
  hook::Argument a;
  a.Source = "string";
  a.Name = std::move(value);
  a.EnvName = std::move(env_name);
  return a;
}

inline hook::Argument Missing() {
  hook::Argument a;
  a.Source = "payload";
  a.Name = "not.there";
  return a;
}

// A hook running `script` with /bin/sh -c.
inline hook::Hook ShellHook(const std::string& script) {
  hook::Hook h;
  h.ID = "test-hook";
  h.ExecuteCommand = "/bin/sh";
  h.PassArgumentsToCommand = {Str("-c"), Str(script)};
  return h;
}

// Runs handleHook on an io_context of its own, bounded in time.
inline CommandResult RunHook(hook::Hook h) {
  auto request = std::make_shared<request::Request>();
  request->ID = kRid;
  asio::io_context io;
  std::optional<CommandResult> result;
  RunControl control;
  asio::co_spawn(
      io, handleHook(std::make_shared<const hook::Hook>(std::move(h)), request,
                 std::move(control)),
      [&](std::exception_ptr, CommandResult r) { result = std::move(r); });
  io.run_for(std::chrono::seconds(10));
  if (!result) ADD_FAILURE() << "handleHook did not finish in time";
  return result.value_or(CommandResult{"", base::Error::New("timed out")});
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline int CountOpenFds() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// True when `name` is `prefix`, nine decimal digits and `suffix`.
inline bool HasRandomName(const std::string& name, const std::string& prefix,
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

}  // namespace kestrum::exec

#endif  // KESTRUM_EXEC_COMMAND_TEST_FIXTURE_H_
