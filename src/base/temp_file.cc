// Self-deleting temporary files.
#include "base/temp_file.h"

#include <cerrno>
#include <utility>

#include "base/temp_registry.h"

namespace kestrum::base {

// Wraps a descriptor and path made through the TempFiles() registry: Create turns a negative
// return into an OSError carrying its negated value, and the owned_ flag decides whether Discard,
// run at destruction and before move-assignment, removes the file. Moves hand ownership over and
// clear it in the source, so only one object deletes the file.
Result<TempFile> TempFile::Create(
    std::string path, const std::function<int(std::string&)>& create,
    std::string_view op, ErrnoForm form) {
  int fd = TempFiles().Create(path, create);
  if (fd < 0) return OSError(std::string(op) + " " + path, -fd, form);
  return TempFile(fd, std::move(path), form);
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      form_(other.form_),
      owned_(std::exchange(other.owned_, false)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    form_ = other.form_;
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

TempFile::~TempFile() { Discard(); }

void TempFile::Discard() {
  fd_.reset();
  if (std::exchange(owned_, false)) (void)TempFiles().Remove(path_);
}

Error TempFile::Write(std::string_view data) {
  if (!fd_.valid()) return OSError("write " + path_, EBADF, form_);
  return WriteAll(fd_.get(), data, path_, form_);
}

Error TempFile::Close() {
  if (int err = fd_.Close(); err != 0) {
    return OSError("close " + path_, err, form_);
  }
  return {};
}

Error TempFile::Remove() {
  // Ownership is dropped before the removal is tried, so a failed Remove is not retried at
  // destruction.
  owned_ = false;
  if (int err = TempFiles().Remove(path_); err != 0) {
    return OSError("remove " + path_, err, form_);
  }
  return {};
}

const std::string& TempFile::Release() {
  owned_ = false;
  return path_;
}

}  // namespace kestrum::base
