// Request bodies through the real connection loop over a socket pair: the
// bytes a handler reads, however it reads them and however the body is
// framed, and the size of the pieces they come in.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "http/served_test_util.h"

namespace kestrum::http {
namespace {

using test_util::AnswerBodies;
using test_util::BodyBytes;
using test_util::ChunkedWire;
using test_util::Digest;
using test_util::DigestHandler;
using test_util::Reading;
using test_util::Served;

// Sizes around the pieces the server reads in and the buffers its
// callers offer.
constexpr size_t kSizes[] = {0,     1,     511,   512,    513,
                             4095,  16383, 16384, 16385,  32768,
                             65535, 65536, 65537, 200001, (1 << 20) + 3};

struct Framing {
  const char* name;
  bool chunked;
  bool expect_continue;
};
constexpr Framing kFramings[] = {
    {"length", false, false},
    {"chunked", true, false},
    {"length, 100-continue", false, true},
    {"chunked, 100-continue", true, true},
};

// Each body is followed on the connection by a second request in the same
// write: the handler must get the body's bytes exactly, and none of the
// next request's.
TEST(BodyReaderTest, ArrivesExact) {
  constexpr Reading kReadings[] = {Reading::kAll, Reading::kSmall,
                                   Reading::kChunk32K};
  uint32_t seed = 1;
  for (const Framing& f : kFramings) {
    for (size_t size : kSizes) {
      for (Reading reading : kReadings) {
        SCOPED_TRACE(testing::Message()
                     << f.name << ", " << size << " bytes, reading "
                     << static_cast<int>(reading));
        std::string body = BodyBytes(size, seed++);
        std::string head = "POST /b HTTP/1.1\r\nHost: h\r\n";
        head += f.chunked ? "Transfer-Encoding: chunked\r\n"
                          : "Content-Length: " + std::to_string(size) + "\r\n";
        if (f.expect_continue) head += "Expect: 100-continue\r\n";
        head += "\r\n";
        std::string rest =
            f.chunked ? ChunkedWire(body, {7000, 1, 17, 4096, 70000}) : body;
        rest += "GET /after HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

        Served served(DigestHandler(reading));
        served.Send(head);
        // A body known to be empty is not waited for.
        const bool continues = f.expect_continue && (f.chunked || size > 0);
        if (continues) {
          ASSERT_TRUE(served.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
        }
        served.Send(rest);
        ASSERT_TRUE(served.ReadToEnd());
        int interim = 0;
        EXPECT_EQ(AnswerBodies(served.got, &interim),
                  (std::vector<std::string>{Digest(body), Digest("")}));
        EXPECT_EQ(interim, continues ? 1 : 0);
      }
    }
  }
}

// A large body sent at once reaches ReadAll in a few large pieces, not in
// the smallest pieces the transport allows.
TEST(BodyReaderTest, LargeBodyIsReadInLargePieces) {
  constexpr size_t kSize = 1 << 20;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "length");
    std::string body = BodyBytes(kSize, 7);
    std::string request = "POST /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
    if (chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n" +
                 ChunkedWire(body, {64 << 10});
    } else {
      request += "Content-Length: " + std::to_string(kSize) + "\r\n\r\n" + body;
    }
    std::atomic<int> reads{0};
    Served served(DigestHandler(Reading::kAll, &reads));
    served.Send(request);
    ASSERT_TRUE(served.ReadToEnd());
    int interim = 0;
    EXPECT_EQ(AnswerBodies(served.got, &interim),
              std::vector<std::string>{Digest(body)});
    EXPECT_LE(reads.load(), static_cast<int>(kSize / 4096));
  }
}

}  // namespace
}  // namespace kestrum::http
