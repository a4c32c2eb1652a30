// The server's response writer and its wire form.
#include "http/response.h"

#include <charconv>
#include <ctime>

#include "http/mime.h"
#include "http/status_text.h"

namespace kestrum::http {

void BufferedResponse::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

size_t BufferedResponse::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) return 0;
  if (head_) {
    head_length_ += data.size();
  } else {
    body_.append(data);
  }
  return data.size();
}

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

void BufferedResponse::Serialize(std::string& out, bool http10, bool close,
                                 bool keep_alive10) const {
  int status = status_ == 0 ? 200 : status_;
  const HeaderMap& headers = status_ == 0 ? header_ : sent_;
  bool body_allowed = BodyAllowedForStatus(status);

  out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char num[24];
  auto [end, ec] = std::to_chars(num, num + sizeof num, status);
  out.append(num, end);
  out += ' ';
  out += StatusText(status);
  out += "\r\n";

  bool has_type = false, has_encoding = false, has_date = false;
  for (const auto& [name, values] : headers) {
    if (name == "Content-Type") has_type = true;
    if (name == "Content-Encoding") has_encoding = true;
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
      // A line break in a value would split the header; send it as spaces.
      for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
      out += "\r\n";
    }
  }
  if (!has_date) {
    out += "Date: ";
    out += HttpDateNow();
    out += "\r\n";
  }
  if (body_allowed) {
    if (!has_type && !has_encoding && !body_.empty()) {
      out += "Content-Type: ";
      out += DetectContentType(
          std::string_view(body_).substr(0, std::min<size_t>(512, body_.size())));
      out += "\r\n";
    }
    out += "Content-Length: ";
    auto [lend, lec] = std::to_chars(
        num, num + sizeof num, head_ ? head_length_ : body_.size());
    out.append(num, lend);
    out += "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (keep_alive10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (body_allowed && !head_) out += body_;
}

}  // namespace kestrum::http
