// Multipart parsing: boundary scanning, part headers and the memory budget.
#include "request/multipart.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "base/file.h"
#include "base/grow_string.h"
#include "base/strings.h"
#include "base/temp_file.h"
#include "http/headers.h"
#include "request/delimiter_search.h"

namespace kestrum::request {
namespace {

// How much of the body is asked for per read into the parser's buffer.
constexpr size_t kChunkSize = 64 * 1024;
// How far ahead of its data a file part read in place is grown (and so
// zeroed) when less than a chunk of room is left: little enough to be
// still in cache when the reads fill it, large enough that a read takes
// whatever the socket holds.
constexpr size_t kInPlaceStep = 256 * 1024;
// Largest header block of one part, blank line included.
constexpr size_t kMaxHeaderBytes = 10000;
// Memory granted to text fields on top of the caller's budget.
constexpr int64_t kTextReserve = 10485760;
// Bookkeeping charged for every kept part, so that a flood of tiny parts
// cannot hold more memory than the budget admits.
constexpr int64_t kPartOverhead = 100;
// Longest run of spaces and tabs taken as padding after a boundary. A longer
// run makes the line ordinary content, which keeps the scan buffer bounded.
constexpr size_t kMaxPadding = 1024;

base::Error Fail(std::string_view what) {
  return base::Error::New("multipart: " + std::string(what));
}

base::Error UnexpectedEOF() { return Fail("unexpected EOF in body"); }

base::Error TooLarge() { return Fail("message too large"); }

bool IsSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) !=
         std::string_view::npos;
}

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 32 && u < 127 && !IsSpecial(c);
}

std::string_view TrimBlanks(std::string_view s) { return base::Trim(s, " \t"); }

std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Reads a quoted string that starts at s[0] == '"'. A backslash escapes the
// quote, the backslash and the other special characters; before anything
// else it is kept, so that file names with unescaped Windows paths survive.
std::optional<std::string> ConsumeQuoted(std::string_view& s) {
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && IsSpecial(s[i + 1])) c = s[++i];
    out.push_back(c);
  }
  return std::nullopt;
}

struct MediaType {
  std::string type;                                        // lower case
  std::map<std::string, std::string, std::less<>> params;  // lower-case names
};

// Parses "type[/subtype] *(; name=value)" where a value is a token or a
// quoted string. A trailing semicolon is allowed; a repeated name is not.
base::Result<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  std::string_view type = TrimBlanks(v.substr(0, semi));
  std::string_view rest = type;
  bool valid = !ConsumeToken(rest).empty();
  if (valid && !rest.empty()) {
    valid = rest.front() == '/';
    rest.remove_prefix(1);
    valid = valid && !ConsumeToken(rest).empty() && rest.empty();
  }
  if (!valid) return Fail("malformed media type");
  mt.type = base::ToLowerASCII(type);

  rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  for (;;) {
    rest = base::TrimLeft(rest, " \t");
    if (rest.empty()) break;
    if (rest.front() != ';') return Fail("malformed media parameter");
    rest = base::TrimLeft(rest.substr(1), " \t");
    if (rest.empty()) break;
    std::string name = base::ToLowerASCII(ConsumeToken(rest));
    rest = base::TrimLeft(rest, " \t");
    if (name.empty() || rest.empty() || rest.front() != '=') {
      return Fail("malformed media parameter");
    }
    rest = base::TrimLeft(rest.substr(1), " \t");
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::optional<std::string> quoted = ConsumeQuoted(rest);
      if (!quoted) return Fail("malformed media parameter");
      value = std::move(*quoted);
    } else {
      std::string_view token = ConsumeToken(rest);
      if (token.empty()) return Fail("malformed media parameter");
      value = token;
    }
    if (!mt.params.emplace(std::move(name), std::move(value)).second) {
      return Fail("duplicate media parameter");
    }
  }
  return mt;
}

struct Disposition {
  std::string name;      // the form name; empty when there is none
  std::string filename;  // empty when the part is not a file
};

// A disposition that does not parse, or is not form-data, names nothing, so
// its part is skipped like one without a name.
Disposition ParseDisposition(std::string_view value) {
  base::Result<MediaType> mt = ParseMediaType(value);
  if (!mt.ok() || mt->type != "form-data") return {};
  Disposition d;
  if (auto it = mt->params.find("name"); it != mt->params.end()) {
    d.name = it->second;
  }
  if (auto it = mt->params.find("filename"); it != mt->params.end()) {
    d.filename = it->second;
  }
  return d;
}

