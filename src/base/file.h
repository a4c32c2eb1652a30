// Small POSIX file helpers: a descriptor owner, errno texts and errors,
// writing and reading whole files.
#ifndef KESTRUM_BASE_FILE_H_
#define KESTRUM_BASE_FILE_H_

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace kestrum::base {

// How the system's text for an errno value reads inside a message.
enum class ErrnoForm {
  // First letter lowered unless it starts an initialism:
  // "no such file or directory", "I/O error" stays as it is.
  kLower,
  // The C library's text unchanged: "No such file or directory".
  kSystem,
};

// The system's text for `err` in the given form; thread-safe.
std::string ErrnoText(int err, ErrnoForm form = ErrnoForm::kLower);

// "<what>: <errno text>". The kind is kNotFound for ENOENT, else kGeneric.
Error OSError(std::string_view what, int err,
              ErrnoForm form = ErrnoForm::kLower);

// Owns one file descriptor (or none, -1) and closes it on destruction.
// Move-only; not thread-safe.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, ignoring any error, and takes `fd`.
  void reset(int fd = -1);
  // Closes the descriptor and returns 0 or the errno value (EBADF when none
  // is held). A write that never reached the file may surface only here.
  // The descriptor is gone either way.
  int Close();

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying interrupted and partial writes and
// waiting while a non-blocking descriptor is full.
// Error: "write <path>: <errno text>".
Error WriteAll(int fd, std::string_view data, std::string_view path,
               ErrnoForm form = ErrnoForm::kLower);

struct ReadFileOptions {
  // Refuses a symbolic link at the path itself (the open fails with ELOOP).
  bool no_follow = false;
  // Reading stops once more than this many bytes were read.
  size_t max_bytes = std::numeric_limits<size_t>::max();
  ErrnoForm form = ErrnoForm::kLower;
};

// The contents of the file at `path`. Errors: "open <path>: <errno text>"
// (kind kNotFound when there is no file) and "read <path>: <errno text>".
Result<std::string> ReadFile(const std::string& path,
                             const ReadFileOptions& options = {});

// A secret kept in the file at `path` (a key, a password): its bytes
// without one final line end ("\n" or "\r\n"). Errors: those of ReadFile,
// and "<what> <path> is too long" beyond `max_bytes`.
Result<std::string> ReadSecretFile(const std::string& path, size_t max_bytes,
                                   std::string_view what);

}  // namespace kestrum::base

#endif  // KESTRUM_BASE_FILE_H_
