// The debug dumper middleware and the wire-form request dump.
#include "middleware/dumper.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/status_text.h"
#include "middleware/request_id.h"

namespace kestrum::middleware {
namespace {

// Passes the pieces of a streamed body on, keeping a copy of each.
class CopyingStream : public http::BodyStream {
 public:
  CopyingStream(http::BodyStream& inner, std::string& copy)
      : inner_(inner), copy_(copy) {}

  boost::asio::awaitable<bool> Send(std::string_view data) override {
    copy_.append(data);
    co_return co_await inner_.Send(data);
  }

  boost::asio::awaitable<void> Finish(
      const http::HeaderMap& trailers) override {
    co_await inner_.Finish(trailers);
  }

 private:
  http::BodyStream& inner_;
  std::string& copy_;
};

// The writer handed to the handler under the dumper: keeps a copy of the
// body (written or streamed) and the status the handler set, and passes
// everything on.
class responseDupper : public http::ResponseWriter {
 public:
  explicit responseDupper(http::ResponseWriter& inner) : inner_(inner) {}

  // The wrapped writer's own map, so the headers the handler sets are the
  // ones sent.
  http::HeaderMap& Header() override { return inner_.Header(); }

  void WriteHeader(int status) override {
    status_ = status;
    inner_.WriteHeader(status);
  }

  size_t Write(std::string_view data) override {
    buffer_.append(data);
    return inner_.Write(data);
  }

  boost::asio::awaitable<http::BodyStream*> StartStream(
      std::vector<std::string> trailer_names) override {
    http::BodyStream* inner =
        co_await inner_.StartStream(std::move(trailer_names));
    if (inner == nullptr) co_return nullptr;
    stream_.emplace(*inner, buffer_);
    co_return &*stream_;
  }

  const std::string& buffer() const { return buffer_; }
  // The last status the handler set; 0 for none.
  int status() const { return status_; }

 private:
  http::ResponseWriter& inner_;
  std::string buffer_;
  int status_ = 0;
  std::optional<CopyingStream> stream_;
};

// Points the request at another body for the inner handler and puts the
// original back when the handler is done, also when it throws.
class BodySwap {
 public:
  BodySwap(http::HttpRequest& r, http::BodyReader* body)
      : r_(r), original_(r.body) {
    r_.body = body;
  }
  ~BodySwap() { r_.body = original_; }
  BodySwap(const BodySwap&) = delete;
  BodySwap& operator=(const BodySwap&) = delete;

 private:
  http::HttpRequest& r_;
  http::BodyReader* original_;
};

// A header value on one line: line breaks become spaces, and white space
// at both ends goes.
std::string_view OneLine(std::string_view value, std::string* scratch) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    scratch->assign(value);
    for (char& c : *scratch) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    value = *scratch;
  }
  return base::Trim(value, " \t\r\n");
}

}  // namespace

void AppendPrefixedLines(std::string& out, std::string_view prefix,
                         std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append(prefix);
    // The line feeds are the block's own structure; anything else that
    // could break a line or drive a terminal is shown escaped.
    base::AppendEscapedControls(out, line);
    out.push_back('\n');
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string DumpRequest(const http::HttpRequest& r, std::string_view body) {
  std::string out;
  base::AppendFormat(out, "%s %s HTTP/%d.%d\r\n",
                     r.method.empty() ? std::string_view("GET")
                                      : std::string_view(r.method),
                     r.target, r.version_major, r.version_minor);
  // An absolute target names the host itself.
  bool absolute =
      r.target.starts_with("http://") || r.target.starts_with("https://");
  if (!absolute && !r.host.empty()) {
    base::AppendFormat(out, "Host: %s\r\n", r.host);
  }
  if (!r.transfer_encoding.empty()) {
    base::AppendFormat(out, "Transfer-Encoding: %s\r\n",
                       base::Join(r.transfer_encoding, ","));
  }
  // From the close flag, not the headers: a request that sent
  // "Connection: close" shows the line twice.
  if (r.close) out += "Connection: close\r\n";
  std::string scratch;
  for (const auto& [name, values] : r.headers) {
    if (name == "Host" || name == "Transfer-Encoding" || name == "Trailer") {
      continue;
    }
    for (const std::string& value : values) {
      out.append(name).append(": ").append(OneLine(value, &scratch));
      out += "\r\n";
    }
  }
  out += "\r\n";
  // The server took the body out of its chunks when chunked was the last
  // coding; show it chunked again, as one chunk.
  bool chunked = !r.transfer_encoding.empty() &&
                 base::EqualFoldASCII(r.transfer_encoding.back(), "chunked");
  if (!chunked) {
    out.append(body);
    return out;
  }
  if (!body.empty()) {
    base::AppendFormat(out, "%x\r\n", body.size());
    out.append(body);
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

http::Middleware Dumper(std::shared_ptr<base::Sink> destination,
                        base::LogFormat format) {
  return [destination, format](http::Handler next) -> http::Handler {
    if (destination == nullptr) return next;
    return [destination, json = format == base::LogFormat::kJSON,
            next = std::move(next)](
               http::ResponseWriter& w,
               http::HttpRequest& r) -> boost::asio::awaitable<void> {
      const std::string id = GetReqID(r.context);
      // The text form marks each line with the ID; the JSON form carries it
      // once, as a field of the block's entry.
      const std::string tag =
          json ? std::string() : base::FormatEscaped("[%s] ", id);
      auto write_block = [&](const std::string& block) {
        if (!json) {
          destination->Write(block);
          return;
        }
        destination->Write(
            base::log::MakeJSONEntryNow({.message = block,
                                         .level = base::log::Level::kDebug,
                                         .has_request_id = true,
                                         .request_id = id}));
      };
      std::string block;
      std::string body;
      base::Error err = co_await http::ReadAll(*r.body, &body);
      // On a read error the handler keeps the original reader and gets
      // whatever it can still deliver.
      std::optional<http::StringBodyReader> copy;
      if (err.ok()) {
        AppendPrefixedLines(block, "> " + tag, DumpRequest(r, body));
        copy.emplace(std::move(body));
      } else {
        block += tag;
        base::AppendFormatEscaped(
            block, "Error dumping request for debugging: %s\n", err);
      }
      // Not part of the wire form: whom a trusted proxy forwarded for.
      if (!r.forwarded_for.empty()) {
        block += tag;
        base::AppendFormatEscaped(block, "client %s, forwarded by %s\n",
                                  r.forwarded_for, r.remote_addr);
      }
      write_block(block);
      block.clear();

      responseDupper dupper(w);
      {
        BodySwap swap(r, copy ? &*copy : r.body);
        co_await next(dupper, r);
      }

      // The server answers 200 when the handler set no status.
      int status = dupper.status() == 0 ? 200 : dupper.status();
      // The ID may be the client's own text: the lines are escaped like
      // log entries.
      const std::string mark = "< " + tag;
      block += mark;
      base::AppendFormatEscaped(block, "%d %s\n", status,
                                http::StatusText(status));
      // The map is ordered by name, bytewise.
      for (const auto& [name, values] : w.Header()) {
        block += mark;
        base::AppendFormatEscaped(block, "%s: %s\n", name,
                                  base::Join(values, ", "));
      }
      if (!dupper.buffer().empty()) {
        // The separator has no space after its mark.
        block.append(base::TrimRight(mark, " ")).push_back('\n');
        AppendPrefixedLines(block, mark, dupper.buffer());
      }
      write_block(block);
    };
  };
}

}  // namespace kestrum::middleware
