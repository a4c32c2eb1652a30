// Tests of ReadAll over readers that report the rest of their length
// rightly, wrongly or not at all, and that fail part-way.
#include "http/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace kestrum::http {
namespace {

// Hands out `body` in pieces of at most `piece` bytes, reports `declared`
// as what remains at the start (less what it has handed out since), and
// fails with "cut" once the body is out when `fail` is set.
class ScriptedReader : public BodyReader {
 public:
  ScriptedReader(std::string body, size_t piece,
                 std::optional<uint64_t> declared, bool fail)
      : body_(std::move(body)),
        piece_(piece),
        declared_(declared),
        fail_(fail) {}

  boost::asio::awaitable<base::Result<size_t>> Read(char* data,
                                                    size_t size) override {
    if (offset_ == body_.size() && fail_) co_return base::Error::New("cut");
    size_t n = std::min({size, piece_, body_.size() - offset_});
    std::memcpy(data, body_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  std::optional<uint64_t> Remaining() const override {
    if (!declared_) return std::nullopt;
    return *declared_ - std::min<uint64_t>(*declared_, offset_);
  }

 private:
  std::string body_;
  size_t piece_;
  std::optional<uint64_t> declared_;
  bool fail_;
  size_t offset_ = 0;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

TEST(ReadAllTest, AppendsEveryByteTheReaderHas) {
  struct Case {
    const char* name;
    size_t size;
    size_t piece;
    std::optional<uint64_t> declared;
    bool fail;
  } cases[] = {
      {"empty, known", 0, 100, 0, false},
      {"empty, unknown", 0, 100, std::nullopt, false},
      {"known, one piece", 25000, 1 << 20, 25000, false},
      {"known, small pieces", 70001, 1000, 70001, false},
      {"unknown, small pieces", 70001, 1000, std::nullopt, false},
      {"unknown, large", (1 << 20) + 5, 1 << 20, std::nullopt, false},
      {"known, larger than the window", (1 << 20) + 5, 1 << 20, (1 << 20) + 5,
       false},
      // A capped hint: the reader has more than it reported.
      {"declared short", 300000, 65536, 1000, false},
      // The body ends (with an error) before its declared length.
      {"declared long, cut", 5000, 4096, 100000, true},
      {"unknown, cut", 40000, 4096, std::nullopt, true},
      {"known, cut at once", 0, 4096, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = Pattern(c.size);
    ScriptedReader reader(body, c.piece, c.declared, c.fail);
    std::string out = "prefix:";
    std::optional<base::Error> err;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          err = co_await ReadAll(reader, &out);
        },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->ok() ? "" : err->message(), c.fail ? "cut" : "");
    EXPECT_EQ(out.size(), 7 + body.size());
    EXPECT_TRUE(out == "prefix:" + body);
  }
}

}  // namespace
}  // namespace kestrum::http
