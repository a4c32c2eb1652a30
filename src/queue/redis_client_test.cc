/*
 * Exercises the Redis client against a real redis-server that RedisServer starts for each test. It
 * covers the blocking RedisConnection, with single commands, pipelines, login and database
 * selection, the reply size limit and loss of the server. It also covers RedisLink, which runs
 * commands for coroutines and for posted callbacks. Every test builds its ConnectOptions through
 * OptionsFor, so connects and commands give up after two seconds instead of hanging when the
 * server is stopped. RunThroughLink drives one link command from a coroutine on a fresh io_context
 * run by its own thread. The last test puts a bare listening socket in Redis's place to count the
 * connections the link opens.
 */
#include "queue/redis_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "queue/redis_test_fixture.h"

namespace kestrum::queue {
namespace {

namespace asio = boost::asio;

// Only the URL and the two timeouts are set; the other ConnectOptions fields keep their defaults,
// and tests change them per case (max_reply_bytes, user, password, db).
ConnectOptions OptionsFor(const RedisServer& server) {
  ConnectOptions options;
  options.url = server.parsed_url();
  options.connect_timeout = std::chrono::seconds(2);
  options.command_timeout = std::chrono::seconds(2);
  return options;
}

TEST(RedisConnectionTest, RunsCommandsAndPipelines) {
  RedisServer server;
  ASSERT_TRUE(server.running());
  auto conn = RedisConnection::Connect(OptionsFor(server));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  RedisConnection& c = **conn;

  // Binary-safe arguments: a NUL byte and a line end go through whole.
  const std::string value("a\0b\r\nc", 6);
  // SET answers with a status reply "OK", not a bulk string, even though the six-byte value holds
  // a NUL and a CRLF.
  auto set = c.Command({"SET", "k", value});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->type, Reply::Type::kStatus);
  EXPECT_EQ(set->text(), "OK");