// Creates "multipart-XXXXXX" exclusively, mode 0600, in $TMPDIR or /tmp.
base::Result<base::TempFile> CreateSpoolFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  path += "/multipart-XXXXXX";
  return base::TempFile::Create(
      std::move(path),
      [](std::string& p) { return ::mkostemp(p.data(), O_CLOEXEC); }, "create",
      base::ErrnoForm::kSystem);
}

}  // namespace

// Reads one body. The buffer holds only what is not yet decided: at most a
// read (a chunk, or a read into a file part) plus a possible delimiter (or
// one part's header block).
class MultipartParser {
 public:
  MultipartParser(http::BodyReader& body, std::string_view boundary,
                  int64_t max_memory, int64_t max_files, bool fast)
      : body_(body),
        fast_(fast),
        max_files_(max_files),
        delimiter_("\r\n--" + std::string(boundary)),
        file_left_(max_memory),
        form_(std::make_unique<MultipartForm>()) {
    total_left_ =
        max_memory > std::numeric_limits<int64_t>::max() - kTextReserve
            ? std::numeric_limits<int64_t>::max()
            : std::max<int64_t>(0, max_memory + kTextReserve);
  }

  boost::asio::awaitable<base::Result<std::unique_ptr<MultipartForm>>> Parse() {
    // The delimiter starts with a line end; with one placed before the body
    // a boundary on its first line is found like every later one.
    buf_ = "\r\n";
    end_ = buf_.size();
    base::Result<bool> closed = co_await ScanContent();  // the preamble
    while (closed.ok() && !*closed) {
      MultiMap headers;
      if (base::Error e = co_await ReadHeaders(&headers); !e.ok()) co_return e;
      if (base::Error e = StartPart(std::move(headers)); !e.ok()) co_return e;
      // The header block's blank line was left in the buffer: its line end
      // may be the start of the delimiter of an empty part.
      skip_ = 2;
      closed = co_await ScanContent();
      if (closed.ok()) {
        if (base::Error e = FinishPart(); !e.ok()) co_return e;
      }
    }
    // On failure form_ dies with this parser and takes its files along.
    if (!closed.ok()) co_return closed.error();
    co_return std::move(form_);
  }

 private:
  enum class Ending { kNeedMore, kNone, kNext, kFinal };
  struct Match {
    Ending ending;
    size_t length = 0;  // bytes after the delimiter that belong to it
  };

  std::string_view Pending() const {
    return std::string_view(buf_.data() + start_, end_ - start_);
  }
  void Consume(size_t n) { start_ += n; }

  // Appends the next chunk of the body; false at its end.
  boost::asio::awaitable<base::Result<bool>> Fill() {
    if (eof_) co_return false;
    // Pending bytes move to the front; the storage only grows when pending
    // bytes and a chunk do not fit in it.
    if (start_ > 0) {
      std::copy(buf_.begin() + start_, buf_.begin() + end_, buf_.begin());
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() < end_ + kChunkSize) buf_.resize(end_ + kChunkSize);
    base::Result<size_t> n =
        co_await body_.Read(buf_.data() + end_, kChunkSize);
    if (!n.ok()) co_return n.error();
    end_ += *n;
    if (*n == 0) eof_ = true;
    co_return *n != 0;
  }

  // Decides what follows "\r\n--boundary": "--" closes the form; spaces or
  // tabs and a line end start the next part; anything else makes it content.
  Match MatchEnding(std::string_view rest) const {
    if (rest.starts_with("--")) return {Ending::kFinal, 2};
    if (rest.size() < 2 && std::string_view("--").starts_with(rest)) {
      return {eof_ ? Ending::kNone : Ending::kNeedMore};
    }
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (i > kMaxPadding) return {Ending::kNone};
    if (i == rest.size() || (rest[i] == '\r' && i + 1 == rest.size())) {
      return {eof_ ? Ending::kNone : Ending::kNeedMore};
    }
    if (rest[i] == '\r' && rest[i + 1] == '\n') return {Ending::kNext, i + 2};
    return {Ending::kNone};
  }

