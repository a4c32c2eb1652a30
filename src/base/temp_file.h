// A temporary file that deletes itself: made and registered through
// TempFiles(), removed when its owner goes unless released first.
#ifndef KESTRUM_BASE_TEMP_FILE_H_
#define KESTRUM_BASE_TEMP_FILE_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/result.h"

namespace kestrum::base {

// A registered file, open until Close. Destruction closes the descriptor and
// deletes the file unless Remove or Release ran before. Errors name the
// path, with errno texts in the form given at creation. Move-only; not
// thread-safe.
class TempFile {
 public:
  // Makes one file through TempFiles().Create(path, create); `create` may
  // complete the name in place. Error: "<op> <path>: <errno text>", with the
  // path as `create` left it.
  static Result<TempFile> Create(std::string path,
                                 const std::function<int(std::string&)>& create,
                                 std::string_view op,
                                 ErrnoForm form = ErrnoForm::kLower);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  // The descriptor; -1 once closed.
  int fd() const { return fd_.get(); }

  // Writes all of `data`. Error: "write <path>: <errno text>".
  Error Write(std::string_view data);
  // Closes the descriptor (also when closing reports an error).
  // Error: "close <path>: <errno text>".
  Error Close();
  // Deletes the file now and drops it from TempFiles().
  // Error: "remove <path>: <errno text>".
  Error Remove();
  // Leaves the file in place at destruction; returns its path.
  const std::string& Release();

 private:
  TempFile(int fd, std::string path, ErrnoForm form)
      : fd_(fd), path_(std::move(path)), form_(form), owned_(true) {}

  // Deletes the file if it is still ours, ignoring failures.
  void Discard();

  UniqueFd fd_;
  std::string path_;
  ErrnoForm form_ = ErrnoForm::kLower;
  bool owned_ = false;
};

}  // namespace kestrum::base

#endif  // KESTRUM_BASE_TEMP_FILE_H_
