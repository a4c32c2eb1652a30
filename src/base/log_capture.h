// Test support: sends the process log to an unlinked temporary file while a
// capture lives. Included by tests only.
#ifndef KESTRUM_BASE_LOG_CAPTURE_H_
#define KESTRUM_BASE_LOG_CAPTURE_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace kestrum::base {

class LogCapture {
 public:
  // Entries are written without a prefix while the capture lives.
  LogCapture() : previous_(log::Output()) {
    char path[] = "/tmp/kestrum-log-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) std::abort();
    unlink(path);
    sink_ = std::make_shared<Sink>(fd, true);
    log::SetPrefix("");
    log::SetOutput(sink_);
  }
  ~LogCapture() { log::SetOutput(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, as written.
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(sink_->fd(), buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

  // The lines written so far, each without the "YYYY/MM/DD HH:MM:SS " stamp
  // that starts an entry (lines that continue an entry have none).
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text = Text();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      lines.push_back(Unstamped(std::string_view(text).substr(pos, end - pos)));
      pos = end + 1;
    }
    return lines;
  }

  // Text() with the stamp removed from every line that starts with one.
  std::string Messages() const {
    std::string out;
    std::string text = Text();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      end = end == std::string::npos ? text.size() : end + 1;
      out += Unstamped(std::string_view(text).substr(pos, end - pos));
      pos = end;
    }
    return out;
  }

 private:
  static std::string Unstamped(std::string_view line) {
    constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
    if (line.size() < kShape.size()) return std::string(line);
    for (size_t i = 0; i < kShape.size(); ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) {
        return std::string(line);
      }
    }
    return std::string(line.substr(kShape.size()));
  }

  std::shared_ptr<Sink> previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace kestrum::base

#endif  // KESTRUM_BASE_LOG_CAPTURE_H_
