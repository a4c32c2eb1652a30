// Handler-side HTTP helpers.
#include "http/handler.h"

#include <algorithm>
#include <cstring>

#include "base/grow_string.h"
#include "base/strings.h"

namespace kestrum::http {

boost::asio::awaitable<base::Result<size_t>> StringBodyReader::Read(
    char* data, size_t size) {
  size_t n = std::min(size, body_.size() - offset_);
  std::memcpy(data, body_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

namespace {

// Without a known length the string grows by doubling, from this much.
constexpr size_t kFirstRoom = 16 << 10;
// The room handed to the reader reaches at most this far ahead of the
// bytes read: a declared length that never arrives costs address
// space, not memory.
constexpr size_t kMaxRoom = 256 << 10;

}  // namespace

boost::asio::awaitable<base::Error> ReadAll(BodyReader& reader,
                                            std::string* out) {
  size_t used = out->size();
  const std::optional<uint64_t> declared = reader.Remaining();
  // One byte more than declared, so that the end is seen without growing.
  if (declared) out->reserve(used + *declared + 1);
  for (;;) {
    if (used == out->size()) {
      size_t room = out->capacity() - used;
      if (room == 0 || (!declared && room < kFirstRoom)) {
        room = std::max(kFirstRoom, used);
      }
      base::GrowForOverwrite(*out, used + std::min(room, kMaxRoom));
    }
    base::Result<size_t> n =
        co_await reader.Read(out->data() + used, out->size() - used);
    if (!n.ok() || *n == 0) {
      out->resize(used);
      co_return n.ok() ? base::Error() : n.error();
    }
    used += *n;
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
