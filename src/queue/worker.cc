// Taking entries from the runs stream, running them, and acknowledging,
// re-adding or burying each once its run has ended.
#include "queue/worker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.h"
#include "exec/command.h"

namespace kestrum::queue {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

// Adds the fields ARGV[3..] to the stream KEYS[2] (when there are any),
// then acknowledges entry ARGV[2] of group ARGV[1] on KEYS[1] and deletes
// it: one step, so an entry is never both re-added and still pending.
// KEYS[3], when given, is deleted too (the taken mark of an entry given
// back unrun).
constexpr char kSettleScript[] = R"lua(
if #ARGV > 2 then
  redis.call('XADD', KEYS[2], '*', unpack(ARGV, 3))
end
redis.call('XACK', KEYS[1], ARGV[1], ARGV[2])
redis.call('XDEL', KEYS[1], ARGV[2])
if #KEYS > 2 then redis.call('DEL', KEYS[3]) end
return 1
)lua";

// The ID in KEYS[1] (the newest entry stored for a coalescing hook) when
// it is later than entry ARGV[1], else nil: a run of ARGV[1] would run
// older values than one already stored.
constexpr char kNewerScript[] = R"lua(
local newest = redis.call('GET', KEYS[1])
if not newest then return false end
local nm, ns = string.match(newest, '^(%d+)-(%d+)$')
local m, s = string.match(ARGV[1], '^(%d+)-(%d+)$')
if not nm or not m then return false end
nm, ns, m, s = tonumber(nm), tonumber(ns), tonumber(m), tonumber(s)
if nm > m or (nm == m and ns > s) then return newest end
return false
)lua";

// Resets the idle time of those of the entries ARGV[3..] that consumer
// ARGV[2] of group ARGV[1] still holds, without counting a delivery. An
// entry another worker has claimed meanwhile is left to that worker.
constexpr char kTouchScript[] = R"lua(
local held = redis.call('XPENDING', KEYS[1], ARGV[1], '-', '+', 10000, ARGV[2])
local wanted = {}
for i = 3, #ARGV do wanted[ARGV[i]] = true end
local ids = {}
for _, p in ipairs(held) do
  if wanted[p[1]] then ids[#ids + 1] = p[1] end
end
if #ids == 0 then return 0 end
ids[#ids + 1] = 'JUSTID'
return #redis.call('XCLAIM', KEYS[1], ARGV[1], ARGV[2], 0, unpack(ids))
)lua";

// Takes a place for ARGV[2] in the lease set KEYS[1], which holds at most
// ARGV[1] live places, for ARGV[3] milliseconds; 1 when taken (or held
// already), 0 when the set is full. Places past their time are dropped
// first, so a stopped worker's places free up by themselves.
constexpr char kLeaseScript[] = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
if redis.call('ZSCORE', KEYS[1], ARGV[2]) or
   redis.call('ZCARD', KEYS[1]) < tonumber(ARGV[1]) then
  redis.call('ZADD', KEYS[1], now + tonumber(ARGV[3]), ARGV[2])
  return 1
end
return 0
)lua";

// Extends the places ARGV[2..] in the lease sets KEYS[..] (one each) by
// ARGV[1] milliseconds, where they are still held.
constexpr char kRenewScript[] = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
for i, key in ipairs(KEYS) do
  if redis.call('ZSCORE', key, ARGV[i + 1]) then
    redis.call('ZADD', key, now + tonumber(ARGV[1]), ARGV[i + 1])
  end
end
return 1
)lua";

