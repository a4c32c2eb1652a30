// Blocking hiredis connections and the thread that runs commands on them
// for callers that must not block.
#include "queue/redis_client.h"

#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace kestrum::queue {

namespace asio = boost::asio;

namespace {

// Works in whole microseconds and clamps zero or negative durations to 1 µs, so the time-out is
// always positive; for example 2.5 s gives {2, 500000}.
timeval ToTimeval(base::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us <= 0) us = 1;
  return timeval{static_cast<time_t>(us / 1000000),
                 static_cast<suseconds_t>(us % 1000000)};
}

// Copies `r` into `out`, counting the bytes against `budget`; false when the
// budget runs out.
bool Convert(const redisReply& r, Reply& out, size_t& budget) {
  // `budget` is shared by reference through the recursion, so it caps the whole reply tree rather
  // than each node.
  auto take = [&](size_t n) {
    if (n > budget) return false;
    budget -= n;
    return true;
  };
  switch (r.type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      if (!take(r.len)) return false;
      out.type = r.type == REDIS_REPLY_STRING   ? Reply::Type::kString
                 : r.type == REDIS_REPLY_STATUS ? Reply::Type::kStatus
                                                : Reply::Type::kError;
      out.str.assign(r.str, r.len);
      return true;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r.integer;
      return true;
    case REDIS_REPLY_ARRAY:
      // Each element costs something even when empty, so a reply of many
      // nils is bounded too.
      if (!take(r.elements * sizeof(Reply))) return false;
      out.type = Reply::Type::kArray;
      out.elements.resize(r.elements);
      for (size_t i = 0; i < r.elements; ++i) {
        if (!Convert(*r.element[i], out.elements[i], budget)) return false;
      }
      return true;
    default:
      // Any hiredis type not listed above, nil included, becomes kNil and costs nothing from the
      // budget.
      out.type = Reply::Type::kNil;
      return true;
  }
}

// Whether the last failure of `ctx` was a time-out (of the connect, or of
// a read or write past its time-out), by hiredis's error text, which it
// takes from errno.
bool TimedOut(const redisContext& ctx) {
  // Only I/O errors can be time-outs; hiredis keeps no errno, so its message is compared with the
  // strerror text of each errno that means the wait ran out.
  if (ctx.err != REDIS_ERR_IO) return false;
  const std::string_view why = ctx.errstr;
  for (int e : {EAGAIN, EWOULDBLOCK, ETIMEDOUT, EINPROGRESS}) {
    if (why == std::strerror(e)) return true;
  }
  return false;
}

// The kind decides what RunBatch does next: only kTimeout starts its rest period.
base::Error Failure(const redisContext& ctx, std::string message) {
  return TimedOut(ctx) ? base::Error::Make(base::ErrorKind::kTimeout, message)
                       : base::Error::New(std::move(message));
}

// Frees the whole hiredis reply tree when OwnedReply goes out of scope, on the error return of
// ReadReply as well.
struct ReplyDeleter {
  void operator()(void* r) const { freeReplyObject(r); }
};
using OwnedReply = std::unique_ptr<void, ReplyDeleter>;

}  // namespace

const std::string& Reply::text() const {
  // A static empty string lets text() return a reference for every type; an error reply's str is
  // not returned here.
  static const std::string kEmpty;
  return type == Type::kString || type == Type::kStatus ? str : kEmpty;
}

RedisConnection::RedisConnection(Key, redisContext* ctx, ConnectOptions options)
    : ctx_(ctx), options_(std::move(options)) {}

RedisConnection::~RedisConnection() { redisFree(ctx_); }

base::Result<std::unique_ptr<RedisConnection>> RedisConnection::Connect(
    const ConnectOptions& options) {
  const std::string where = options.url.Redacted();
  // The connect time-out bounds the connect only; redisSetTimeout below bounds every later read
  // and write with command_timeout.
  redisContext* ctx = redisConnectWithTimeout(
      options.url.host.c_str(), options.url.port,
      ToTimeval(options.connect_timeout));
  if (ctx == nullptr) {
    return base::Error::New("connect to " + where + ": out of memory");
  }
  if (ctx->err != 0) {
    base::Error why = Failure(*ctx, "connect to " + where + ": " + ctx->errstr);
    redisFree(ctx);
    return why;
  }
  if (redisSetTimeout(ctx, ToTimeval(options.command_timeout)) != REDIS_OK) {
    redisFree(ctx);
    return base::Error::New("connect to " + where + ": cannot set time-out");
  }
  // From here `conn` owns ctx, so every early return frees it through the destructor instead of
  // redisFree.
  auto conn = std::make_unique<RedisConnection>(Key{}, ctx, options);
  const RedisURL& url = options.url;
  if (!url.password.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    // With a user, AUTH takes two arguments; without one, only the password is sent.
    if (!url.user.empty()) auth.push_back(url.user);
    auth.push_back(url.password);
    base::Result<Reply> r = conn->Command(auth);
    if (!r.ok()) return r.error();
    // A refused login is a Redis error reply, not a transport failure, so it is turned into an
    // error here.
    if (r->is_error()) {
      return base::Error::New("log in to " + where + ": " + r->str);
    }
  }
  if (url.db != 0) {
    base::Result<Reply> r = conn->Command({"SELECT", std::to_string(url.db)});
    if (!r.ok()) return r.error();
    if (r->is_error()) {
      return base::Error::New("select database on " + where + ": " + r->str);
    }
  }
  return conn;
}

