// Opening and reopening the -logfile destination.
#include "server/log_file.h"

#include <fcntl.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"

namespace kestrum::server {

base::Result<int> OpenLogFile(const std::string& path) {
  // O_APPEND puts every write at the file's current end, so entries land after those of any other
  // writer, and the 0666 mode is reduced by the umask.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    // errno is read straight after open, before any other call can overwrite it.
    return base::OSError("open " + path, errno, base::ErrnoForm::kSystem);
  }
  return fd;
}

void ReopenLogFile(const std::string& path, base::Sink& sink) {
  base::Result<int> fd = OpenLogFile(path);
  if (!fd.ok()) {
    base::log::WriteEntry(
        {.message = base::FormatEscaped(
             "error reopening log file %q: %v; still writing to the file "
             "opened before",
             path, fd.error()),
         .level = base::log::Level::kError});
    return;
  }
  sink.Replace(*fd);
}

}  // namespace kestrum::server
