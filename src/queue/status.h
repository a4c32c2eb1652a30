// What -queue-status prints: the queue's streams, the entries each worker
// holds, and the dead letters.
#ifndef KESTRUM_QUEUE_STATUS_H_
#define KESTRUM_QUEUE_STATUS_H_

#include <cstddef>
#include <string>

#include "base/result.h"
#include "queue/redis_client.h"
#include "queue/sender.h"

namespace kestrum::queue {

// The report, one fact a line: the runs stream's length and how many of
// its entries are taken and not settled, per worker its taken entries and
// idle time, the dead-letter stream's length and its newest
// `dead_shown` letters (ID, hook, reason). The connection's error when
// Redis cannot be reached or refuses a command.
base::Result<std::string> QueueStatus(const ConnectOptions& options,
                                      const QueueKeys& keys,
                                      size_t dead_shown = 20);

}  // namespace kestrum::queue

#endif  // KESTRUM_QUEUE_STATUS_H_
