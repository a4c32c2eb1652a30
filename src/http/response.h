// The server's response writer: collects what a handler writes and turns it
// into the bytes sent on the wire.
#ifndef KESTRUM_HTTP_RESPONSE_H_
#define KESTRUM_HTTP_RESPONSE_H_

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace kestrum::http {

class BufferedResponse : public ResponseWriter {
 public:
  // `head`: the request was HEAD, so the body is counted but not sent.
  explicit BufferedResponse(bool head) : head_(head) {}

  HeaderMap& Header() override { return header_; }
  // The first call fixes the status and takes a snapshot of the headers;
  // later calls are ignored.
  void WriteHeader(int status) override;
  // Sends status 200 first when no status was set. A status that allows no
  // body takes nothing (returns 0).
  size_t Write(std::string_view data) override;
  // The first body written is taken over whole, not copied.
  size_t WriteOwned(std::string data) override;

  // The status; 0 while none has been set.
  int status() const { return status_; }
  const std::string& body() const { return body_; }

  // Appends the response in HTTP/1.x wire form to `out`. `http10`: answer
  // in HTTP/1.0; `close`: announce that the connection closes;
  // `keep_alive10`: an HTTP/1.0 keep-alive connection stays open.
  void Serialize(std::string& out, bool http10, bool close,
                 bool keep_alive10) const;
  // The same in two parts: the head appended to `out`, and the body that
  // goes on the wire after it (empty for HEAD and for statuses without
  // one), which stays in the response.
  std::string_view SerializeHead(std::string& out, bool http10, bool close,
                                 bool keep_alive10) const;

  // Appends the head of a response whose body is streamed after it: chunked
  // framing (announcing `trailer_names` in a Trailer header) in HTTP/1.1,
  // none in HTTP/1.0, where the body ends when the connection closes and
  // the head says so. No Content-Type is derived: no body is there to look
  // at. `close`: announce that the connection closes. Fixes status 200 when
  // none was set.
  void SerializeStreamHead(std::string& out, bool http10, bool close,
                           const std::vector<std::string>& trailer_names);

 private:
  bool head_;
  int status_ = 0;
  HeaderMap header_;
  HeaderMap sent_;  // the headers at the time the status was set
  std::string body_;
  size_t head_length_ = 0;  // bytes written to a HEAD response
};

// Appends `data` as one chunk of a chunked body. `data` must not be empty:
// an empty chunk would end the body.
void AppendChunk(std::string& out, std::string_view data);

// Appends the last chunk of a chunked body, then `trailers` (canonical
// names, each value on one line) and the blank line that ends the body.
void AppendLastChunk(std::string& out, const HeaderMap& trailers);

// The text of the Date header for now ("Mon, 02 Jan 2006 15:04:05 GMT"),
// recomputed at most once a second per thread.
std::string_view HttpDateNow();

}  // namespace kestrum::http

#endif  // KESTRUM_HTTP_RESPONSE_H_
