// Handler-side HTTP helpers.
#include "http/handler.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace kestrum::http {

boost::asio::awaitable<base::Result<size_t>> StringBodyReader::Read(
    char* data, size_t size) {
  size_t n = std::min(size, body_.size() - offset_);
  std::memcpy(data, body_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

boost::asio::awaitable<base::Error> ReadAll(BodyReader& reader,
                                            std::string* out) {
  char buf[16384];
  for (;;) {
    base::Result<size_t> n = co_await reader.Read(buf, sizeof buf);
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return base::Error();
    out->append(buf, *n);
  }
}

boost::asio::awaitable<BodyStream*> ResponseWriter::StartStream(
    std::vector<std::string>) {
  co_return nullptr;
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  Header()[CanonicalHeaderKey(name)] = {std::string(value)};
}

}  // namespace kestrum::http
