/*
 * Tests Sender::Send against a real redis-server. It covers the order and signing of stored
 * entries, the per-window delivery check, forgetting a delivery whose store failed, coalescing,
 * the size limit and behaviour while Redis is down. The fixture builds, in declaration order, the
 * server, a RedisLink to it and a Sender with a fixed 32-byte key and a one-hour mark time. Send
 * runs one Sender::Send coroutine to completion on a local io_context. Stored reads the whole runs
 * stream over a separate connection and opens each entry with the same key.
 */
#include "queue/sender.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "queue/redis_test_fixture.h"

namespace kestrum::queue {
namespace {

namespace asio = boost::asio;

class SenderTest : public ::testing::Test {
 protected:
  SenderTest()
      : link_(Options()),
        sender_(link_, *EntryKey::FromBytes(std::string(32, 's')),
                std::chrono::hours(1)) {}

  ConnectOptions Options() const {
    ConnectOptions options;
    options.url = server_.parsed_url();
    options.connect_timeout = std::chrono::seconds(2);
    options.command_timeout = std::chrono::seconds(2);
    return options;
  }

  // io.run returns only when the coroutine finishes, so done.get never blocks.
  SendResult Send(const Entry& e, std::optional<std::string> delivery = {},
                  base::Duration window = std::chrono::hours(1),
                  bool coalesce = false) {
    asio::io_context io;
    auto done = asio::co_spawn(
        io, sender_.Send(e, std::move(delivery), window, coalesce),
        asio::use_future);
    io.run();
    return done.get();
  }

  // The entries of the runs stream, opened with the sender's key.
  std::vector<Entry> Stored() {
    auto conn = RedisConnection::Connect(Options());
    EXPECT_TRUE(conn.ok());
    auto range = (*conn)->Command({"XRANGE", sender_.keys().runs, "-", "+"});
    EXPECT_TRUE(range.ok());
    std::vector<Entry> out;
    const EntryKey key = *EntryKey::FromBytes(std::string(32, 's'));
    for (const Reply& record : range->elements) {
      // Each XRANGE record is [id, [field, value, ...]]. The script writes exactly entry and mac,
      // so there are four fields, with the names at 0 and 2.
      const std::vector<Reply>& fields = record.elements[1].elements;
      EXPECT_EQ(fields.size(), 4u);
      EXPECT_EQ(fields[0].text(), "entry");
      EXPECT_EQ(fields[2].text(), "mac");
      auto opened = key.Open(fields[1].text(), fields[3].text());
      EXPECT_TRUE(opened.ok()) << opened.error().message();
      if (opened.ok()) out.push_back(*opened);
    }
    return out;
  }

