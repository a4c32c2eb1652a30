// Dropping root rights after the listening socket is open.
#ifndef KESTRUM_SERVER_DROPPRIV_H_
#define KESTRUM_SERVER_DROPPRIV_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "server/options.h"

namespace kestrum::server {

// Sets the supplementary groups to just `gid`, then the group ID, then the
// user ID of the whole process (every thread). Returns the first failure;
// the user ID is untouched when the group could not be set.
base::Error dropPrivileges(int64_t uid, int64_t gid);

// The ID of the user or group called `name` in the system's databases
// (passwd and group, through NSS). Fails with "unknown user %q" / "unknown
// group %q" when there is none, and with the lookup's own error when the
// database cannot be read.
base::Result<int64_t> LookupUserID(std::string_view name);
base::Result<int64_t> LookupGroupID(std::string_view name);

// The numeric ID of -setuid / -setgid: the number as given, or the looked
// up name. An error names the option.
base::Result<int64_t> ResolveUserID(const AccountID& account);
base::Result<int64_t> ResolveGroupID(const AccountID& account);

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_DROPPRIV_H_
