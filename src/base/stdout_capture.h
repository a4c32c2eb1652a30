// Test support: sends standard output to an unlinked temporary file while a
// capture lives. Included by tests only.
#ifndef KESTRUM_BASE_STDOUT_CAPTURE_H_
#define KESTRUM_BASE_STDOUT_CAPTURE_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kestrum::base {

class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    char path[] = "/tmp/kestrum-stdout-XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd_, STDOUT_FILENO);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Restores standard output and returns what was written meanwhile.
  std::string Finish() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::string out;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(fd_, buf, sizeof(buf), at)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    close(fd_);
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace kestrum::base

#endif  // KESTRUM_BASE_STDOUT_CAPTURE_H_
