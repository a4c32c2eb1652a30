// Request IDs and panic recovery, run through real coroutines.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "base/strings.h"
#include "middleware/recovery.h"
#include "middleware/request_id.h"
#include "middleware/test_support.h"

namespace kestrum::middleware {
namespace {

using test_support::RecordingWriter;
using test_support::RunHandler;

// Six hex digits hold 24 bits. Each ID must have exactly that shape, and the 200 IDs must not all
// be the same.
TEST(RequestIDTest, GeneratedIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    base::Result<std::string> id = NewRequestID();
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 6u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*id);
  }
  // 200 draws from 2^24 values: a repeat or two is possible, a constant is not.
  EXPECT_GT(seen.size(), 190u);
}

// The header carries two values, and only the first one is used. A limit of 0 or -1 leaves it
// whole. A positive limit cuts it by bytes, even in the middle of a multi-byte character, as the
// last case shows.
TEST(RequestIDTest, HeaderOptionAndLimit) {
  struct Case {
    bool use;
    int64_t limit;
    std::string header;  // empty: no header
    std::string want;    // empty: a generated ID
  } cases[] = {
      {false, 0, "abc", ""},
      {true, 0, "abc", "abc"},
      {true, 0, "", ""},
      {true, 2, "abcdef", "ab"},
      {true, -1, "abcdef", "abcdef"},
      {true, 3, "h\xC3\xA9llo", "h\xC3\xA9"},
      {true, 2, "h\xC3\xA9llo", "h\xC3"},
  };
  for (const Case& c : cases) {
    std::string seen;
    http::Handler inner = [&seen](http::ResponseWriter&,
                                     http::HttpRequest& r)
        -> boost::asio::awaitable<void> {
      seen = GetReqID(r.context);
      co_return;
    };
    http::Handler h = RequestID({UseXRequestIDHeaderOption(c.use),
                                    XRequestIDLimitOption(c.limit)})(inner);
    http::HttpRequest r;
    // Cases with an empty header send no header at all, so an ID is generated.
    if (!c.header.empty()) r.headers["X-Request-Id"] = {c.header, "second"};
    RecordingWriter w;
    RunHandler(h, w, r);
    if (c.want.empty()) {
      EXPECT_EQ(seen.size(), 6u) << c.header;
    } else {
      EXPECT_EQ(seen, c.want) << c.header;
    }
    // The request-ID frame writes nothing to the response itself.
    EXPECT_EQ(w.status, 0);  // nothing written
  }
}

// Options apply in order, so the final false turns the header off while the limit from earlier
// stays. A default context has an empty ID.
TEST(RequestIDTest, LaterOptionWins) {
  RequestIDOptions o = newRequestIDOptions(
      {UseXRequestIDHeaderOption(true), XRequestIDLimitOption(4),
       UseXRequestIDHeaderOption(false)});
  EXPECT_FALSE(o.UseRequestID());
  EXPECT_EQ(o.requestIDLimit, 4);
  EXPECT_EQ(GetReqID(http::Context{}), "");
}

// A status already sent is kept: the 202 stands, and the error text is appended to "part". The
// nosniff header is set in both cases.
TEST(RecoveryTest, PanicBecomes500) {
  struct Case {
    bool write_first;
    int want_status;
    std::string want_body;
  } cases[] = {
      {false, 500, "Internal Server Error\n"},
      {true, 202, "partInternal Server Error\n"},
  };
  for (const Case& c : cases) {
    http::Handler inner = [&c](http::ResponseWriter& w,
                                  http::HttpRequest&)
        -> boost::asio::awaitable<void> {
      if (c.write_first) {
        w.WriteHeader(202);
        w.Write("part");
      }
      throw std::runtime_error("boom");
      co_return;
    };
    http::Handler h = Recoverer()(inner);
    http::HttpRequest r;
    RecordingWriter w;
    RunHandler(h, w, r);
    EXPECT_EQ(w.status, c.want_status);
    EXPECT_EQ(w.body, c.want_body);
    EXPECT_EQ(http::FirstHeader(w.headers, "X-Content-Type-Options"),
              "nosniff");
  }
}

}  // namespace
}  // namespace kestrum::middleware
