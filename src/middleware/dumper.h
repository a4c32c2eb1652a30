// The debug dumper: writes every request and the handler's answer out in
// full, each line marked with the direction and the request ID.
#ifndef KESTRUM_MIDDLEWARE_DUMPER_H_
#define KESTRUM_MIDDLEWARE_DUMPER_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "http/handler.h"

namespace kestrum::middleware {

// The middleware. Before the inner handler runs it reads the whole request
// body into memory, hands the handler a fresh reader over the same bytes,
// and writes the request block ("> [id] " lines); when the handler has
// returned it writes the response block ("< [id] " lines: status and
// reason, headers in name order, body). Each block is one Write on
// `destination`, so blocks never mix with process-log entries written to
// the same Sink. No response block when the handler throws. A null
// `destination` gives a middleware that adds nothing. With
// LogFormat::kJSON each block is instead one JSON entry (level "debug", the
// request's ID as "request_id") whose message holds the block's lines
// marked "> " or "< " without the ID.
http::Middleware Dumper(std::shared_ptr<base::Sink> destination,
                        base::LogFormat format = base::LogFormat::kText);

// The request in HTTP/1.x wire form with `body` as its body, re-chunked
// when the request came chunked. Lines end in "\r\n".
std::string DumpRequest(const http::HttpRequest& r, std::string_view body);

// Appends each line of `text` to `out` as `prefix`, the line with its
// control characters escaped (base::EscapeControls) and "\n". Lines end at
// "\n" (a "\r" before it is dropped); a last piece without "\n" is a line
// when not empty, and loses a final "\r" too. `prefix` is written as given.
void AppendPrefixedLines(std::string& out, std::string_view prefix,
                         std::string_view text);

}  // namespace kestrum::middleware

#endif  // KESTRUM_MIDDLEWARE_DUMPER_H_