// The hook IDs of the entries ARGV[..] of stream KEYS[1], read from the
// start of each encoded entry (false for an entry deleted meanwhile, '' for
// one without a readable ID), so that a claim round does not fetch whole
// entries only to learn their claim times. Unchecked: it picks the claim
// time only; what runs is decided by the signed entry once claimed.
constexpr char kHooksOfScript[] = R"lua(
local out = {}
for i, id in ipairs(ARGV) do
  local r = redis.call('XRANGE', KEYS[1], id, id)
  if #r == 0 then
    out[i] = false
  else
    local hook = ''
    local f = r[1][2]
    for j = 1, #f - 1, 2 do
      if f[j] == 'entry' then
        local n, at = string.match(f[j + 1], '^kestrum%-queue%-entry/1\n(%d+):()')
        if n then hook = string.sub(f[j + 1], at, at + tonumber(n) - 1) end
      end
    end
    out[i] = hook
  end
end
return out
)lua";

// How often a run waiting for a lease asks again.
constexpr auto kLeasePoll = std::chrono::milliseconds(100);

// Entries looked at per claim round.
constexpr int kClaimBatch = 100;
// A hook without a time-out: how long its entries may sit idle.
constexpr auto kDefaultClaimAfter = std::chrono::minutes(10);

int64_t Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// How long the reader waits before trying Redis again after a failure.
constexpr auto kRetryPause = std::chrono::seconds(1);

}  // namespace

struct Worker::Record {
  std::string id;     // the stream ID
  std::string entry;  // the fields as stored
  std::string mac;
};

struct Worker::RunContext {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work =
      asio::make_work_guard(io);
  std::thread thread;
};

class Worker::QueuedRun : public exec::Job,
                          public std::enable_shared_from_this<QueuedRun> {
 public:
  QueuedRun(Worker& worker, std::shared_ptr<const hook::Hook> hook,
            Record record, Entry entry)
      : worker_(worker),
        hook_(std::move(hook)),
        record_(std::move(record)),
        entry_(std::move(entry)) {}

  void Start() override {
    asio::co_spawn(worker_.context_->io, Execute(shared_from_this()),
                   asio::detached);
  }
  // `newer`, an entry of the same coalescing hook, found this run waiting:
  // this run takes over its entry and values, and its own entry is settled
  // as folded into the newer one. Under the scheduler's lock: only posts.
  void Fold(Job& newer) override {
    auto& other = static_cast<QueuedRun&>(newer);
    log::RequestPrintf(other.entry_.request_id,
                       "hook %s is busy: entry %s folded into the waiting run, "
                       "which will use entry %s\n",
                       hook_->ID, record_.id, other.record_.id);
    worker_.SettleFolded(record_.id, entry_.request_id, other.record_.id);
    hook_ = other.hook_;
    record_ = other.record_;
    entry_ = other.entry_;
  }
  // The process is stopping: the entry stays pending for another worker.
  void Abandon() override { worker_.Release(record_.id); }

 private:
  asio::awaitable<void> Execute(
      [[maybe_unused]] std::shared_ptr<QueuedRun> self) {
    exec::RunControl control;
    control.timeout = hook_->CommandTimeout;
    control.kill_grace = worker_.runs_.kill_grace;
    control.max_output = worker_.runs_.max_output;
    exec::PreparedValues values;
    values.args = entry_.args;
    values.env = entry_.env;
    for (const EntryFile& file : entry_.files) {
      values.files.push_back(hook::FileParameter{std::nullopt, file.env_name,
                                                 file.data});
    }
    const bool leased = hook_->MaxConcurrentRuns > 0;
    if (leased) {
      const bool taken = co_await worker_.TakeLease(*hook_, record_.id);
      if (!taken) {
        // Stopping: the entry stays pending for another worker.
        worker_.scheduler_.Finished(*this);
        worker_.Release(record_.id);
        co_return;
      }
    }
    if (exec::LimitsOf(*hook_).when_busy == exec::WhenBusy::kCoalesce) {
      // A newer entry of the hook, stored through any instance, takes the
      // place of this one.
      std::string newer = co_await worker_.NewerEntry(*hook_, record_.id);
      if (!newer.empty()) {
        if (leased) worker_.DropLease(record_.id);
        worker_.scheduler_.Finished(*this);
        worker_.SettleFolded(record_.id, entry_.request_id, newer);
        co_return;
      }
    }
    exec::RunObserver* observer = worker_.runs_.observer;
    const auto started = std::chrono::steady_clock::now();
    if (observer != nullptr) observer->RunStarted(hook_->ID);
    exec::CommandResult result = co_await exec::RunWithValues(
        hook_, entry_.request_id, std::move(values), std::move(control));
    if (observer != nullptr) {
      observer->RunEnded(hook_->ID, exec::RunEndOf(result.error),
                         std::chrono::duration_cast<base::Duration>(
                             std::chrono::steady_clock::now() - started));
    }
    if (leased) worker_.DropLease(record_.id);
    worker_.scheduler_.Finished(*this);
    worker_.Finished(record_, entry_,
                     exec::RunOutcome{true, std::move(result.output),
                                      std::move(result.error)});
  }

  Worker& worker_;
  std::shared_ptr<const hook::Hook> hook_;
  Record record_;
  Entry entry_;
};