  // Passes the current part's content to Sink up to the next delimiter and
  // consumes that delimiter's line. True when it was the closing one.
  boost::asio::awaitable<base::Result<bool>> ScanContent() {
    const size_t dlen = delimiter_.size();
    for (;;) {
      std::string_view data = Pending();
      size_t pos = fast_ ? FindDelimiter(data, delimiter_)
                         : FindDelimiterPlain(data, delimiter_);
      if (pos == std::string_view::npos) {
        // The tail may be the start of a delimiter cut by the chunking.
        size_t keep = std::min(data.size(), dlen - 1);
        if (base::Error e = Emit(data.size() - keep); !e.ok()) co_return e;
        if (CanReadInPlace()) {
          if (base::Error e = co_await ReadInPlace(); !e.ok()) co_return e;
          continue;
        }
      } else if (pos > 0) {
        if (base::Error e = Emit(pos); !e.ok()) co_return e;
        continue;
      } else {
        Match m = MatchEnding(data.substr(dlen));
        if (m.ending == Ending::kFinal || m.ending == Ending::kNext) {
          Consume(dlen + m.length);
          skip_ = 0;
          co_return m.ending == Ending::kFinal;
        }
        if (m.ending == Ending::kNone) {
          if (base::Error e = Emit(dlen); !e.ok()) co_return e;
          continue;
        }
      }
      if (eof_) co_return UnexpectedEOF();
      base::Result<bool> more = co_await Fill();
      if (!more.ok()) co_return more.error();
    }
  }

  // Whether the rest of the current part can be read straight into its
  // string: a file part kept in memory with room reserved for it, whose
  // header line end has been skipped, before the end of the body.
  bool CanReadInPlace() const {
    return fast_ && kind_ == PartKind::kFile && !spool_ && skip_ == 0 &&
           !eof_ && file_.content.size() < in_place_room_;
  }

  // Reads the body into the file part's own string, searching for the
  // delimiter there, until it turns up, the body ends or the reserved room
  // is used up; so the content is copied once, by the kernel. The pending
  // bytes (fewer than a delimiter) go first. What may begin a delimiter,
  // and all that follows it, goes back to the buffer for ScanContent, whose
  // rules decide it; the bytes before are content, charged as Sink would.
  boost::asio::awaitable<base::Error> ReadInPlace() {
    std::string& content = file_.content;
    const size_t dlen = delimiter_.size();
    const size_t kept = content.size();
    content.append(Pending());
    Consume(end_ - start_);
    size_t filled = content.size();  // the rest is room for reads
    size_t from = kept;  // no delimiter starts before
    size_t found = std::string_view::npos;
    while (filled < in_place_room_) {
      if (content.size() - filled < kChunkSize) {
        base::GrowForOverwrite(content,
                               std::min(in_place_room_, filled + kInPlaceStep));
      }
      base::Result<size_t> n =
          co_await body_.Read(content.data() + filled, content.size() - filled);
      if (!n.ok()) co_return n.error();
      if (*n == 0) {
        eof_ = true;
        break;
      }
      filled += *n;
      std::string_view fresh(content.data() + from, filled - from);
      found = FindDelimiter(fresh, delimiter_);
      if (found != std::string_view::npos) {
        found += from;
        break;
      }
      from = std::max(from, filled - std::min(filled, dlen - 1));
    }
    const size_t undecided =
        found != std::string_view::npos
            ? found
            : std::max(kept, filled - std::min(filled, dlen - 1));
    // Pending is empty, so the buffer takes these bytes at its front.
    start_ = 0;
    end_ = filled - undecided;
    if (buf_.size() < end_) buf_.resize(end_);
    std::copy(content.data() + undecided, content.data() + filled,
              buf_.data());
    content.resize(undecided);
    // Within the room reserved at the part's start, which the budget held.
    auto n = static_cast<int64_t>(undecided - kept);
    file_left_ -= n;
    total_left_ -= n;
    // The room is used up (the body is longer than its hint said): the
    // rest of the part goes the plain way, which spools it if need be.
    if (found == std::string_view::npos && !eof_) in_place_room_ = 0;
    co_return base::Error();
  }

