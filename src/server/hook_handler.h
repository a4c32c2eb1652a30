// The handler of the hook route: /<prefix>/<hook id>.
#ifndef KESTRUM_SERVER_HOOK_HANDLER_H_
#define KESTRUM_SERVER_HOOK_HANDLER_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "exec/hook_run.h"
#include "exec/scheduler.h"
#include "hook/registry.h"
#include "request/request.h"
#include "http/handler.h"
#include "metrics/metrics.h"
#include "server/dedup.h"
#include "server/options.h"

namespace kestrum::queue {
class Sender;
}  // namespace kestrum::queue

namespace kestrum::server {

// Sends a status configured in a hook: a known code at once; an unknown one
// is logged and the status stays unset (200 once the body is written).
void writeHttpResponseCode(http::ResponseWriter& w,
                           std::string_view request_id,
                           std::string_view hook_id, int64_t code);

// Answers one hook request: lookup, method check, request parsing, rules,
// and the command's run through the scheduler, or, with a `queue`, the
// background runs through the queue's stream. Every argument must outlive
// every request and run. With `metrics`, rule outcomes are counted there.
class HookHandler {
 public:
  HookHandler(const Settings& settings, hook::Registry& registry,
              exec::Scheduler& scheduler, const exec::RunSettings& runs,
              metrics::Metrics* metrics = nullptr,
              queue::Sender* queue = nullptr)
      : settings_(settings),
        registry_(registry),
        scheduler_(scheduler),
        runs_(runs),
        metrics_(metrics),
        queue_(queue),
        deliveries_(std::make_unique<DeliveryMemory>(
            static_cast<size_t>(std::max<int64_t>(settings.dedupCapacity, 0)))) {}

  // hookHandler
  boost::asio::awaitable<void> operator()(http::ResponseWriter& w,
                                          http::HttpRequest& r) const;

  // The method check: the hook's own list (entries trimmed and upper-cased)
  // replaces the server-wide comma-separated list; no list allows all.
  static bool MethodAllowed(const hook::Hook& hook,
                            std::string_view server_methods,
                            std::string_view method);

 private:
  // The hook of the route's ID if the request's method may call it; null
  // when the request has been answered 404 or 405.
  std::shared_ptr<const hook::Hook> FindAllowedHook(http::ResponseWriter& w,
                                                    http::HttpRequest& r,
                                                    std::string_view rid) const;
  // Fills the record from the request: content type, body, headers, query,
  // payload and the parameters the hook declares as JSON. False when the
  // request has been answered (or left to the server) on the way.
  boost::asio::awaitable<bool> FillRequestRecord(http::ResponseWriter& w,
                                                 http::HttpRequest& r,
                                                 const hook::Hook& h,
                                                 request::Request& req) const;

  // Hands the run to the scheduler and answers as the hook says: at once
  // (background), with the output (synchronous), or streaming it.
  boost::asio::awaitable<void> Run(http::ResponseWriter& w,
                                   std::shared_ptr<const hook::Hook> hook,
                                   std::shared_ptr<request::Request> req) const;

  // Stores a background run in the queue and answers once Redis has it:
  // as the hook says, 503 when it could not be stored, or as a duplicate.
  boost::asio::awaitable<void> RunThroughQueue(
      http::ResponseWriter& w, std::shared_ptr<const hook::Hook> hook,
      std::shared_ptr<request::Request> req) const;

  // Calls `submit` (which answers whether the run was accepted) unless the
  // request repeats a delivery the hook already accepted within its window;
  // such a request is answered here, and false returned.
  bool SubmitUnlessDuplicate(http::ResponseWriter& w, const hook::Hook& h,
                             const request::Request& req,
                             const std::function<bool()>& submit) const;

  const Settings& settings_;
  hook::Registry& registry_;
  exec::Scheduler& scheduler_;
  const exec::RunSettings& runs_;
  metrics::Metrics* metrics_;   // null: nothing is counted
  queue::Sender* const queue_;  // null: every run is local
  // The deliveries accepted by hooks that drop repeated ones.
  std::unique_ptr<DeliveryMemory> deliveries_;
};

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_HOOK_HANDLER_H_