  // Declared first so it is constructed before link_ and sender_, whose initializers read its port
  // through Options().
  RedisServer server_;
  RedisLink link_;
  Sender sender_;
};

Entry RunOf(std::string request_id) {
  Entry e;
  e.hook_id = "deploy";
  e.request_id = std::move(request_id);
  e.token = NewRunToken();
  e.args = {"main"};
  return e;
}

TEST_F(SenderTest, StoresSignedEntriesInOrder) {
  ASSERT_TRUE(server_.running());
  SendResult first = Send(RunOf("r1"));
  ASSERT_EQ(first.status, SendResult::Status::kStored)
      << first.error.message();
  EXPECT_FALSE(first.id.empty());
  ASSERT_EQ(Send(RunOf("r2")).status, SendResult::Status::kStored);
  std::vector<Entry> stored = Stored();
  ASSERT_EQ(stored.size(), 2u);
  // As sent, with a token of its own each.
  for (size_t i = 0; i < stored.size(); ++i) {
    Entry want = RunOf("r" + std::to_string(i + 1));
    // The token is random per run, so the expected entry borrows the stored token before the
    // whole-entry comparison.
    want.token = stored[i].token;
    EXPECT_EQ(stored[i], want);
  }
  EXPECT_NE(stored[0].token, stored[1].token);
}

TEST_F(SenderTest, StoresADeliveryOncePerWindow) {
  ASSERT_TRUE(server_.running());
  struct {
    std::string request_id;
    std::optional<std::string> delivery;
    // r2 repeats r1's delivery key within the hour and r6 repeats r3's; sends without a key are
    // never deduplicated.
    SendResult::Status want;
  } cases[] = {
      {"r1", "deploy\n42", SendResult::Status::kStored},
      {"r2", "deploy\n42", SendResult::Status::kDuplicate},
      {"r3", "deploy\n43", SendResult::Status::kStored},
      {"r4", std::nullopt, SendResult::Status::kStored},
      {"r5", std::nullopt, SendResult::Status::kStored},
      {"r6", "deploy\n43", SendResult::Status::kDuplicate},
  };
  std::vector<std::string> want_stored;
  for (const auto& c : cases) {
    SendResult r = Send(RunOf(c.request_id), c.delivery);
    EXPECT_EQ(r.status, c.want) << c.request_id << " " << r.error.message();
    if (c.want == SendResult::Status::kStored) {
      want_stored.push_back(c.request_id);
    }
  }
  std::vector<std::string> stored;
  for (const Entry& e : Stored()) stored.push_back(e.request_id);
  EXPECT_EQ(stored, want_stored);

  // Past its window a delivery runs again.
  ASSERT_EQ(Send(RunOf("s1"), "short", std::chrono::milliseconds(50)).status,
            SendResult::Status::kStored);
  // 200 ms is four 50 ms windows, so the seen key that s1 set with that PX has expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Send(RunOf("s2"), "short", std::chrono::milliseconds(50)).status,
            SendResult::Status::kStored);
}

TEST_F(SenderTest, ForgetsADeliveryWhoseStoreFailed) {
  ASSERT_TRUE(server_.running());
  // A key of another type in the stream's place makes XADD fail.
  auto conn = RedisConnection::Connect(Options());
  ASSERT_TRUE(conn.ok());
  // A string under the runs key makes the script's XADD fail with WRONGTYPE after the SET NX on
  // the delivery key has succeeded, so the script's DEL of that key is what lets r2 through.
  ASSERT_TRUE((*conn)->Command({"SET", sender_.keys().runs, "x"}).ok());
  SendResult failed = Send(RunOf("r1"), "d1");
  EXPECT_EQ(failed.status, SendResult::Status::kUnavailable);
  EXPECT_NE(failed.error.message().find("WRONGTYPE"), std::string::npos)
      << failed.error.message();
  ASSERT_TRUE((*conn)->Command({"DEL", sender_.keys().runs}).ok());
  // The sender's retry is stored, not taken for a repeat.
  EXPECT_EQ(Send(RunOf("r2"), "d1").status, SendResult::Status::kStored);
}

TEST_F(SenderTest, KeepsOneUntakenEntryOfACoalescingHook) {
  ASSERT_TRUE(server_.running());
  auto send = [&](const std::string& rid) {
    // Coalescing, with no delivery key.
    return Send(RunOf(rid), {}, std::chrono::hours(1), true);
  };
  // No worker yet (no group): each entry replaces the one before.
  SendResult a = send("a");
  SendResult b = send("b");
  SendResult c = send("c");
  ASSERT_EQ(c.status, SendResult::Status::kStored);
  EXPECT_EQ(a.replaced, "");
  EXPECT_EQ(b.replaced, a.id);
  EXPECT_EQ(c.replaced, b.id);
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_EQ(Stored()[0].request_id, "c");

  // Once a worker has taken "c" it is no longer replaced; the next waits.
  auto conn = RedisConnection::Connect(Options());
  ASSERT_TRUE(conn.ok());
  const QueueKeys& keys = sender_.keys();
  // The group is created at 0, and one XREADGROUP by consumer w puts c in the pending list, so
  // XPENDING finds it and the script keeps it.
  ASSERT_TRUE((*conn)->Command({"XGROUP", "CREATE", keys.runs, keys.group, "0"})
                  .ok());
  ASSERT_TRUE((*conn)->Command({"XREADGROUP", "GROUP", keys.group, "w",
                                "COUNT", "1", "STREAMS", keys.runs, ">"})
                  .ok());
  SendResult d = send("d");
  // d's mark replaced c's, but c is pending, so nothing was deleted; e then replaces d, which no
  // one has taken.
  EXPECT_EQ(d.replaced, "");
  SendResult e = send("e");
  EXPECT_EQ(e.replaced, d.id);
  std::vector<std::string> left;
  for (const Entry& entry : Stored()) left.push_back(entry.request_id);
  EXPECT_EQ(left, (std::vector<std::string>{"c", "e"}));
  // A hook that does not coalesce keeps every entry.
  Send(RunOf("f"));
  Send(RunOf("g"));
  EXPECT_EQ(Stored().size(), 4u);
}

TEST_F(SenderTest, RefusesAnEntryLargerThanAReadTakes) {
  ASSERT_TRUE(server_.running());
  Entry big = RunOf("big");
  // A file of kMaxEntryBytes alone pushes the encoding over the limit, and it is refused before
  // any command reaches Redis.
  big.files = {{"BLOB", std::string(kMaxEntryBytes, 'b')}};
  SendResult r = Send(big);
  EXPECT_EQ(r.status, SendResult::Status::kTooLarge);
  EXPECT_TRUE(Stored().empty());
  // Shrunk by 1000 bytes, the encoded entry fits, since the other fields take less than that room.
  big.files[0].data.resize(kMaxEntryBytes - 1000);
  EXPECT_EQ(Send(big).status, SendResult::Status::kStored);
}

TEST_F(SenderTest, StoresNothingWhileRedisIsAway) {
  ASSERT_TRUE(server_.running());
  server_.Stop();
  // With the server gone the link's command fails, so the status is kUnavailable and no delivery
  // key was set.
  SendResult r = Send(RunOf("r1"), "d1");
  EXPECT_EQ(r.status, SendResult::Status::kUnavailable);
  EXPECT_FALSE(r.error.ok());
  ASSERT_TRUE(server_.Start());
  EXPECT_TRUE(Stored().empty());
  // Delivery d1 is stored after the restart, which starts with an empty data set.
  EXPECT_EQ(Send(RunOf("r2"), "d1").status, SendResult::Status::kStored);
}

}  // namespace
}  // namespace kestrum::queue