  // Reads header lines up to the blank line, which stays in the buffer.
  boost::asio::awaitable<base::Error> ReadHeaders(MultiMap* headers) {
    size_t used = 0;
    std::string* last = nullptr;
    for (;;) {
      std::string_view data = Pending();
      size_t eol = data.find("\r\n");
      if (eol == std::string_view::npos) {
        if (used + data.size() > kMaxHeaderBytes) {
          co_return Fail("part header too large");
        }
        if (eof_) co_return UnexpectedEOF();
        base::Result<bool> more = co_await Fill();
        if (!more.ok()) co_return more.error();
        continue;
      }
      used += eol + 2;
      if (used > kMaxHeaderBytes) co_return Fail("part header too large");
      if (eol == 0) co_return base::Error();
      base::Error e = AddHeaderLine(data.substr(0, eol), headers, &last);
      Consume(eol + 2);
      if (!e.ok()) co_return e;
    }
  }

  static base::Error AddHeaderLine(std::string_view line, MultiMap* headers,
                                   std::string** last) {
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return Fail("malformed part header line");
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line continues the previous header's value.
      if (*last == nullptr) return Fail("malformed part header line");
      std::string_view more = TrimBlanks(line);
      if (!more.empty() && !(*last)->empty()) (*last)->push_back(' ');
      (*last)->append(more);
      return {};
    }
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return Fail("malformed part header line");
    }
    std::vector<std::string>& values =
        (*headers)[http::CanonicalHeaderKey(name)];
    values.emplace_back(TrimBlanks(line.substr(colon + 1)));
    *last = &values.back();
    return {};
  }

  base::Error Charge(int64_t n) {
    if (n > total_left_) return TooLarge();
    total_left_ -= n;
    return {};
  }

  base::Error StartPart(MultiMap headers) {
    kind_ = PartKind::kDiscard;
    text_.clear();
    file_ = MultipartFile();
    in_place_room_ = 0;
    auto it = headers.find("Content-Disposition");
    Disposition d;
    if (it != headers.end() && !it->second.empty()) {
      d = ParseDisposition(it->second.front());
    }
    if (d.name.empty()) return {};
    name_ = std::move(d.name);
    int64_t cost = kPartOverhead + static_cast<int64_t>(name_.size());
    if (d.filename.empty()) {
      kind_ = PartKind::kText;
      return Charge(cost);
    }
    // A file part keeps its headers, so they are paid for too.
    cost += static_cast<int64_t>(d.filename.size());
    for (const auto& [key, values] : headers) {
      for (const std::string& v : values) {
        cost += static_cast<int64_t>(key.size() + v.size());
      }
    }
    if (max_files_ > 0 && ++files_ > max_files_) {
      return Fail("too many file parts");
    }
    kind_ = PartKind::kFile;
    file_.filename = std::move(d.filename);
    file_.headers = std::move(headers);
    if (base::Error e = Charge(cost); !e.ok()) return e;
    // A part that may take the rest of a body of known length gets room for
    // it at once, as much of it as may stay in memory: no copies as its
    // string grows, and the body can be read straight into it. (The rest
    // of the body holds at least the closing delimiter too, so a part of
    // just the budget's size would get no room if the whole rest had to fit.)
    if (std::optional<uint64_t> left = body_.Remaining()) {
      const uint64_t most = *left + (end_ - start_);
      const auto room = static_cast<uint64_t>(
          std::max<int64_t>(0, std::min(file_left_, total_left_)));
      in_place_room_ = static_cast<size_t>(std::min(most, room));
      file_.content.reserve(in_place_room_);
    }
    return {};
  }

  base::Error FinishPart() {
    PartKind kind = std::exchange(kind_, PartKind::kDiscard);
    if (kind == PartKind::kText) {
      form_->values[name_].push_back(std::move(text_));
    } else if (kind == PartKind::kFile) {
      if (spool_) {
        // Kept by the form from here on, whether or not closing succeeds.
        base::Error e = spool_->Close();
        form_->temp_files_.push_back(std::move(*spool_));
        spool_.reset();
        if (!e.ok()) return e;
      }
      // The room reserved at the start may be far more than the part took
      // (a small part early in a long body): it is given back.
      std::string& content = file_.content;
      if (content.capacity() - content.size() >
          std::max(kChunkSize, content.size() / 8)) {
        content.shrink_to_fit();
      }
      form_->files[name_].push_back(std::move(file_));
    }
    return {};
  }

  // Hands the first n pending bytes, less any still to skip, to Sink.
  base::Error Emit(size_t n) {
    std::string_view data = Pending().substr(0, n);
    size_t skipped = std::min(skip_, data.size());
    data.remove_prefix(skipped);
    skip_ -= skipped;
    base::Error e = data.empty() ? base::Error() : Sink(data);
    Consume(n);
    return e;
  }

  base::Error Sink(std::string_view data) {
    auto n = static_cast<int64_t>(data.size());
    switch (kind_) {
      case PartKind::kDiscard:
        return {};
      case PartKind::kText:
        if (base::Error e = Charge(n); !e.ok()) return e;
        text_.append(data);
        return {};
      case PartKind::kFile:
        break;
    }
    if (!spool_) {
      int64_t room = std::min(file_left_, total_left_);
      if (n <= room) {
        file_left_ -= n;
        total_left_ -= n;
        file_.content.append(data);
        return {};
      }
      base::Result<base::TempFile> temp = CreateSpoolFile();
      if (!temp.ok()) return temp.error();
      // Owned by the parser until the part ends, so that a failure before
      // then removes it.
      spool_ = std::move(*temp);
      file_.temp_path = spool_->path();
      if (base::Error e = spool_->Write(file_.content); !e.ok()) return e;
      // The whole part now lives on disk; its memory goes back to the budget.
      auto held = static_cast<int64_t>(file_.content.size());
      file_left_ += held;
      total_left_ += held;
      std::string().swap(file_.content);
    }
    return spool_->Write(data);
  }

  enum class PartKind { kDiscard, kText, kFile };

  http::BodyReader& body_;
  const bool fast_;  // read file parts in place, search with FindDelimiter
  const int64_t max_files_;  // 0: no limit
  int64_t files_ = 0;        // file parts seen so far
  const std::string delimiter_;  // "\r\n--" + boundary
  std::string buf_;              // storage; buf_[start_, end_) is pending
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  size_t skip_ = 0;    // pending bytes that are not content (a header line end)
  int64_t file_left_;  // budget left for in-memory file content; may be < 0
  int64_t total_left_;  // budget left for everything kept in memory
  std::unique_ptr<MultipartForm> form_;

  // The part being read.
  PartKind kind_ = PartKind::kDiscard;
  std::string name_;
  std::string text_;
  MultipartFile file_;
  // The most the file part may hold in memory whatever comes: the room
  // reserved for it; 0 when none was.
  size_t in_place_room_ = 0;
  std::optional<base::TempFile> spool_;  // the file part's disk copy, if any
};

