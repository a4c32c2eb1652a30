// The worker side of the queue: takes entries from the runs stream in the
// workers' consumer group, runs the hooks they name under this process's
// scheduler, and acknowledges each entry only after its run has ended.
#ifndef KESTRUM_QUEUE_WORKER_H_
#define KESTRUM_QUEUE_WORKER_H_

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "exec/hook_run.h"
#include "exec/scheduler.h"
#include "hook/registry.h"
#include "queue/entry.h"
#include "queue/redis_client.h"
#include "queue/sender.h"

namespace kestrum::queue {

struct WorkerSettings {
  std::string consumer;         // this worker's name in the group
  int64_t max_in_flight = 16;   // entries taken and not yet acknowledged
  int64_t max_attempts = 3;     // runs of one entry before it is dead
  base::Duration block = std::chrono::seconds(1);  // longest wait for entries
  // Idle time after which an entry taken by another worker is claimed;
  // 0: the hook's command-timeout plus `kill_grace`, or 10 minutes for a
  // hook without a time-out.
  base::Duration claim_after{0};
  base::Duration kill_grace = std::chrono::seconds(5);
  // Entries accepted longer ago are refused: a copy of an entry is
  // recognised for this long.
  base::Duration max_age = std::chrono::hours(24 * 7);
};

// Runs queued entries. While an entry runs, the worker keeps touching it
// (its idle time stays near zero), so only the entries of a worker that
// stopped grow idle; those are claimed once idle for their claim time and
// run again, as one more attempt. Entries that fail their check, that do not decode or
// that name a hook this process does not have are moved to the dead-letter
// stream with the reason; a run that fails is added again with the next
// attempt number, and after `max_attempts` moved to the dead-letter stream
// with its outcome. A hook's max-concurrent-runs holds across all workers:
// a run takes a place in the hook's lease set in Redis before it starts,
// and waits (its entry touched) while the set is full. Thread-safe; every
// reference must outlive it. A coalescing hook's entry that finds a run of
// the hook waiting in this worker is folded into it: the waiting run uses
// the newest entry's values and the older entry is acknowledged. when-busy
// reject does not apply to accepted entries: they wait.
class Worker {
 public:
  struct Record;  // a stream record as read

  Worker(ConnectOptions options, EntryKey key, QueueKeys keys,
         WorkerSettings settings, hook::Registry& registry,
         exec::Scheduler& scheduler, const exec::RunSettings& runs);
  // Stops taking entries and waits for the reading thread; runs still going
  // are left to end with the process, their entries pending.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the reading thread and the thread the runs are awaited on.
  void Start();

  // Takes no more entries (a graceful stop): the runs going on end and are
  // settled as usual.
  void StopTaking();
  // Entries taken and not yet settled (running, waiting, or being settled).
  int64_t Unsettled();

 private:
  class QueuedRun;

  void ReadLoop();
  // One read from the group; false when Redis failed.
  bool ReadOnce(RedisConnection& conn);
  // One entry of those this worker was handed but never saw, because the
  // read that handed them over failed on its size; false when Redis failed.
  bool RecoverOne(RedisConnection& conn);
  // Claims the entries that other workers left idle past their claim time;
  // false when Redis failed.
  bool ClaimIdle(RedisConnection& conn);
  // The idle time after which an entry of `hook` (null: unknown) is claimed.
  base::Duration ClaimAfter(const hook::Hook* hook) const;
  // `lost`: attempts that ended with their worker (claims), added to the
  // entry's own count.
  void Handle(RedisConnection& conn, Record record, int64_t lost = 0);
  // The key that marks the entry's attempt as taken.
  std::string TakenKey(const Entry& entry) const;
  // Marks the attempt of `entry` as taken by stream entry `record`; false
  // when Redis failed. `earlier`: the stream entry that took it before,
  // when another (a copy) did.
  bool FirstTaking(RedisConnection& conn, const Record& record,
                   const Entry& entry, std::string& earlier);
  // The ID of an entry of coalescing `hook` stored after entry `id`, or
  // empty.
  boost::asio::awaitable<std::string> NewerEntry(const hook::Hook& hook,
                                                 const std::string& id);
  // Takes a place for entry `id` among the runs of `hook` across workers,
  // waiting while they are all taken; false when the worker stops first.
  boost::asio::awaitable<bool> TakeLease(const hook::Hook& hook,
                                         const std::string& id);
  // Gives the place of entry `id` back.
  void DropLease(const std::string& id);
  // Resets the idle time of the entries running here, and renews their
  // leases, every Interval().
  void Touch();
  // How long a lease lasts unless renewed: a stopped worker's places free
  // up after it.
  base::Duration LeaseTime() const { return Interval() * 4; }
  // Called when a run has ended, on the runs' thread.
  void Finished(const Record& record, const Entry& entry,
                const exec::RunOutcome& outcome);
  // Acknowledges entry `id` (of request `rid`), folded into entry `into`.
  void SettleFolded(const std::string& id, const std::string& rid,
                    const std::string& into);
  // Settles entry `id` in one step: adds `fields` to stream `target` (none:
  // only acknowledged), acknowledges and deletes the entry, and deletes
  // `drop_key` when given; then logs "entry <id> <done>" (with request ID
  // `rid` when known) or why it stays pending, and frees its room.
  void Settle(const std::string& id, const std::string& target,
              std::vector<std::string> fields, const std::string& rid,
              std::string done, const std::string& drop_key = "");
  // Adds the record to the runs stream again, unchanged, and acknowledges
  // it here: for entries taken while this worker stops.
  // `taken_key`, when not empty, is the entry's taken mark, removed.
  void GiveBack(const Record& record, const std::string& rid,
                const std::string& taken_key = "");
  // Moves the record to the dead-letter stream with `reason`.
  void Bury(const Record& record, const std::string& reason);
  // The entry `id` is settled (or left pending): room for another.
  void Release(const std::string& id);
  // The pace of touches and claim rounds.
  base::Duration Interval() const;

  const ConnectOptions options_;
  const EntryKey key_;
  const QueueKeys keys_;
  const WorkerSettings settings_;
  hook::Registry& registry_;
  exec::Scheduler& scheduler_;
  const exec::RunSettings& runs_;
  std::mutex mu_;
  std::condition_variable room_;
  std::set<std::string> running_;  // IDs of the entries taken. Guarded by mu_.
  // Entries taken and not yet settled. Requires mu_.
  int64_t InFlight() const { return static_cast<int64_t>(running_.size()); }
  // Entry ID to the lease key it holds a place in. Guarded by mu_.
  std::map<std::string, std::string> leases_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> taking_{true};
  // Acknowledgements, re-adds and dead letters go through the link, so
  // they never wait behind a blocked read. After the members its
  // callbacks use, which must outlive it.
  RedisLink writes_;
  struct RunContext;
  std::unique_ptr<RunContext> context_;  // the runs' io_context and thread
  std::thread reader_;
  // Reader thread only: whether RecoverOne has entries left, and the ID
  // after which it looks.
  bool recovering_ = false;
  std::string recover_after_;
};

}  // namespace kestrum::queue

#endif  // KESTRUM_QUEUE_WORKER_H_
