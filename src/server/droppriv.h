// Dropping root rights after the listening socket is open.
#ifndef KESTRUM_SERVER_DROPPRIV_H_
#define KESTRUM_SERVER_DROPPRIV_H_

#include <cstdint>

#include "base/error.h"

namespace kestrum::server {

// Sets the supplementary groups to just `gid`, then the group ID, then the
// user ID of the whole process (every thread). Returns the first failure;
// the user ID is untouched when the group could not be set.
base::Error dropPrivileges(int64_t uid, int64_t gid);

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_DROPPRIV_H_
