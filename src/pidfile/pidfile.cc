// The PID file.
#include "pidfile/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/strings.h"

namespace kestrum::pidfile {

namespace {

base::Error OSError(const std::string& op, const std::string& path, int err) {
  return base::Error::New(op + " " + path + ": " + std::strerror(err));
}

// A symbolic link at the path is never read through: whatever it points
// at is not a PID file of ours.
bool ReadFile(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    // A PID file is a few bytes; anything this long holds no PID.
    if (out->size() > (1 << 16)) break;
  }
  close(fd);
  return true;
}

}  // namespace

bool processExists(int64_t pid) {
  struct stat st;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

base::Error checkPIDFileAlreadyExists(const std::string& path) {
  std::string content;
  if (!ReadFile(path, &content)) return base::Error();
  std::string_view text = base::TrimSpace(content);
  // An optional sign, then digits only, within 64 bits.
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::Error();
  }
  int64_t pid = 0;
  std::string_view number = text[0] == '+' ? text.substr(1) : text;
  auto [end, ec] =
      std::from_chars(number.data(), number.data() + number.size(), pid);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return base::Error();
  }
  if (processExists(pid)) {
    return base::Error::New(
        "pid file found, ensure kestrum is not running or delete " + path);
  }
  return base::Error();
}

base::Error MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return OSError("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this directory.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    base::Error err = MkdirAll(path.substr(0, slash), mode);
    if (!err.ok()) return err;
  }
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return base::Error();
    }
    return OSError("mkdir", path, err);
  }
  return base::Error();
}

base::Result<PIDFile> New(const std::string& path) {
  if (base::Error err = checkPIDFileAlreadyExists(path); !err.ok()) return err;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "."
                    : slash == 0               ? "/"
                                               : path.substr(0, slash);
  if (base::Error err = MkdirAll(dir, 0755); !err.ok()) return err;
  // Other users' tools read the file, hence 0644; an existing file keeps
  // its mode. A link at the path would let whoever can place it make us
  // overwrite any file, so it is refused rather than followed.
  int fd = open(path.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    struct stat st;
    if (err == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return base::Error::New("open " + path + ": is a symbolic link");
    }
    return OSError("open", path, err);
  }
  std::string pid = std::to_string(getpid());
  std::string_view rest = pid;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return OSError("write", path, err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0) return OSError("close", path, errno);
  return PIDFile(path);
}

base::Error PIDFile::Remove() const {
  if (unlink(path_.c_str()) == 0) return base::Error();
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (rmdir(path_.c_str()) == 0) return base::Error();
  }
  return OSError("remove", path_, err);
}

}  // namespace kestrum::pidfile