Worker::Worker(ConnectOptions options, EntryKey key, QueueKeys keys,
               WorkerSettings settings, hook::Registry& registry,
               exec::Scheduler& scheduler, const exec::RunSettings& runs)
    : options_(std::move(options)),
      key_(std::move(key)),
      keys_(std::move(keys)),
      settings_(std::move(settings)),
      registry_(registry),
      scheduler_(scheduler),
      runs_(runs),
      writes_(options_),
      context_(std::make_unique<RunContext>()) {}

Worker::~Worker() {
  stopping_.store(true);
  room_.notify_all();
  if (reader_.joinable()) reader_.join();
  context_->work.reset();
  context_->io.stop();
  if (context_->thread.joinable()) context_->thread.join();
}

void Worker::Start() {
  Touch();
  context_->thread = std::thread([this] {
    BlockSignals();
    context_->io.run();
  });
  reader_ = std::thread([this] {
    BlockSignals();
    ReadLoop();
  });
}

void Worker::StopTaking() {
  taking_.store(false);
  room_.notify_all();
}

int64_t Worker::Unsettled() {
  std::lock_guard lock(mu_);
  return InFlight();
}

void Worker::Release(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    running_.erase(id);
  }
  room_.notify_all();
}

base::Duration Worker::Interval() const {
  // Several touches and claim rounds fit in the shortest claim time, so a
  // live worker's entries never look idle for long enough.
  base::Duration shortest = settings_.claim_after.count() > 0
                                ? settings_.claim_after
                                : settings_.kill_grace;
  return std::clamp<base::Duration>(shortest / 4, std::chrono::milliseconds(50),
                                    std::chrono::seconds(1));
}

base::Duration Worker::ClaimAfter(const hook::Hook* hook) const {
  if (settings_.claim_after.count() > 0) return settings_.claim_after;
  if (hook != nullptr && hook->CommandTimeout.count() > 0) {
    return hook->CommandTimeout + settings_.kill_grace;
  }
  return kDefaultClaimAfter;
}

