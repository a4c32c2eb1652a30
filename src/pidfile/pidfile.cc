// The PID file.
#include "pidfile/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/file.h"
#include "base/strings.h"

namespace kestrum::pidfile {

namespace {

// The messages here carry the C library's own errno texts.
base::Error OSError(const std::string& op, const std::string& path, int err) {
  return base::OSError(op + " " + path, err, base::ErrnoForm::kSystem);
}

}  // namespace

bool processExists(int64_t pid) {
  struct stat st;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

base::Error checkPIDFileAlreadyExists(const std::string& path) {
  // A symbolic link at the path is never read through: whatever it points
  // at is not a PID file of ours. A PID file is a few bytes; anything much
  // longer holds no PID.
  base::Result<std::string> content =
      base::ReadFile(path, {.no_follow = true, .max_bytes = 1 << 16});
  if (!content.ok()) return base::Error();
  std::string_view text = base::TrimSpace(*content);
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
  base::UniqueFd fd(open(path.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                         0644));
  if (!fd.valid()) {
    int err = errno;
    struct stat st;
    if (err == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return base::Error::New("open " + path + ": is a symbolic link");
    }
    return OSError("open", path, err);
  }
  if (base::Error err = base::WriteAll(fd.get(), std::to_string(getpid()), path,
                                       base::ErrnoForm::kSystem);
      !err.ok()) {
    return err;
  }
  if (int err = fd.Close(); err != 0) return OSError("close", path, err);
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
