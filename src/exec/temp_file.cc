// Exclusively created temporary files for hook commands.
#include "exec/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

#include "base/temp_registry.h"
#include "exec/process.h"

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

base::Result<TempFile> TempFile::Create(std::string_view dir,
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
  std::string path;
  int err = 0;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    path = base_dir;
    path.append(prefix).append(RandomDigits()).append(suffix);
    int fd = base::TempFiles().Create(path, [](std::string& p) {
      return open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    });
    if (fd >= 0) return TempFile(fd, std::move(path));
    err = -fd;
    if (err != EEXIST && err != EINTR) break;
  }
  return base::Error::New("open " + path + ": " + ErrnoText(err));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

TempFile::~TempFile() {
  if (fd_ >= 0) close(fd_);
}

base::Error TempFile::Write(std::string_view data) {
  if (fd_ < 0)
    return base::Error::New("write " + path_ + ": " + ErrnoText(EBADF));
  while (!data.empty()) {
    ssize_t n = write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::New("write " + path_ + ": " + ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error TempFile::Close() {
  if (fd_ < 0)
    return base::Error::New("close " + path_ + ": " + ErrnoText(EBADF));
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried.
  int rc = close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) {
    return base::Error::New("close " + path_ + ": " + ErrnoText(errno));
  }
  return {};
}

base::Error TempFile::Remove() const { return RemoveFile(path_); }

base::Error RemoveFile(const std::string& path) {
  if (int err = base::TempFiles().Remove(path); err != 0) {
    return base::Error::New("remove " + path + ": " + ErrnoText(err));
  }
  return {};
}

}  // namespace kestrum::exec