asio::awaitable<bool> Worker::TakeLease(const hook::Hook& hook,
                                        const std::string& id) {
  const std::string key = keys_.lease + hook.ID;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool told = false;
  while (!stopping_.load()) {
    std::vector<std::string> argv = {"EVAL",
                                     kLeaseScript,
                                     "1",
                                     key,
                                     std::to_string(hook.MaxConcurrentRuns),
                                     id,
                                     std::to_string(Millis(LeaseTime()))};
    LinkOutcome taken = co_await writes_.Command(std::move(argv));
    if (taken.error.ok() && taken.reply.integer == 1) {
      std::lock_guard lock(mu_);
      leases_[id] = key;
      co_return true;
    }
    if (!told) {
      // Redis away or every place taken: the run waits, its entry touched.
      log::Printf("queue worker: entry %s waits for a place among the %d "
                  "runs of hook %s\n",
                  id, hook.MaxConcurrentRuns, hook.ID);
      told = true;
    }
    timer.expires_after(kLeasePoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return false;
}

asio::awaitable<std::string> Worker::NewerEntry(const hook::Hook& hook,
                                               const std::string& id) {
  std::vector<std::string> argv = {"EVAL", kNewerScript, "1",
                                   keys_.newest + hook.ID, id};
  LinkOutcome newer = co_await writes_.Command(std::move(argv));
  // Redis away: the entry runs (at least once).
  if (!newer.error.ok() || newer.reply.type != Reply::Type::kString) {
    co_return std::string();
  }
  co_return newer.reply.text();
}

void Worker::DropLease(const std::string& id) {
  std::string key;
  {
    std::lock_guard lock(mu_);
    auto it = leases_.find(id);
    if (it == leases_.end()) return;
    key = std::move(it->second);
    leases_.erase(it);
  }
  // If this fails the place lapses after LeaseTime().
  writes_.Post({"ZREM", key, id}, [](LinkOutcome) {});
}

void Worker::Touch() {
  asio::co_spawn(
      context_->io,
      [this]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!stopping_.load()) {
          timer.expires_after(Interval());
          co_await timer.async_wait(asio::use_awaitable);
          std::vector<std::string> argv = {"EVAL", kTouchScript, "1",
                                           keys_.runs, keys_.group,
                                           settings_.consumer};
          std::vector<std::string> lease_keys, lease_ids;
          {
            std::lock_guard lock(mu_);
            if (running_.empty()) continue;
            argv.insert(argv.end(), running_.begin(), running_.end());
            for (const auto& [id, key] : leases_) {
              lease_ids.push_back(id);
              lease_keys.push_back(key);
            }
          }
          // A failed touch is retried at the next tick; the claim time and
          // the lease time are several ticks long.
          writes_.Post(std::move(argv), [](LinkOutcome) {});
          if (lease_keys.empty()) continue;
          std::vector<std::string> renew = {
              "EVAL", kRenewScript, std::to_string(lease_keys.size())};
          renew.insert(renew.end(), lease_keys.begin(), lease_keys.end());
          renew.push_back(std::to_string(Millis(LeaseTime())));
          renew.insert(renew.end(), lease_ids.begin(), lease_ids.end());
          writes_.Post(std::move(renew), [](LinkOutcome) {});
        }
      },
      asio::detached);
}

void Worker::ReadLoop() {
  // The read blocks on the server for up to `block`: its time-out must be
  // longer.
  ConnectOptions read_options = options_;
  // A read of one entry always fits.
  read_options.max_reply_bytes = kMaxEntryBytes + (size_t{1} << 20);
  read_options.command_timeout =
      std::max(settings_.block, Interval()) + options_.command_timeout;
  std::unique_ptr<RedisConnection> conn;
  bool reported = false;  // the current outage was logged
  auto next_claim = std::chrono::steady_clock::now();
  auto pause = [this] {
    std::unique_lock lock(mu_);
    room_.wait_for(lock, kRetryPause, [this] { return stopping_.load(); });
  };
  auto done = [this] { return stopping_.load() || !taking_.load(); };
  while (!done()) {
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] {
        return done() || InFlight() < settings_.max_in_flight;
      });
    }
    if (done()) break;
    if (!conn || conn->broken()) {
      base::Result<std::unique_ptr<RedisConnection>> made =
          RedisConnection::Connect(read_options);
      if (!made.ok()) {
        if (!reported) log::Printf("queue worker: %s\n", made.error());
        reported = true;
        pause();
        continue;
      }
      conn = std::move(*made);
      // From the stream's start, so that entries stored before the first
      // worker came are run too; a group that exists is kept as it is.
      base::Result<Reply> group = conn->Command(
          {"XGROUP", "CREATE", keys_.runs, keys_.group, "0", "MKSTREAM"});
      if (!group.ok() ||
          (group->is_error() && !group->str.starts_with("BUSYGROUP"))) {
        log::Printf("queue worker: cannot join group %s: %s\n", keys_.group,
                    group.ok() ? group->str : group.error().message());
        conn.reset();
        pause();
        continue;
      }
      log::Printf("queue worker %s: taking runs from %s at %s\n",
                  settings_.consumer, keys_.runs, options_.url.Redacted());
      reported = false;
    }
    if (std::chrono::steady_clock::now() >= next_claim) {
      next_claim = std::chrono::steady_clock::now() + Interval();
      if (!ClaimIdle(*conn)) {
        reported = true;
        pause();
        continue;
      }
    }
    if (!ReadOnce(*conn)) {
      // A fresh connection joins the group again, which a restarted (or
      // flushed) Redis no longer has.
      conn.reset();
      reported = true;
      pause();
    }
  }
}

