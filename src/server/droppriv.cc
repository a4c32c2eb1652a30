// Dropping root rights.
#include "server/droppriv.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file.h"

namespace kestrum::server {

namespace {

base::Error ErrnoError(const char* call) {
  return base::OSError(call, errno, base::ErrnoForm::kSystem);
}

}  // namespace

base::Error dropPrivileges(int64_t uid, int64_t gid) {
  if (uid < 0 || uid > 0xFFFFFFFE || gid < 0 || gid > 0xFFFFFFFE) {
    return base::Error::New("invalid user or group ID");
  }
  gid_t group = static_cast<gid_t>(gid);
  // A server started as root must keep none of root's supplementary
  // groups. Without the right to change them (not root) this fails with
  // EPERM, as setgid would.
  if (setgroups(1, &group) != 0) return ErrnoError("setgroups");
  // glibc applies these to every thread of the process.
  if (setgid(group) != 0) return ErrnoError("setgid");
  if (setuid(static_cast<uid_t>(uid)) != 0) return ErrnoError("setuid");
  return base::Error();
}

}  // namespace kestrum::server