base::Error RedisConnection::Broke(std::string what) {
  // Once set, broken_ stays set, and PipelineEach refuses every later command without sending it.
  // errstr is used only when hiredis recorded an error.
  broken_ = true;
  std::string why = ctx_->err != 0 ? ctx_->errstr : "protocol error";
  return Failure(*ctx_, "redis " + what + " at " + options_.url.Redacted() +
                            ": " + why);
}

base::Result<Reply> RedisConnection::ReadReply() {
  void* raw = nullptr;
  // redisGetReply blocks until a reply arrives or command_timeout runs out; a null reply counts as
  // a failure too.
  if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) {
    return Broke("reply");
  }
  OwnedReply owned(raw);
  Reply out;
  // Each reply gets a fresh budget, so max_reply_bytes limits each reply, not a whole pipeline.
  size_t budget = options_.max_reply_bytes;
  if (!Convert(*static_cast<redisReply*>(raw), out, budget)) {
    // The rest of a pipeline's replies cannot be told apart from this one's.
    broken_ = true;
    return base::Error::Make(base::ErrorKind::kBodyTooLarge,
                             "redis reply larger than " +
                                 std::to_string(options_.max_reply_bytes) +
                                 " bytes from " + options_.url.Redacted());
  }
  return out;
}

base::Result<Reply> RedisConnection::Command(
    const std::vector<std::string>& argv) {
  base::Result<std::vector<Reply>> replies = Pipeline({argv});
  if (!replies.ok()) return replies.error();
  // Safe to take front(): a successful Pipeline holds exactly one reply per command.
  return std::move(replies->front());
}

base::Result<std::vector<Reply>> RedisConnection::Pipeline(
    const std::vector<std::vector<std::string>>& commands) {
  std::vector<const std::vector<std::string>*> each;
  each.reserve(commands.size());
  for (const std::vector<std::string>& argv : commands) each.push_back(&argv);
  // All or nothing: on the first failure, the replies already read are dropped and only the error
  // is returned.
  std::vector<base::Result<Reply>> replies = PipelineEach(each);
  std::vector<Reply> out;
  out.reserve(replies.size());
  for (base::Result<Reply>& reply : replies) {
    if (!reply.ok()) return reply.error();
    out.push_back(std::move(*reply));
  }
  return out;
}

std::vector<base::Result<Reply>> RedisConnection::PipelineEach(
    const std::vector<const std::vector<std::string>*>& commands) {
  std::vector<base::Result<Reply>> replies;
  replies.reserve(commands.size());
  // Gives every remaining command the same error, so the result always has one entry per command;
  // with three commands and a time-out on the second, the result is [reply, error, error].
  auto fail_rest = [&](const base::Error& why) {
    while (replies.size() < commands.size()) replies.emplace_back(why);
    return std::move(replies);
  };
  if (broken_) return fail_rest(Broke("command"));
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  for (const std::vector<std::string>* argv : commands) {
    // Reused for each command; lengths are passed along, so arguments holding NUL bytes are sent
    // whole.
    ptrs.clear();
    lens.clear();
    for (const std::string& a : *argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    // Every command is only buffered here; the replies are read in the loop below, so the whole
    // batch costs one round trip.
    if (redisAppendCommandArgv(ctx_, static_cast<int>(argv->size()),
                               ptrs.data(), lens.data()) != REDIS_OK) {
      return fail_rest(Broke("command"));
    }
  }
  while (replies.size() < commands.size()) {
    base::Result<Reply> r = ReadReply();
    if (!r.ok()) return fail_rest(r.error());
    replies.push_back(std::move(r));
  }
  return replies;
}

RedisLink::RedisLink(ConnectOptions options, size_t max_waiting)
    : options_(std::move(options)),
      max_waiting_(max_waiting),
      thread_([this] { Loop(); }) {}

RedisLink::~RedisLink() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // Read only after join, when Loop can no longer touch jobs_; Post sees stopping_ and adds
  // nothing. The waiting jobs are failed on the destroying thread.
  left.swap(jobs_);
  for (Job& job : left) {
    job.done(LinkOutcome{base::Error::New("redis link stopped"), {}});
  }
}

void RedisLink::Post(std::vector<std::string> argv,
                     std::function<void(LinkOutcome)> done) {
  {
    std::lock_guard lock(mu_);
    // A full queue or a stopping link fails the job right away, on the caller's thread and outside
    // the lock.
    if (!stopping_ && jobs_.size() < max_waiting_) {
      jobs_.push_back(Job{std::move(argv), std::move(done)});
      wake_.notify_one();
      return;
    }
  }
  done(LinkOutcome{base::Error::New("too many redis commands waiting"), {}});
}

