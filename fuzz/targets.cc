// The table of fuzz targets and what they share.
#include "fuzz/targets.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"

namespace kestrum::fuzz {
namespace {

// Each row of the list file expands to {"name", &function}, so the table follows that file's order
// and the name doubles as the lookup key.
constexpr Target kTargets[] = {
#define KESTRUM_FUZZ_TARGET_ROW(name, function) {#name, &function},
#include "fuzz/target_list.inc"
#undef KESTRUM_FUZZ_TARGET_ROW
};

// Empty until Initialize fills it, so TempDir returns "" before then.
std::string& TempDirPath() {
  static std::string path;
  return path;
}

}  // namespace

std::span<const Target> Targets() { return kTargets; }

// A linear scan comparing names exactly; the first row with a matching name wins.
const Target* FindTarget(std::string_view name) {
  for (const Target& t : kTargets) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

void Initialize() {
  static std::shared_ptr<base::Sink> null_sink;
  static std::once_flag once;
  // call_once makes one sink and one directory however often Initialize runs; the log output and
  // TMPDIR below are set again on every call.
  std::call_once(once, [] {
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) Fail("cannot open /dev/null");
    null_sink = std::make_shared<base::Sink>(null_fd, true);
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl then names the created directory.
    std::string tmpl = "/tmp/kestrum-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      Fail("cannot make a temporary directory");
    }
    TempDirPath() = tmpl;
  });
  // Entries are still formatted and written, only to nowhere.
  base::log::SetOutput(null_sink);
  setenv("TMPDIR", TempDirPath().c_str(), 1);
}

const char* TempDir() { return TempDirPath().c_str(); }

void CheckNoTempFiles() {
  DIR* dir = opendir(TempDir());
  if (dir == nullptr) Fail("temporary directory is gone");
  std::string left;
  // Stops at the first real entry, so only one leftover name is reported.
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    left = name;
    break;
  }
  closedir(dir);
  if (!left.empty()) Fail("temporary file left behind: " + left);
}

void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz invariant failed: %.*s\n",
               static_cast<int>(what.size()), what.data());
  // Flush first, because the trap ends the process without flushing stdio.
  std::fflush(stderr);
  __builtin_trap();
}

}  // namespace kestrum::fuzz
