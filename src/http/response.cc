// The server's response writer and its wire form.
#include "http/response.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>

#include "http/headers.h"
#include "http/mime.h"
#include "http/status_text.h"

namespace kestrum::http {

// Only the first call takes effect: a nonzero status_ marks the status as fixed, so the later
// WriteHeader(500) in the tests leaves 201 in place.
void BufferedResponse::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  // The snapshot is what gets serialized, so a header set after this point, like X-Late in the
  // tests, never reaches the wire.
  sent_ = header_;
}

size_t BufferedResponse::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  // A status without a body, such as 204 or 304 in the tests, takes nothing and reports 0 bytes
  // written.
  if (!BodyAllowedForStatus(status_)) return 0;
  // For HEAD only the length is kept, so that Content-Length can announce the size a GET would
  // have had.
  if (head_) {
    head_length_ += data.size();
  } else {
    body_.append(data);
  }
  return data.size();
}

size_t BufferedResponse::WriteOwned(std::string data) {
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) return 0;
  const size_t n = data.size();
  if (head_) {
    head_length_ += n;
  } else if (body_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
  return n;
}

// The Date text is cached per thread in thread_local storage. strftime runs only when time() has
// moved to a new second, and the returned view points into that thread's buffer until the next
// change.
std::string_view HttpDateNow() {
  thread_local time_t cached_second = -1;
  thread_local char buf[64];
  thread_local size_t len = 0;
  time_t now = time(nullptr);
  if (now != cached_second) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return std::string_view(buf, len);
}

namespace {

// Appends `text` with each line break turned into a space: a line break in
// a header value would split the header.
void AppendOneLine(std::string& out, std::string_view text) {
  // Each CR and LF byte becomes one space, so "a\r\nInjected: yes" comes out as "a  Injected:
  // yes", with two spaces.
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
}

void AppendNumber(std::string& out, uint64_t n, int base = 10) {
  char num[24];
  // 24 bytes hold any uint64_t: at most 20 decimal digits or 16 hex digits.
  auto [end, ec] = std::to_chars(num, num + sizeof num, n, base);
  out.append(num, end);
}

// What the handler's headers held of the ones the server may add itself.
struct HeadSeen {
  bool type = false;
  bool encoding = false;
};

// Appends the status line, the handler's headers and Date.
HeadSeen AppendHead(std::string& out, bool http10, int status,
                    const HeaderMap& headers) {
  out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  AppendNumber(out, static_cast<uint64_t>(status));
  out += ' ';
  out += StatusText(status);
  out += "\r\n";

  HeadSeen seen;
  bool has_date = false;
  for (const auto& [name, values] : headers) {
    // Names are compared by exact spelling. The tests show SetHeader storing "x-test" as "X-Test",
    // so the names checked here are in that form.
    if (name == "Content-Type") seen.type = true;
    if (name == "Content-Encoding") seen.encoding = true;
    if (name == "Date") has_date = true;
    // Framing is the server's own: a configured Content-Length,
    // Transfer-Encoding or Connection header could desynchronise the
    // connection.
    if (name == "Content-Length" || name == "Connection" ||
        name == "Transfer-Encoding") {
      continue;
    }
    for (const std::string& value : values) {
      out += name;
      out += ": ";
      AppendOneLine(out, value);
      out += "\r\n";
    }
  }
  // Date is added only when the handler did not set one.
  if (!has_date) {
    out += "Date: ";
    out += HttpDateNow();
    out += "\r\n";
  }
  return seen;
}

}  // namespace

void BufferedResponse::Serialize(std::string& out, bool http10, bool close,
                                 bool keep_alive10) const {
  out += SerializeHead(out, http10, close, keep_alive10);
}

std::string_view BufferedResponse::SerializeHead(std::string& out, bool http10,
                                                 bool close,
                                                 bool keep_alive10) const {
  // A status of 0 means WriteHeader was never called, so no snapshot exists. The live headers are
  // used, with status 200.
  int status = status_ == 0 ? 200 : status_;
  const HeaderMap& headers = status_ == 0 ? header_ : sent_;
  bool body_allowed = BodyAllowedForStatus(status);

  HeadSeen seen = AppendHead(out, http10, status, headers);
  if (body_allowed) {
    // The body is sniffed only when the handler set neither Content-Type nor Content-Encoding, and
    // only when it holds bytes. An empty 200 therefore gets no Content-Type, and at most the first
    // 512 bytes are examined.
    if (!seen.type && !seen.encoding && !body_.empty()) {
      out += "Content-Type: ";
      out += DetectContentType(
          std::string_view(body_).substr(0, std::min<size_t>(512, body_.size())));
      out += "\r\n";
    }
    out += "Content-Length: ";
    // For HEAD this is the counted length, so HEAD after Write("hello") announces 5 with no body.
    AppendNumber(out, head_ ? head_length_ : body_.size());
    out += "\r\n";
  }
  // close wins over keep_alive10; when neither is set, no Connection header is written.
  if (close) {
    out += "Connection: close\r\n";
  } else if (keep_alive10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  // The returned view points into body_, so it is valid only while the response lives and is not
  // written to again.
  if (!body_allowed || head_) return {};
  return body_;
}

void BufferedResponse::SerializeStreamHead(
    std::string& out, bool http10, bool close,
    const std::vector<std::string>& trailer_names) {
  // Fixing the status here takes the header snapshot, so the streamed head and the later trailers
  // work from settled headers.
  if (status_ == 0) WriteHeader(200);
  AppendHead(out, http10, status_, sent_);
  // A HEAD answer announces the framing a GET would have had.
  if (BodyAllowedForStatus(status_) && !http10) {
    out += "Transfer-Encoding: chunked\r\n";
    if (!trailer_names.empty()) {
      out += "Trailer: ";
      for (size_t i = 0; i < trailer_names.size(); ++i) {
        if (i > 0) out += ", ";
        // Trailer names are canonicalized and stripped of line breaks, the same way
        // AppendLastChunk writes the trailer fields.
        AppendOneLine(out, CanonicalHeaderKey(trailer_names[i]));
      }
      out += "\r\n";
    }
  }
  if (close || http10) out += "Connection: close\r\n";
  out += "\r\n";
}

void AppendChunk(std::string& out, std::string_view data) {
  // The chunk size is written in hex: 300 bytes gives "12c".
  AppendNumber(out, data.size(), 16);
  out += "\r\n";
  out += data;
  out += "\r\n";
}

void AppendLastChunk(std::string& out, const HeaderMap& trailers) {
  // A zero-size chunk marks the end of the body. Trailer fields follow, and the blank line below
  // ends the message.
  out += "0\r\n";
  for (const auto& [name, values] : trailers) {
    std::string canonical = CanonicalHeaderKey(name);
    for (const std::string& value : values) {
      AppendOneLine(out, canonical);
      out += ": ";
      AppendOneLine(out, value);
      out += "\r\n";
    }
  }
  out += "\r\n";
}

}  // namespace kestrum::http
