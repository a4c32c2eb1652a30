// POSIX file helpers.
#include "base/file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace kestrum::base {

std::string ErrnoText(int err, ErrnoForm form) {
  char buf[256];
  // The GNU strerror_r returns the text, in `buf` or in static storage.
  std::string text = strerror_r(err, buf, sizeof buf);
  return form == ErrnoForm::kLower ? LowerFirst(std::move(text)) : text;
}

Error OSError(std::string_view what, int err, ErrnoForm form) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric;
  std::string message(what);
  message.append(": ").append(ErrnoText(err, form));
  return Error::Make(kind, std::move(message));
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return EBADF;
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried; an interruption loses nothing.
  if (::close(release()) != 0 && errno != EINTR) return errno;
  return 0;
}

Error WriteAll(int fd, std::string_view data, std::string_view path,
               ErrnoForm form) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor in non-blocking mode (a shared terminal, say): wait
      // until it takes more rather than losing the rest.
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return OSError("write " + std::string(path), errno, form);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path,
                             const ReadFileOptions& options) {
  int flags = O_RDONLY | O_CLOEXEC | (options.no_follow ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return OSError("open " + path, errno, options.form);
  std::string text;
  char buf[65536];
  while (text.size() <= options.max_bytes) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OSError("read " + path, errno, options.form);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

Result<std::string> ReadSecretFile(const std::string& path, size_t max_bytes,
                                   std::string_view what) {
  ReadFileOptions options;
  options.max_bytes = max_bytes;
  Result<std::string> read = ReadFile(path, options);
  if (!read.ok()) return read.error();
  std::string secret = std::move(*read);
  if (secret.size() > max_bytes) {
    return Error::New(std::string(what) + " " + path + " is too long");
  }
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.ends_with('\r')) secret.pop_back();
  return secret;
}

}  // namespace kestrum::base
