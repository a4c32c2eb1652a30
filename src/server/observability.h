// The health endpoint, the metrics listener's handler and the pieces that
// feed the metrics: request counting and the run observer.
#ifndef KESTRUM_SERVER_OBSERVABILITY_H_
#define KESTRUM_SERVER_OBSERVABILITY_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exec/hook_run.h"
#include "exec/scheduler.h"
#include "hook/registry.h"
#include "http/handler.h"
#include "metrics/metrics.h"

namespace kestrum::server {

// Checks a -health-path value against the hook route of `url_prefix`: it
// must be a clean absolute path other than "/" that the hook route does
// not match, so that it can never hide a hook. The error says why not.
base::Error CheckHealthPath(std::string_view path, std::string_view url_prefix);

// The health answer's body:
// {"status":"ok","hooks":N,"files":[...],"running":R,"queued":Q}, with
// "unavailable" for a server without hooks.
std::string HealthBody(size_t hooks, const std::vector<std::string>& files,
                       size_t running, size_t queued);

// Answers GET and HEAD with HealthBody as application/json: 200 when a
// hook is loaded, else 503. Other methods get 405 with Allow: GET, HEAD.
// Both arguments must outlive the handler.
http::Handler NewHealthHandler(const hook::Registry& registry,
                               const exec::Scheduler& scheduler);

// The metrics listener's handler: GET and HEAD /metrics answer the scrape,
// other methods there 405 with Allow: GET, HEAD, every other path 404.
// Every argument must outlive the handler.
http::Handler NewMetricsHandler(const metrics::Metrics& metrics,
                                const hook::Registry& registry,
                                const exec::Scheduler& scheduler);

// Counts every answer of `inner` in kestrum_http_requests_total: under the
// hook the router routed the request to when that hook is loaded, else
// under "". An answer the handler leaves unset counts as 200.
http::Handler CountRequests(metrics::Metrics& metrics, http::Handler inner);

// Feeds run starts, ends and durations into the metrics.
class MetricsRunObserver : public exec::RunObserver {
 public:
  explicit MetricsRunObserver(metrics::Metrics& metrics) : metrics_(metrics) {}
  void RunStarted(std::string_view hook_id) override;
  void RunEnded(std::string_view hook_id, exec::RunEnd end,
                base::Duration took) override;

 private:
  metrics::Metrics& metrics_;
};

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_OBSERVABILITY_H_
