// The -logfile destination: opened at start-up, opened again on USR1 and HUP
// so that a rotated file is followed by a fresh one at the same path.
#ifndef KESTRUM_SERVER_LOG_FILE_H_
#define KESTRUM_SERVER_LOG_FILE_H_

#include <string>

#include "base/log.h"
#include "base/result.h"

namespace kestrum::server {

// Opens `path` for appending, creating it with mode 0666 less the umask, and
// close-on-exec so that no command inherits it. Fails with the OS error
// ("open <path>: <reason>").
base::Result<int> OpenLogFile(const std::string& path);

// Opens `path` again and makes `sink` write to the new descriptor, closing
// the old one. Entries written meanwhile from other threads land whole in
// the old file or the new one. When the file cannot be opened, `sink` keeps
// its descriptor and one error entry in the process log says why.
void ReopenLogFile(const std::string& path, base::Sink& sink);

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_LOG_FILE_H_
