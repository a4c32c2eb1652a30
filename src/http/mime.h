// Content-type sniffing of response bodies.
#ifndef KESTRUM_HTTP_MIME_H_
#define KESTRUM_HTTP_MIME_H_

#include <string>
#include <string_view>

namespace kestrum::http {

// The media type of `data` judged from its first 512 bytes by the signatures
// of the WHATWG MIME Sniffing rules: HTML, XML, PDF, PostScript, byte order
// marks, images, audio and video, fonts and archives; then
// "text/plain; charset=utf-8" when no byte looks binary (also for empty
// data), else "application/octet-stream".
std::string DetectContentType(std::string_view data);

}  // namespace kestrum::http

#endif  // KESTRUM_HTTP_MIME_H_
