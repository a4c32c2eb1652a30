// Temporary files handed to hook commands: exclusive creation under
// random names, writing and closing.
#ifndef KESTRUM_EXEC_TEMP_FILE_H_
#define KESTRUM_EXEC_TEMP_FILE_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kestrum::exec {

// A newly created file, open for writing until Close. Destruction closes
// it if still open; the file itself stays until Remove.
class TempFile {
 public:
  // Creates a file that did not exist, mode 0600 (before the umask), in
  // `dir`, or in $TMPDIR (else /tmp) when `dir` is empty. A relative `dir`
  // is taken from the current directory and the path made absolute. The
  // name is `pattern` followed by nine random decimal digits, or the digits
  // replace the last "*" of `pattern`. Collisions draw new digits, 10000
  // attempts in all. Errors: "open <path>: <reason>", and
  // "createtemp <pattern>: pattern contains path separator",
  // "createtemp: pattern holds a NUL byte" and "createtemp: directory holds
  // a NUL byte". The path is registered in base::TempFiles() until
  // RemoveFile, so that a process ending on a signal removes the file too.
  static base::Result<TempFile> Create(std::string_view dir,
                                       std::string_view pattern);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }

  // Writes all of `data`. Error: "write <path>: <reason>".
  base::Error Write(std::string_view data);
  // Closes the descriptor (also when closing reports an error).
  // Error: "close <path>: <reason>".
  base::Error Close();
  // Deletes the file by its path. Error: "remove <path>: <reason>".
  base::Error Remove() const;

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Deletes the file at `path` and drops it from base::TempFiles().
// Error: "remove <path>: <reason>".
base::Error RemoveFile(const std::string& path);

}  // namespace kestrum::exec

#endif  // KESTRUM_EXEC_TEMP_FILE_H_
