// Dropping root rights, and the user and group names it accepts.
#include "server/droppriv.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"

namespace kestrum::server {

namespace {

base::Error ErrnoError(const char* call) {
  return base::OSError(call, errno, base::ErrnoForm::kSystem);
}

// Runs the reentrant lookup `get` (getpwnam_r or getgrnam_r) for `name`
// with a buffer that grows while the entry does not fit; `id_of` reads the
// ID from the entry found.
template <typename Entry, typename Get, typename IdOf>
base::Result<int64_t> Lookup(std::string_view kind, std::string_view name,
                             Get get, IdOf id_of) {
  const std::string key(name);
  // Names hold no NUL; one would make the lookup see a different name.
  if (key.empty() || key.find('\0') != std::string::npos) {
    return base::Error::New(base::Format("unknown %s %q", kind, key));
  }
  std::vector<char> buffer(1024);
  for (;;) {
    Entry entry;
    Entry* found = nullptr;
    int rc = get(key.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    // "Not found" comes back as no entry with rc 0, or with one of these
    // codes from some NSS modules.
    if (found == nullptr &&
        (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF ||
         rc == EPERM)) {
      return base::Error::New(base::Format("unknown %s %q", kind, key));
    }
    if (found == nullptr) {
      return base::Error::New(base::Format("looking up %s %q: %s", kind, key,
                                           base::ErrnoText(rc)));
    }
    return static_cast<int64_t>(id_of(*found));
  }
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

base::Result<int64_t> LookupUserID(std::string_view name) {
  return Lookup<passwd>("user", name, getpwnam_r,
                        [](const passwd& p) { return p.pw_uid; });
}

base::Result<int64_t> LookupGroupID(std::string_view name) {
  return Lookup<group>("group", name, getgrnam_r,
                       [](const group& g) { return g.gr_gid; });
}

base::Result<int64_t> ResolveUserID(const AccountID& account) {
  if (account.name.empty()) return account.id;
  base::Result<int64_t> id = LookupUserID(account.name);
  if (!id.ok()) return base::Error::New("-setuid: " + id.error().message());
  return id;
}

base::Result<int64_t> ResolveGroupID(const AccountID& account) {
  if (account.name.empty()) return account.id;
  base::Result<int64_t> id = LookupGroupID(account.name);
  if (!id.ok()) return base::Error::New("-setgid: " + id.error().message());
  return id;
}

}  // namespace kestrum::server