namespace {

// The stream record `item` ([id, [field, value, ...]]) as a Record; false
// for a record that was deleted while pending (its fields are nil).
bool RecordOf(const Reply& item, Worker::Record& out) {
  if (item.elements.size() != 2 ||
      item.elements[1].type != Reply::Type::kArray) {
    return false;
  }
  out.id = item.elements[0].text();
  const std::vector<Reply>& fields = item.elements[1].elements;
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (fields[i].text() == "entry") out.entry = fields[i + 1].text();
    if (fields[i].text() == "mac") out.mac = fields[i + 1].text();
  }
  return true;
}

// The records of an XREADGROUP reply, in order.
const std::vector<Reply>& ItemsOf(const Reply& read) {
  static const std::vector<Reply> kNone;
  if (read.type != Reply::Type::kArray || read.elements.empty() ||
      read.elements[0].elements.size() != 2) {
    return kNone;
  }
  return read.elements[0].elements[1].elements;
}

}  // namespace

bool Worker::ReadOnce(RedisConnection& conn) {
  if (recovering_) return RecoverOne(conn);
  int64_t room;
  {
    std::lock_guard lock(mu_);
    room = settings_.max_in_flight - InFlight();
  }
  if (room <= 0) return true;
  // Short enough for the claim rounds to keep their pace.
  const int64_t block_ms =
      std::max<int64_t>(1, Millis(std::min(settings_.block, Interval())));
  base::Result<Reply> read = conn.Command(
      {"XREADGROUP", "GROUP", keys_.group, settings_.consumer, "COUNT",
       std::to_string(room), "BLOCK", std::to_string(block_ms), "STREAMS",
       keys_.runs, ">"});
  if (!read.ok()) {
    log::Printf("queue worker: %s\n", read.error());
    if (read.error().kind() == base::ErrorKind::kBodyTooLarge) {
      // Redis handed the entries over before the reply was refused: they
      // are this worker's now, and are read again one at a time.
      log::Println("queue worker: reading the entries of that reply one at "
                   "a time");
      recovering_ = true;
      recover_after_ = "0";
    }
    return false;
  }
  if (read->is_error()) {
    // The group went away (the stream was deleted): join again.
    log::Printf("queue worker: read refused: %s\n", read->str);
    return false;
  }
  for (const Reply& item : ItemsOf(*read)) {
    Record record;
    if (RecordOf(item, record)) Handle(conn, std::move(record));
  }
  return true;
}

bool Worker::RecoverOne(RedisConnection& conn) {
  // An ID instead of ">" reads this consumer's own pending entries.
  base::Result<Reply> read = conn.Command(
      {"XREADGROUP", "GROUP", keys_.group, settings_.consumer, "COUNT", "1",
       "STREAMS", keys_.runs, recover_after_});
  if (!read.ok() || read->is_error()) {
    log::Printf("queue worker: %s\n",
                read.ok() ? read->str : read.error().message());
    return false;
  }
  const std::vector<Reply>& items = ItemsOf(*read);
  if (items.empty()) {
    recovering_ = false;
    return true;
  }
  Record record;
  const bool present = RecordOf(items[0], record);
  recover_after_ = items[0].elements.empty() ? "" : items[0].elements[0].text();
  if (recover_after_.empty()) {
    recovering_ = false;
    return true;
  }
  if (!present) {
    // Deleted while pending: nothing to run.
    (void)conn.Command({"XACK", keys_.runs, keys_.group, recover_after_});
    return true;
  }
  {
    std::lock_guard lock(mu_);
    if (running_.contains(record.id)) return true;
  }
  Handle(conn, std::move(record));
  return true;
}