  // The replies come back one per command, in send order, so index 5 is the HSET, which Redis
  // refuses because k holds a string.
  auto replies = c.Pipeline({{"GET", "k"},
                             {"INCRBY", "n", "41"},
                             {"GET", "missing"},
                             {"RPUSH", "l", "x", "y"},
                             {"LRANGE", "l", "0", "-1"},
                             {"HSET", "k", "f", "v"}});
  ASSERT_TRUE(replies.ok()) << replies.error().message();
  ASSERT_EQ(replies->size(), 6u);
  EXPECT_EQ((*replies)[0].text(), value);
  // n did not exist, so INCRBY starts from 0 and gives 41.
  EXPECT_EQ((*replies)[1].integer, 41);
  // GET of an absent key is a nil reply, not an error reply.
  EXPECT_EQ((*replies)[2].type, Reply::Type::kNil);
  // RPUSH appended x then y, so LRANGE 0 -1 lists both, with y second.
  ASSERT_EQ((*replies)[4].elements.size(), 2u);
  EXPECT_EQ((*replies)[4].elements[1].text(), "y");
  // A refused command is a reply, and the connection stays usable.
  EXPECT_TRUE((*replies)[5].is_error());
  EXPECT_NE((*replies)[5].str.find("WRONGTYPE"), std::string::npos);
  EXPECT_FALSE(c.broken());
  EXPECT_EQ(c.Command({"PING"})->text(), "PONG");
}

TEST(RedisConnectionTest, LogsInAndSelectsTheDatabase) {
  RedisServer server({"--requirepass", "s3cret"});
  ASSERT_TRUE(server.running());
  // ok says whether Connect itself succeeds. With an empty password no AUTH is sent, so that case
  // connects and the refusal only shows on its first command.
  struct {
    std::string user, password;
    int64_t db;
    bool ok;
  } cases[] = {
      {"", "s3cret", 0, true},
      {"default", "s3cret", 5, true},
      {"", "wrong", 0, false},
      {"", "", 0, true},  // connects; the first command is refused
      {"", "s3cret", 99, false},  // no such database
  };
  for (const auto& c : cases) {
    ConnectOptions options = OptionsFor(server);
    options.url.user = c.user;
    options.url.password = c.password;
    options.url.db = c.db;
    auto conn = RedisConnection::Connect(options);
    // The password and db are printed so a failing case can be told apart.
    ASSERT_EQ(conn.ok(), c.ok) << c.password << " db " << c.db;
    if (!conn.ok()) {
      // A failed login or SELECT must not echo the password. For the empty password find would
      // return 0, but that case connects and never reaches this check.
      EXPECT_EQ(conn.error().message().find(c.password), std::string::npos)
          << conn.error().message();
      continue;
    }
    auto set = (*conn)->Command({"SET", "where", std::to_string(c.db)});
    ASSERT_TRUE(set.ok());
    // A NOAUTH refusal is still a successful Command, so ok is asserted first and is_error then
    // singles out the unauthenticated case.
    EXPECT_EQ(set->is_error(), c.password.empty()) << set->str;
  }
  // The key written under database 5 is there only.
  ConnectOptions five = OptionsFor(server);
  five.url.password = "s3cret";
  five.url.db = 5;
  auto conn = RedisConnection::Connect(five);
  ASSERT_TRUE(conn.ok());
  // The second case wrote "5" into database 5, while the first case wrote "0" into database 0.
  // Reading "5" here shows that SELECT really switched databases.
  EXPECT_EQ((*conn)->Command({"GET", "where"})->text(), "5");
}

TEST(RedisConnectionTest, FailsWhenTheServerIsGoneAndBoundsReplies) {
  RedisServer server;
  ASSERT_TRUE(server.running());
  ConnectOptions options = OptionsFor(server);
  // With a 1000-byte limit the 2000-byte value can still be sent, but the reply to its GET cannot
  // be read.
  options.max_reply_bytes = 1000;
  auto conn = RedisConnection::Connect(options);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->Command({"SET", "big", std::string(2000, 'x')}).ok());
  auto big = (*conn)->Command({"GET", "big"});
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message().find("larger than 1000"), std::string::npos);
  // After an oversized reply the connection is marked broken, so a new one is opened for the
  // pipeline below.
  EXPECT_TRUE((*conn)->broken());

  // In a pipeline, the replies before the one too large are kept: those
  // commands were applied.
  auto again = RedisConnection::Connect(options);
  ASSERT_TRUE(again.ok());
  const std::vector<std::string> incr = {"INCR", "n"}, get = {"GET", "big"};
  // PipelineEach takes pointers to argument vectors and gives one Result per command. INCR n runs
  // twice (n becomes 1, then 2) before GET big, and the fourth command fails too once the third
  // has broken the connection.
  std::vector<base::Result<Reply>> each =
      (*again)->PipelineEach({&incr, &incr, &get, &incr});
  ASSERT_EQ(each.size(), 4u);
  ASSERT_TRUE(each[0].ok() && each[1].ok());
  EXPECT_EQ(each[1]->integer, 2);
  EXPECT_FALSE(each[2].ok());
  EXPECT_FALSE(each[3].ok());
  // The oversized reply carries its own error kind, kBodyTooLarge, so it is distinguishable from a
  // plain failure.
  EXPECT_EQ(each[2].error().kind(), base::ErrorKind::kBodyTooLarge);

  auto fresh = RedisConnection::Connect(options);
  ASSERT_TRUE(fresh.ok());
  // The server is killed with SIGKILL, as in a crash; the open connection only finds out on its
  // next command.
  server.Stop();
  auto gone = (*fresh)->Command({"PING"});
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE((*fresh)->broken());
  // The error names the server by its redacted URL.
  EXPECT_NE(gone.error().message().find(server.parsed_url().Redacted()),
            std::string::npos);
  EXPECT_FALSE(RedisConnection::Connect(options).ok());
}

// Runs `argv` through the link from a coroutine on an I/O thread, and
// reports the thread the coroutine resumed on.
struct FromCoroutine {
  LinkOutcome outcome;
  std::thread::id resumed_on;
};
// co_spawn queues the coroutine before the runner thread calls io.run. run returns once the
// coroutine has finished, so join comes before done.get, and argv (captured by reference) stays
// alive throughout.
FromCoroutine RunThroughLink(RedisLink& link, std::vector<std::string> argv) {
  asio::io_context io;
  std::future<FromCoroutine> done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<FromCoroutine> {
        LinkOutcome outcome = co_await link.Command(argv);
        co_return FromCoroutine{std::move(outcome),
                                std::this_thread::get_id()};
      },
      asio::use_future);
  std::thread::id io_thread;
  std::thread runner([&] {
    io_thread = std::this_thread::get_id();
    io.run();
  });
  runner.join();
  FromCoroutine got = done.get();
  // The link completes on its own thread, so this checks that the result was handed back to the
  // coroutine's executor.
  EXPECT_EQ(got.resumed_on, io_thread);
  return got;
}