base::Result<std::string> MultipartFile::Open() const {
  if (temp_path.empty()) return content;
  return base::ReadFile(temp_path, {.form = base::ErrnoForm::kSystem});
}

base::Result<std::string> MultipartBoundary(std::string_view content_type) {
  base::Result<MediaType> mt = ParseMediaType(content_type);
  if (!mt.ok()) return mt.error();
  if (mt->type != "multipart/form-data") {
    return Fail("content type is not multipart/form-data");
  }
  auto it = mt->params.find("boundary");
  if (it == mt->params.end()) return Fail("no boundary in content type");
  if (it->second.empty() ||
      it->second.find_first_of("\r\n") != std::string::npos) {
    return Fail("invalid boundary in content type");
  }
  return it->second;
}

namespace {

boost::asio::awaitable<base::Result<std::unique_ptr<MultipartForm>>> Parse(
    http::BodyReader& body, std::string_view content_type, int64_t max_memory,
    int64_t max_files, bool fast) {
  base::Result<std::string> boundary = MultipartBoundary(content_type);
  if (!boundary.ok()) co_return boundary.error();
  MultipartParser parser(body, *boundary, max_memory, max_files, fast);
  co_return co_await parser.Parse();
}

}  // namespace

boost::asio::awaitable<base::Result<std::unique_ptr<MultipartForm>>>
ParseMultipartForm(http::BodyReader& body, std::string_view content_type,
                   int64_t max_memory, int64_t max_files) {
  return Parse(body, content_type, max_memory, max_files, true);
}

boost::asio::awaitable<base::Result<std::unique_ptr<MultipartForm>>>
ParseMultipartFormPlain(http::BodyReader& body, std::string_view content_type,
                        int64_t max_memory, int64_t max_files) {
  return Parse(body, content_type, max_memory, max_files, false);
}

}  // namespace kestrum::request