bool Worker::ClaimIdle(RedisConnection& conn) {
  // No claim time is shorter than this floor: entries idle for less are
  // not even looked at.
  const base::Duration floor = settings_.claim_after.count() > 0
                                   ? settings_.claim_after
                                   : settings_.kill_grace;
  base::Result<Reply> pending = conn.Command(
      {"XPENDING", keys_.runs, keys_.group, "IDLE",
       std::to_string(Millis(floor)), "-", "+", std::to_string(kClaimBatch)});
  if (!pending.ok()) {
    log::Printf("queue worker: %s\n", pending.error());
    return false;
  }
  if (pending->type != Reply::Type::kArray) return true;
  struct Candidate {
    std::string id, owner;
    int64_t idle_ms, deliveries;
  };
  std::vector<Candidate> candidates;
  std::vector<std::string> argv = {"EVAL", kHooksOfScript, "1", keys_.runs};
  {
    std::lock_guard lock(mu_);
    for (const Reply& p : pending->elements) {
      if (p.elements.size() != 4) continue;
      Candidate c{p.elements[0].text(), p.elements[1].text(),
                  p.elements[2].integer, p.elements[3].integer};
      // This worker's own entries are claimed back too once idle: those it
      // took and could not run (Redis away, a stop) have no other worker
      // to take them when it is the only one.
      if (c.owner == settings_.consumer && running_.contains(c.id)) continue;
      argv.push_back(c.id);
      candidates.push_back(std::move(c));
    }
  }
  if (candidates.empty()) return true;
  // The claim time depends on the entry's hook.
  base::Result<Reply> hooks = conn.Command(argv);
  if (!hooks.ok() || hooks->is_error() ||
      hooks->elements.size() != candidates.size()) {
    log::Printf("queue worker: cannot read the hooks of idle entries: %s\n",
                hooks.ok() ? hooks->str : hooks.error().message());
    return hooks.ok();
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    {
      std::lock_guard lock(mu_);
      if (InFlight() >= settings_.max_in_flight) return true;
    }
    if (hooks->elements[i].type == Reply::Type::kNil) {
      // Deleted while pending: nothing to run.
      (void)conn.Command({"XACK", keys_.runs, keys_.group, c.id});
      continue;
    }
    std::shared_ptr<const hook::Hook> hook =
        registry_.matchLoadedHook(hooks->elements[i].text());
    const base::Duration after = ClaimAfter(hook.get());
    if (c.idle_ms < Millis(after)) continue;
    // The claim holds only if the entry is still that idle: a worker that
    // touched it meanwhile, or another that claimed it first, keeps it.
    base::Result<Reply> claimed =
        conn.Command({"XCLAIM", keys_.runs, keys_.group, settings_.consumer,
                      std::to_string(Millis(after)), c.id});
    if (!claimed.ok() || claimed->is_error()) return false;
    Record record;
    if (claimed->elements.empty() || !RecordOf(claimed->elements[0], record)) {
      continue;
    }
    log::Printf("queue worker: entry %s of %s idle for %dms: claimed\n", c.id,
                c.owner, c.idle_ms);
    Handle(conn, std::move(record), c.deliveries);
  }
  return true;
}

std::string Worker::TakenKey(const Entry& entry) const {
  return keys_.taken + entry.token + ":" + std::to_string(entry.attempt);
}

