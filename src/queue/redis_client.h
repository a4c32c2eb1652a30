// A small Redis client for the queue: blocking hiredis connections, each
// used by one thread, and a link that runs commands on a thread of its own
// and hands the replies back to the caller's executor.
#ifndef KESTRUM_QUEUE_REDIS_CLIENT_H_
#define KESTRUM_QUEUE_REDIS_CLIENT_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "queue/redis_url.h"

struct redisContext;

namespace kestrum::queue {

// One reply, converted out of hiredis. A Redis error reply is a reply of
// type kError (the command was refused), not a failed command.
struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;  // kString, kStatus, kError
  int64_t integer = 0;
  std::vector<Reply> elements;  // kArray

  bool is_error() const { return type == Type::kError; }
  // Text of a string or status reply; empty otherwise.
  const std::string& text() const;
};

struct ConnectOptions {
  RedisURL url;
  base::Duration connect_timeout = std::chrono::seconds(5);
  // How long one command may take; a command that blocks on the server
  // (XREADGROUP BLOCK) needs more than it blocks for.
  base::Duration command_timeout = std::chrono::seconds(5);
  // Replies holding more bytes than this fail with kBodyTooLarge (the
  // connection is then dropped, since its stream position is lost).
  size_t max_reply_bytes = size_t{64} << 20;
};

// One blocking connection, logged in and on its database. Not thread-safe:
// one thread uses it at a time.
class RedisConnection {
 public:
  // Connects, sends AUTH when the URL has a password and SELECT when it
  // names a database. Errors name the redacted URL, never the password.
  static base::Result<std::unique_ptr<RedisConnection>> Connect(
      const ConnectOptions& options);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command and waits for its reply. An error when the command
  // could not be sent or its reply not read (time-out, closed connection,
  // reply too large); the connection is broken() afterwards.
  base::Result<Reply> Command(const std::vector<std::string>& argv);

  // Sends every command at once and reads their replies in order.
  base::Result<std::vector<Reply>> Pipeline(
      const std::vector<std::vector<std::string>>& commands);
  // As Pipeline, with an outcome for each command: those before a failure
  // keep their replies (they were applied); the failed one and the rest
  // get its error.
  std::vector<base::Result<Reply>> PipelineEach(
      const std::vector<const std::vector<std::string>*>& commands);

  bool broken() const { return broken_; }

 private:
  struct Key {};  // only Connect makes connections

 public:
  RedisConnection(Key, redisContext* ctx, ConnectOptions options);

 private:
  base::Result<Reply> ReadReply();
  base::Error Broke(std::string what);

  redisContext* ctx_;
  ConnectOptions options_;
  bool broken_ = false;
};

// How one command handed to a link ended: the reply, or why there is none.
struct LinkOutcome {
  base::Error error;  // connection or transport failure; none when replied
  Reply reply;
};

// Runs commands on a dedicated thread over one connection, connecting on
// first use and again for the command after a failure; a failed command is
// never retried, since it may have been applied. For a short while after a
// time-out (kRestAfterFailure), commands fail at once instead of each
// waiting out its own time-out while Redis does not answer. Callers never
// block: the reply is handed to the executor they name. Thread-safe. The
// destructor waits for the command being run, and fails the ones still
// waiting.
class RedisLink {
 public:
  static constexpr auto kRestAfterFailure = std::chrono::seconds(1);
  // Most commands sent together.
  static constexpr size_t kBatch = 64;

  // `max_waiting`: commands that may wait for the thread; more fail at once
  // rather than pile up while Redis is slow or gone.
  explicit RedisLink(ConnectOptions options, size_t max_waiting = 10000);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // Runs `argv` and resumes the caller on `executor` with the outcome.
  boost::asio::awaitable<LinkOutcome> Command(std::vector<std::string> argv);

  // Runs `argv` and calls `done` on the link's thread. `done` must not
  // block nor call the link.
  void Post(std::vector<std::string> argv,
            std::function<void(LinkOutcome)> done);

  const ConnectOptions& options() const { return options_; }

 private:
  struct Job {
    std::vector<std::string> argv;
    std::function<void(LinkOutcome)> done;
  };
  void Loop();
  // Runs `commands` as one pipeline; an outcome each, in order.
  std::vector<LinkOutcome> RunBatch(
      const std::vector<const std::vector<std::string>*>& commands);

  const ConnectOptions options_;
  const size_t max_waiting_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;  // Guarded by mu_.
  bool stopping_ = false;  // Guarded by mu_.
  // Used by the link's thread only.
  std::unique_ptr<RedisConnection> conn_;
  // When the last time-out was, and what it was; no error: none lately.
  std::chrono::steady_clock::time_point failed_at_{};
  base::Error failure_;
  std::thread thread_;
};

// Blocks every signal in the calling thread. The queue's threads call it
// first: signals are for the program's signal task, and a thread started
// before that task has blocked them would otherwise receive them (and a
// TERM or HUP would end the process at once).
void BlockSignals();

}  // namespace kestrum::queue

#endif  // KESTRUM_QUEUE_REDIS_CLIENT_H_
