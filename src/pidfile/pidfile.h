// The PID file: records the server's process ID and refuses to start over
// a live one.
#ifndef KESTRUM_PIDFILE_PIDFILE_H_
#define KESTRUM_PIDFILE_PIDFILE_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace kestrum::pidfile {

class PIDFile {
 public:
  const std::string& path() const { return path_; }
  // Deletes the file (or an empty directory at the path). The error names
  // the path.
  base::Error Remove() const;

 private:
  friend base::Result<PIDFile> New(const std::string& path);
  explicit PIDFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Refuses when the file names a running process ("pid file found, ensure
// kestrum is not running or delete <path>"); otherwise creates the parent
// directories (0755) and writes the current process ID without a line end
// (a new file gets mode 0644, an existing one keeps its mode). A symbolic
// link at the path is neither read nor written through: "open <path>: is a
// symbolic link".
base::Result<PIDFile> New(const std::string& path);

// No objection when the file cannot be read (a symbolic link is not
// followed) or holds no number; an error when it names a process that
// exists.
base::Error checkPIDFileAlreadyExists(const std::string& path);
// True when /proc/<pid> exists.
bool processExists(int64_t pid);
// Creates `path` and every missing ancestor with `mode`; an existing
// directory is fine, an ancestor that is not a directory is an error.
base::Error MkdirAll(const std::string& path, unsigned mode);

}  // namespace kestrum::pidfile

#endif  // KESTRUM_PIDFILE_PIDFILE_H_