bool Worker::FirstTaking(RedisConnection& conn, const Record& record,
                         const Entry& entry, std::string& earlier) {
  // Kept for as long as an entry may be run at all, and a little longer.
  const base::Duration keep = settings_.max_age + std::chrono::hours(1);
  base::Result<Reply> marked =
      conn.Command({"SET", TakenKey(entry), record.id, "NX", "GET", "PX",
                    std::to_string(Millis(keep))});
  if (!marked.ok() || marked->is_error()) {
    log::RequestPrintf(entry.request_id,
                       "entry %s cannot be marked as taken; it stays pending: "
                       "%s\n",
                       record.id,
                       marked.ok() ? marked->str : marked.error().message());
    return false;
  }
  if (marked->type == Reply::Type::kString && marked->text() != record.id) {
    earlier = marked->text();
  }
  return true;
}

void Worker::Handle(RedisConnection& conn, Record record, int64_t lost) {
  {
    std::lock_guard lock(mu_);
    running_.insert(record.id);
  }
  if (!taking_.load() && lost == 0) {
    // Read after the stop began: the next worker takes it.
    GiveBack(record, "");
    return;
  }
  base::Result<Entry> opened = key_.Open(record.entry, record.mac);
  if (!opened.ok()) {
    log::Printf("queue worker: entry %s refused: %s\n", record.id,
                opened.error());
    Bury(record, "refused: " + opened.error().message());
    return;
  }
  Entry entry = std::move(*opened);
  // A copy: the entry moves into its run below.
  const std::string rid = entry.request_id;
  const int64_t age_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count() -
      entry.accepted_ms;
  if (age_ms > Millis(settings_.max_age)) {
    log::RequestPrintf(rid,
                       "entry %s refused: accepted %s ago, longer than the "
                       "queue's maximum age %s\n",
                       record.id,
                       base::FormatDuration(std::chrono::milliseconds(age_ms)),
                       base::FormatDuration(settings_.max_age));
    Bury(record, "refused: accepted longer ago than the queue's maximum age");
    return;
  }
  // A copy of a signed entry added to the stream again (by whoever can
  // write to Redis) carries the token and attempt of one already taken.
  const std::string taken_key = TakenKey(entry);
  std::string earlier;
  if (!FirstTaking(conn, record, entry, earlier)) {
    Release(record.id);
    return;
  }
  if (!earlier.empty()) {
    log::RequestPrintf(rid,
                       "entry %s refused: a copy of entry %s, which was "
                       "taken already\n",
                       record.id, earlier);
    Bury(record, "refused: a copy of entry " + earlier);
    return;
  }
  entry.attempt += lost;
  if (entry.attempt > settings_.max_attempts) {
    log::RequestPrintf(rid,
                       "entry %s: %d attempts ended without an outcome; moved "
                       "to the dead letters\n",
                       record.id, lost);
    Bury(record, "failed " + std::to_string(entry.attempt - 1) +
                     " times; last: the worker running it stopped");
    return;
  }
  std::shared_ptr<const hook::Hook> hook =
      registry_.matchLoadedHook(entry.hook_id);
  if (!hook) {
    log::RequestPrintf(rid,
                       "queued run of hook %s: no such hook here; entry %s "
                       "moved to the dead letters\n",
                       entry.hook_id, record.id);
    Bury(record, "unknown hook " + entry.hook_id);
    return;
  }
  if (hook->SourceVersion != entry.hooks_version) {
    log::RequestPrintf(rid,
                       "hook %s was accepted under another version of its "
                       "hooks file (%s); it runs as defined here (%s)\n",
                       hook->ID, entry.hooks_version.substr(0, 12),
                       hook->SourceVersion.substr(0, 12));
  }
  log::RequestPrintf(rid,
                     "queued run of hook %s taken (entry %s, attempt %d)\n",
                     hook->ID, record.id, entry.attempt);
  // An accepted run is never refused: it waits its turn, or, for a
  // coalescing hook, is folded into the run of the hook waiting here.
  exec::RunLimits limits = exec::LimitsOf(*hook);
  if (limits.when_busy != exec::WhenBusy::kCoalesce) {
    limits.when_busy = exec::WhenBusy::kQueue;
  }
  limits.max_queued = std::max<int64_t>(limits.max_queued,
                                        settings_.max_in_flight);
  auto run = std::make_shared<QueuedRun>(*this, hook, record, std::move(entry));
  exec::Admitted admitted = scheduler_.Submit(hook->ID, run, limits);
  if (admitted.how == exec::Admission::kStarted ||
      admitted.how == exec::Admission::kQueued ||
      admitted.how == exec::Admission::kFolded) {
    return;
  }
  if (admitted.how == exec::Admission::kStopped) {
    GiveBack(record, rid, taken_key);
    return;
  }
  // Full: the entry stays pending for a later claim.
  log::RequestPrintf(rid,
                     "queued run of hook %s not started here; entry %s stays "
                     "pending\n",
                     hook->ID, record.id);
  Release(record.id);
}

