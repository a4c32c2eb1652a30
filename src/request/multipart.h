// Streaming multipart/form-data parser with a memory budget and temp files.
#ifndef KESTRUM_REQUEST_MULTIPART_H_
#define KESTRUM_REQUEST_MULTIPART_H_

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/temp_file.h"
#include "http/handler.h"
#include "request/request.h"

namespace kestrum::request {

// One file part of a form: a part whose Content-Disposition names a
// non-empty file name. Exactly one of `content` (in memory) and `temp_path`
// (spooled to disk) holds the data; `temp_path` is empty for in-memory parts.
struct MultipartFile {
  std::string filename;  // as sent; only data, never used as a path
  MultiMap headers;      // the part's headers, canonical names, values in order
  std::string content;   // the content, when kept in memory
  std::string temp_path;  // the temporary file holding the content, if spooled

  // The whole content, from memory or read from the temporary file. Fails
  // with a generic Error when the file cannot be opened or read.
  base::Result<std::string> Open() const;
};

class MultipartParser;

// A parsed form. It owns the temporary files of its file parts and removes
// them when destroyed, so it must outlive every use of a `temp_path`.
// Move-only; not safe for concurrent mutation.
class MultipartForm {
 public:
  MultipartForm() = default;
  MultipartForm(MultipartForm&& other) noexcept = default;
  MultipartForm& operator=(MultipartForm&& other) noexcept = default;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  MultiMap values;  // text fields: name -> values in the order sent
  std::map<std::string, std::vector<MultipartFile>, std::less<>>
      files;  // file fields: name -> parts in the order sent

 private:
  friend class MultipartParser;

  // The temporary files of the spooled file parts.
  std::vector<base::TempFile> temp_files_;
};

// The boundary parameter of a Content-Type value whose media type is
// multipart/form-data (compared ignoring ASCII case; the boundary may be a
// quoted string). Fails with a generic Error when the value is not
// multipart/form-data, its parameters are malformed, or the boundary is
// missing or empty.
base::Result<std::string> MultipartBoundary(std::string_view content_type);

// Reads and parses a multipart/form-data body whose boundary comes from
// `content_type`. Parts without a form name are skipped; parts without a file
// name are text fields. A file part stays in memory while it fits in what is
// left of `max_memory`, else it is written whole to a new file
// "multipart-*" in $TMPDIR (or /tmp), mode 0600, registered in
// base::TempFiles() while it exists. Text fields plus in-memory
// file parts (with their names and headers) may take at most
// `max_memory` + 10 MiB; beyond that the parse fails, as it does when the
// form has more than `max_files` file parts (0: no limit). Also fails on a
// malformed or truncated body, a read error of `body`, or a temporary-file
// error; on failure no temporary file is left behind. Generic Errors,
// except that a read error of `body` is passed on as it is.
// `body` and `content_type` must stay valid until the coroutine completes.
boost::asio::awaitable<base::Result<std::unique_ptr<MultipartForm>>>
ParseMultipartForm(http::BodyReader& body, std::string_view content_type,
                   int64_t max_memory, int64_t max_files = 0);

// ParseMultipartForm the plain way, the reference for it in tests: every
// byte goes through the parser's buffer, delimiters are searched with
// FindDelimiterPlain. Same results, same errors.
boost::asio::awaitable<base::Result<std::unique_ptr<MultipartForm>>>
ParseMultipartFormPlain(http::BodyReader& body, std::string_view content_type,
                        int64_t max_memory, int64_t max_files = 0);

}  // namespace kestrum::request

#endif  // KESTRUM_REQUEST_MULTIPART_H_