asio::awaitable<LinkOutcome> RedisLink::Command(std::vector<std::string> argv) {
  // The handler is move-only, but Job's std::function must be copyable, so the handler and its
  // work guard live in a shared Pending that the callback copies by pointer.
  auto initiate = [this, argv = std::move(argv)](auto handler) mutable {
    using Handler = decltype(handler);
    // The handler resumes the coroutine, so it must run on the coroutine's
    // executor, never on the link's thread; the guard keeps that executor
    // from running out of work meanwhile.
    struct Pending {
      Handler handler;
      asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };
    auto executor = asio::get_associated_executor(handler);
    auto pending = std::make_shared<Pending>(
        Pending{std::move(handler), asio::make_work_guard(executor)});
    // This callback runs on the link's thread and only posts, so it never blocks, as Post requires
    // of `done`.
    Post(std::move(argv), [pending](LinkOutcome outcome) {
      auto ex = pending->work.get_executor();
      asio::post(ex, [pending, outcome = std::move(outcome)]() mutable {
        // The guard is released before the coroutine resumes, so the executor can run out of work
        // once the coroutine finishes.
        pending->work.reset();
        std::move(pending->handler)(std::move(outcome));
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>,
                              void(LinkOutcome)>(std::move(initiate),
                                                 asio::use_awaitable);
}

std::vector<LinkOutcome> RedisLink::RunBatch(
    const std::vector<const std::vector<std::string>*>& commands) {
  // One fresh connection per failure: a command is tried on a broken
  // connection's replacement, never twice on the same server state, so a
  // command that may have been applied is not silently repeated.
  auto all = [&](const base::Error& why) {
    return std::vector<LinkOutcome>(commands.size(), LinkOutcome{why, {}});
  };
  // Within kRestAfterFailure of a time-out, each command fails with that stored time-out and
  // nothing touches the network; for example, after a time-out at t, a batch at t+0.4 s fails at
  // once and one at t+1.2 s connects again.
  if (!failure_.ok() &&
      std::chrono::steady_clock::now() - failed_at_ < kRestAfterFailure) {
    return all(failure_);
  }
  failure_ = base::Error();
  auto failed = [&](const base::Error& why) {
    conn_.reset();
    // Every failure drops the connection, but only a time-out starts a rest; a refused connection
    // or a failed login lets the next batch try again at once.
    if (why.kind() == base::ErrorKind::kTimeout) {
      failed_at_ = std::chrono::steady_clock::now();
      failure_ = why;
    }
  };
  // A connection broken by an earlier batch is replaced before this batch is sent.
  if (conn_ && conn_->broken()) conn_.reset();
  if (!conn_) {
    base::Result<std::unique_ptr<RedisConnection>> made =
        RedisConnection::Connect(options_);
    if (!made.ok()) {
      failed(made.error());
      return all(made.error());
    }
    conn_ = std::move(*made);
  }
  std::vector<base::Result<Reply>> replies = conn_->PipelineEach(commands);
  std::vector<LinkOutcome> out;
  out.reserve(replies.size());
  for (base::Result<Reply>& reply : replies) {
    if (reply.ok()) {
      out.push_back(LinkOutcome{base::Error(), std::move(*reply)});
    } else {
      out.push_back(LinkOutcome{reply.error(), {}});
    }
  }
  // When the pipeline breaks, the failed command and all after it share one error, so the last
  // outcome holds it; a too-large reply is kBodyTooLarge and starts no rest.
  if (conn_->broken()) failed(out.back().error);
  return out;
}

void BlockSignals() {
  sigset_t all;
  sigfillset(&all);
  // Changes only the calling thread's mask; threads it starts afterwards inherit that mask.
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void RedisLink::Loop() {
  // This thread may start before the signal task has blocked its signals
  // process-wide; it must never be the one a signal is delivered to.
  BlockSignals();
  // `commands` points into the argv of `batch`, so the two are cleared together and `batch` is
  // left alone while RunBatch runs.
  std::vector<Job> batch;
  std::vector<const std::vector<std::string>*> commands;
  for (;;) {
    batch.clear();
    commands.clear();
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Stopping returns even when jobs are still queued; the destructor fails those.
      if (stopping_) return;
      // The commands waiting go out together, in one write, and their
      // replies come back in one read or a few: one round trip for all.
      while (!jobs_.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
      }
    }
    for (const Job& job : batch) commands.push_back(&job.argv);
    std::vector<LinkOutcome> outcomes = RunBatch(commands);
    for (size_t i = 0; i < batch.size(); ++i) {
      // RunBatch returns exactly one outcome per job, so outcomes are handed out by index, in
      // order and outside the lock.
      batch[i].done(std::move(outcomes[i]));
    }
  }
}

}  // namespace kestrum::queue