void Worker::Settle(const std::string& id, const std::string& target,
                    std::vector<std::string> fields, const std::string& rid,
                    std::string done, const std::string& drop_key) {
  std::vector<std::string> argv = {"EVAL", kSettleScript,
                                   drop_key.empty() ? "2" : "3", keys_.runs,
                                   target};
  if (!drop_key.empty()) argv.push_back(drop_key);
  argv.push_back(keys_.group);
  argv.push_back(id);
  argv.insert(argv.end(), std::make_move_iterator(fields.begin()),
              std::make_move_iterator(fields.end()));
  writes_.Post(std::move(argv), [this, id, rid,
                                 done = std::move(done)](LinkOutcome settled) {
    std::string line;
    if (!settled.error.ok() || settled.reply.is_error()) {
      // Left pending: it is claimed, and run, again.
      line = "entry " + id + " could not be settled; it stays pending: " +
             (settled.error.ok() ? settled.reply.str
                                 : settled.error.message());
    } else {
      line = "entry " + id + " " + done;
    }
    if (rid.empty()) {
      log::Printf("queue worker: %s\n", line);
    } else {
      log::RequestPrintf(rid, "%s\n", line);
    }
    Release(id);
  });
}

void Worker::GiveBack(const Record& record, const std::string& rid,
                      const std::string& taken_key) {
  // As it was: same entry and MAC, its attempts not counted, and not
  // marked as taken (the copy is the entry itself, not a replay).
  Settle(record.id, keys_.runs, {"entry", record.entry, "mac", record.mac},
         rid, "given back: this worker is stopping", taken_key);
}

void Worker::Finished(const Record& record, const Entry& entry,
                      const exec::RunOutcome& outcome) {
  // Where the settled entry goes: nowhere (acknowledged), back into the
  // runs stream, or to the dead letters; then the fields it goes with.
  std::string target = keys_.runs;
  std::vector<std::string> fields;
  std::string what;
  if (outcome.error.ok()) {
    what = "acknowledged";
  } else if (entry.attempt < settings_.max_attempts) {
    Entry again = entry;
    ++again.attempt;
    std::string encoded = EncodeEntry(again);
    std::string mac = key_.Sign(encoded);
    fields = {"entry", std::move(encoded), "mac", std::move(mac)};
    what = "added again for attempt " + std::to_string(again.attempt);
  } else {
    target = keys_.dead;
    fields = {"id", record.id, "hook", entry.hook_id, "reason",
              "failed " + std::to_string(entry.attempt) +
                  " times; last: " + outcome.error.message(),
              "output", outcome.output, "entry", record.entry, "mac",
              record.mac};
    what = "moved to the dead letters";
  }
  Settle(record.id, target, std::move(fields), entry.request_id,
         std::move(what));
}

void Worker::SettleFolded(const std::string& id, const std::string& rid,
                          const std::string& into) {
  Settle(id, keys_.runs, {}, rid, "acknowledged: folded into entry " + into);
}

void Worker::Bury(const Record& record, const std::string& reason) {
  Settle(record.id, keys_.dead,
         {"id", record.id, "reason", reason, "entry", record.entry, "mac",
          record.mac},
         "", "moved to the dead letters");
}

}  // namespace kestrum::queue
