// Exclusively created temporary files for hook commands.
#include "exec/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace kestrum::exec {

namespace {

constexpr int kMaxAttempts = 10000;

// Nine decimal digits from a per-thread generator seeded by the system's
// random source, so that concurrent requests draw independent names.
std::string RandomDigits() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<uint32_t> digits(0, 999999999);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09u",
                static_cast<unsigned>(digits(generator)));
  return buf;
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// `dir` from the current directory when relative: a command runs in its
// own working directory, where a relative path would name another file.
std::string AbsoluteDirectory(const std::string& dir) {
  if (dir.starts_with('/')) return dir;
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return dir;
  std::string out(cwd);
  free(cwd);
  if (!out.ends_with('/')) out.push_back('/');
  return out + dir;
}

}  // namespace

base::Result<base::TempFile> CreateTempFile(std::string_view dir,
                                            std::string_view pattern) {
  // The system would take either only up to the byte: the file would get
  // another name than the one handed to the command.
  if (pattern.find('\0') != std::string_view::npos) {
    return base::Error::New("createtemp: pattern holds a NUL byte");
  }
  if (dir.find('\0') != std::string_view::npos) {
    return base::Error::New("createtemp: directory holds a NUL byte");
  }
  if (pattern.find('/') != std::string_view::npos) {
    return base::Error::New("createtemp " + std::string(pattern) +
                            ": pattern contains path separator");
  }
  std::string base_dir =
      AbsoluteDirectory(dir.empty() ? TempDirectory() : std::string(dir));
  if (!base_dir.ends_with('/')) base_dir.push_back('/');
  std::string_view prefix = pattern;
  std::string_view suffix;
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  auto name = [&] {
    std::string path = base_dir;
    return path.append(prefix).append(RandomDigits()).append(suffix);
  };
  // Every attempt runs inside one registry call; a failure leaves the last
  // name tried in the path, which the error then names.
  auto create = [&](std::string& path) {
    for (int attempt = 1;; ++attempt) {
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0 || (errno != EEXIST && errno != EINTR) ||
          attempt == kMaxAttempts) {
        return fd;
      }
      path = name();
    }
  };
  return base::TempFile::Create(name(), create, "open");
}

}  // namespace kestrum::exec