TEST(RedisLinkTest, ResumesTheCallerOnItsExecutorAndReconnects) {
  RedisServer server;
  ASSERT_TRUE(server.running());
  RedisLink link(OptionsFor(server));

  FromCoroutine set = RunThroughLink(link, {"SET", "k", "v"});
  ASSERT_TRUE(set.outcome.error.ok()) << set.outcome.error.message();
  EXPECT_EQ(set.outcome.reply.text(), "OK");
  EXPECT_EQ(RunThroughLink(link, {"GET", "k"}).outcome.reply.text(), "v");

  // Gone: the command fails (it is not retried), and so do later ones
  // while the server is away.
  server.Stop();
  // The link does not retry the failed command; the second call shows that later commands also
  // fail rather than hang.
  EXPECT_FALSE(RunThroughLink(link, {"GET", "k"}).outcome.error.ok());
  EXPECT_FALSE(RunThroughLink(link, {"GET", "k"}).outcome.error.ok());

  // Back (empty): the link connects again by itself.
  ASSERT_TRUE(server.Start());
  FromCoroutine back = RunThroughLink(link, {"GET", "k"});
  ASSERT_TRUE(back.outcome.error.ok()) << back.outcome.error.message();
  // A nil reply shows the answer came from the restarted, empty server over a new connection.
  EXPECT_EQ(back.outcome.reply.type, Reply::Type::kNil);
}

TEST(RedisLinkTest, RefusesCommandsBeyondItsWaitingRoom) {
  RedisServer server;
  ASSERT_TRUE(server.running());
  // max_waiting=2 lets at most two commands queue behind the one that is running.
  RedisLink link(OptionsFor(server), /*max_waiting=*/2);
  // The first blocks the link's thread for a while; two wait; the rest
  // are refused at once.
  std::promise<void> first_done;
  // BLPOP on a key nobody fills blocks for its one-second timeout, which keeps the link busy.
  link.Post({"BLPOP", "never", "1"},
            [&](LinkOutcome) { first_done.set_value(); });
  auto watcher = RedisConnection::Connect(OptionsFor(server));
  ASSERT_TRUE(watcher.ok());
  auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A second connection polls CLIENT LIST until the server shows a client in blpop, so the PINGs
  // are posted only once the first command is really running. The loop gives up after five
  // seconds.
  while ((*watcher)->Command({"CLIENT", "LIST"})->text().find("cmd=blpop") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < wait_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::atomic<int> refused{0}, answered{0};
  for (int i = 0; i < 5; ++i) {
    // Refused posts still call back, carrying an error.
    link.Post({"PING"}, [&](LinkOutcome o) {
      (o.error.ok() ? answered : refused)++;
    });
  }
  // Once BLPOP times out, after about a second, the two waiting PINGs run.
  first_done.get_future().wait();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (answered + refused < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Two waiting places were free, so two PINGs are answered and three are refused at once.
  EXPECT_EQ(answered.load(), 2);
  EXPECT_EQ(refused.load(), 3);
}

TEST(RedisLinkTest, FailsWaitingCommandsAtOnceWhileRedisIsAway) {
  // A listener that takes connections (the kernel does) and never answers:
  // every command would wait out its whole time-out.
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 on loopback lets the kernel choose a free port, which getsockname reads back.
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The backlog of 64 lets the kernel complete every connection the link might try without any
  // accept.
  ASSERT_EQ(listen(silent, 64), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ConnectOptions options;
  options.url.host = "127.0.0.1";
  options.url.port = ntohs(addr.sin_port);
  // Only the command timeout is shortened, to 300 ms; the connect succeeds at once against the
  // listener.
  options.command_timeout = std::chrono::milliseconds(300);
  {
    // The link lives in this block so it is destroyed before the connections are counted below.
    RedisLink link(options);
    constexpr int kCommands = 10;
    std::atomic<int> failed{0};
    for (int i = 0; i < kCommands; ++i) {
      link.Post({"PING"}, [&](LinkOutcome o) {
        if (!o.error.ok()) ++failed;
      });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ten commands timing out one after another would take three seconds; the ten-second deadline
    // only bounds the wait.
    while (failed < kCommands && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(failed.load(), kCommands);
  }
  // The first command's time-out stood for the others: one connection.
  ASSERT_EQ(fcntl(silent, F_SETFL, O_NONBLOCK), 0);
  int connections = 0;
  for (int fd; (fd = accept(silent, nullptr, nullptr)) >= 0; close(fd)) {
    ++connections;
  }
  // A single connection means the link did not reconnect for each queued command after the first
  // one timed out.
  EXPECT_EQ(connections, 1);
  close(silent);
}

}  // namespace
}  // namespace kestrum::queue
