// The health endpoint, the metrics handler, request counting and the run
// observer.
#include "server/observability.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "http/router.h"
#include "metrics/exposition.h"
#include "request/json.h"

namespace kestrum::server {

namespace {

// Answers a method other than GET and HEAD.
void AnswerMethodNotAllowed(http::ResponseWriter& w) {
  // The Allow header lists exactly the methods ReadOnly accepts.
  w.SetHeader("Allow", "GET, HEAD");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(405);
  w.Write("Method not allowed.\n");
}

bool ReadOnly(const http::HttpRequest& r) {
  // Methods are compared as sent, so a lower-case get is refused.
  return r.method == "GET" || r.method == "HEAD";
}

// Passes everything on and keeps the first status, which the client gets.
class StatusWriter : public http::ResponseWriter {
 public:
  explicit StatusWriter(http::ResponseWriter& inner) : inner_(inner) {}

  http::HeaderMap& Header() override { return inner_.Header(); }
  // Only the first status is recorded, but every call is still forwarded, so the recorded status
  // is the one the client received.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  // A body written with no status set means an implicit 200.
  size_t Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return inner_.Write(data);
  }
  size_t WriteOwned(std::string data) override {
    if (status_ == 0) status_ = 200;
    return inner_.WriteOwned(std::move(data));
  }
  boost::asio::awaitable<http::BodyStream*> StartStream(
      std::vector<std::string> trailer_names) override {
    http::BodyStream* stream =
        co_await inner_.StartStream(std::move(trailer_names));
    // A stream that fails to start records nothing, leaving the status to whatever is written
    // next.
    if (stream != nullptr && status_ == 0) status_ = 200;
    co_return stream;
  }

  // Zero means nothing was written, and the count then takes 200.
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace

// The checks run in order and return on the first failure. With prefix hooks the tests refuse
// /hooks/healthz and /hooks/ but accept /hooks and /hookshealth, because hook_base ends in a
// slash. With an empty prefix they refuse /healthz as well.
base::Error CheckHealthPath(std::string_view path,
                            std::string_view url_prefix) {
  auto refuse = [&](std::string_view why) {
    return base::Error::New(base::Format("-health-path %q %s", path, why));
  };
  if (!path.starts_with('/')) return refuse("must begin with /");
  // Any path that cleaning would change is refused, e.g. /a//b or /a/../b. /healthz/ passes, so a
  // trailing slash survives cleaning.
  if (http::CleanURLPath(path) != path) {
    return refuse("must be a clean path (no //, . or .. segments)");
  }
  if (path == "/") return refuse("would hide the root path /");
  const std::string hook_base = http::makeBaseURL(url_prefix) + "/";
  if (path.starts_with(hook_base)) {
    return refuse(
        base::Format("lies under the hooks path %s and could hide "
                     "a hook",
                     hook_base));
  }
  return base::Error();
}

// The status follows the hook count alone; running and queued are reported but never change it.
// File names go through RenderJSON, so quotes, backslashes and newlines in a name come out
// escaped.
std::string HealthBody(size_t hooks, const std::vector<std::string>& files,
                       size_t running, size_t queued) {
  std::string body = "{\"status\":";
  body += hooks > 0 ? "\"ok\"" : "\"unavailable\"";
  body += ",\"hooks\":" + std::to_string(hooks) + ",\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) body += ',';
    body += request::RenderJSON(request::DynamicValue::String(files[i]));
  }
  body += "],\"running\":" + std::to_string(running) +
          ",\"queued\":" + std::to_string(queued) + "}\n";
  return body;
}

http::Handler NewHealthHandler(const hook::Registry& registry,
                               const exec::Scheduler& scheduler) {
  // The lambda captures both arguments by reference, which is why they must outlive the handler.
  return [&registry, &scheduler](
             http::ResponseWriter& w,
             http::HttpRequest& r) -> boost::asio::awaitable<void> {
    if (!ReadOnly(r)) {
      AnswerMethodNotAllowed(w);
      co_return;
    }
    const size_t hooks = registry.lenLoadedHooks();
    w.SetHeader("Content-Type", "application/json");
    w.SetHeader("Cache-Control", "no-store");
    // 503 makes a probe fail until a hooks file has loaded at least one hook.
    w.WriteHeader(hooks > 0 ? 200 : 503);
    w.WriteOwned(HealthBody(hooks, registry.Files(), scheduler.running(),
                            scheduler.queued()));
  };
}

http::Handler NewMetricsHandler(const metrics::Metrics& metrics,
                                const hook::Registry& registry,
                                const exec::Scheduler& scheduler) {
  return [&metrics, &registry, &scheduler](
             http::ResponseWriter& w,
             http::HttpRequest& r) -> boost::asio::awaitable<void> {
    // The path is checked before the method, so a POST to another path gets 404, not 405.
    if (r.path != "/metrics") {
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.SetHeader("X-Content-Type-Options", "nosniff");
      w.WriteHeader(404);
      w.Write("404 page not found\n");
      co_return;
    }
    if (!ReadOnly(r)) {
      AnswerMethodNotAllowed(w);
      co_return;
    }
    // The gauges are read fresh on each scrape and handed to Render.
    metrics::Gauges gauges;
    gauges.runs_running = scheduler.running();
    gauges.runs_queued = scheduler.queued();
    gauges.hooks_loaded = registry.lenLoadedHooks();
    w.SetHeader("Content-Type", metrics::kExpositionContentType);
    w.SetHeader("Cache-Control", "no-store");
    w.WriteHeader(200);
    w.WriteOwned(metrics.Render(gauges));
  };
}

http::Handler CountRequests(metrics::Metrics& metrics, http::Handler inner) {
  return [&metrics, inner = std::move(inner)](
             http::ResponseWriter& w,
             http::HttpRequest& r) -> boost::asio::awaitable<void> {
    // inner writes through status, so the first status it sets can be read back once it returns.
    // The count is taken only after inner has finished.
    StatusWriter status(w);
    co_await inner(status, r);
    // The router sets "id" only on the hook route; For counts an ID that
    // no loaded hook has under "". A panic inside has been answered (500)
    // by the recovery middleware, which lies inside the router's routes.
    auto id = r.route_vars.find("id");
    metrics::HookCounters& counters = id == r.route_vars.end()
                                          ? metrics.Unmatched()
                                          : metrics.For(id->second);
    counters.CountRequest(status.status());
  };
}

void MetricsRunObserver::RunStarted(std::string_view hook_id) {
  metrics_.For(hook_id).CountRunStarted();
}

void MetricsRunObserver::RunEnded(std::string_view hook_id, exec::RunEnd end,
                                  base::Duration took) {
  // kFailed is the starting value, so an end outside the three cases counts as failed.
  metrics::RunEnd ended = metrics::RunEnd::kFailed;
  switch (end) {
    case exec::RunEnd::kSucceeded:
      ended = metrics::RunEnd::kSucceeded;
      break;
    case exec::RunEnd::kFailed:
      ended = metrics::RunEnd::kFailed;
      break;
    case exec::RunEnd::kTimedOut:
      ended = metrics::RunEnd::kTimedOut;
      break;
  }
  // took is converted to seconds as a double; for example, 1500 ms gives 1.5.
  metrics_.For(hook_id).CountRunEnded(
      ended, std::chrono::duration<double>(took).count());
}

}  // namespace kestrum::server
