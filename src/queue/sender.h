// The serving side of the queue: stores a triggered background run as a
// signed stream entry, and remembers its delivery ID in Redis so that every
// instance sees a repeated delivery.
#ifndef KESTRUM_QUEUE_SENDER_H_
#define KESTRUM_QUEUE_SENDER_H_

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "hook/hook.h"
#include "queue/entry.h"
#include "queue/redis_client.h"
#include "request/request.h"

namespace kestrum::queue {

// The Redis keys of one queue, all under one prefix.
struct QueueKeys {
  explicit QueueKeys(std::string prefix = "kestrum")
      : runs(prefix + ":runs"),
        dead(prefix + ":dead"),
        seen(prefix + ":seen:"),
        lease(prefix + ":lease:"),
        taken(prefix + ":taken:"),
        newest(prefix + ":newest:"),
        group(prefix) {}
  std::string runs;   // the stream of runs waiting for a worker
  std::string dead;   // the dead-letter stream
  std::string seen;   // + delivery key: a delivery accepted within its window
  std::string lease;  // + hook ID: the runs of the hook going on, any worker
  std::string taken;  // + run token:attempt: the stream entry that took it
  std::string newest;  // + hook ID: a coalescing hook's newest entry
  std::string group;  // the workers' consumer group
};

struct SendResult {
  enum class Status {
    kStored,       // Redis has the entry; `id` is its stream ID
    kDuplicate,    // the delivery was accepted before, within its window
    kUnavailable,  // nothing was stored; `error` says why
    kTooLarge,     // the entry is over kMaxEntryBytes: nothing was stored
  };
  Status status = Status::kUnavailable;
  std::string id;
  // kStored, coalescing hook: the waiting entry this one replaced, if any.
  std::string replaced;
  base::Error error;
};

// The entry of a run of `hook` for `request`, accepted at `accepted_ms`:
// the values its command gets, extracted now, as a local run extracts them
// (extraction errors are logged with the same lines). Attempt 1.
Entry EntryFor(const hook::Hook& hook, const request::Request& request,
               int64_t accepted_ms);

// Thread-safe; `link` must outlive it.
class Sender {
 public:
  // `mark_time`: how long a coalescing hook's newest entry is remembered;
  // the workers' -queue-max-age.
  Sender(RedisLink& link, EntryKey key, base::Duration mark_time,
         QueueKeys keys = QueueKeys())
      : link_(link),
        key_(std::move(key)),
        mark_time_(mark_time),
        keys_(std::move(keys)) {}

  // Signs and stores `entry`. With a `delivery_key` (hook::DeliveryKey) the
  // entry is stored only when no delivery with that key was accepted less
  // than `window` ago, checked and recorded in the same step as the store,
  // so two copies sent to two instances at once never both run; when the
  // store fails the delivery is not remembered. Resumes the caller on its
  // own executor. With `coalesce` (a hook whose when-busy is coalesce) the
  // hook's entry stored before, when no worker has taken it yet, is
  // deleted in the same step: the new one runs in its place. Workers also
  // fold a taken entry into a newer one before it runs.
  boost::asio::awaitable<SendResult> Send(
      const Entry& entry, std::optional<std::string> delivery_key,
      base::Duration window, bool coalesce);

  const QueueKeys& keys() const { return keys_; }

 private:
  RedisLink& link_;
  const EntryKey key_;
  const base::Duration mark_time_;
  const QueueKeys keys_;
};

}  // namespace kestrum::queue

#endif  // KESTRUM_QUEUE_SENDER_H_
