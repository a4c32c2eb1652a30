// The handler of the hook route.
#include "server/hook_handler.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "base/log.h"
#include "http/status_text.h"
#include "base/strings.h"
#include "middleware/request_id.h"
#include "hook/dedup.h"
#include "hook/extract.h"
#include "hook/rules.h"
#include "request/json.h"
#include "request/multipart.h"
#include "request/payload.h"
#include "request/request.h"
#include "exec/command.h"
#include "queue/sender.h"

namespace kestrum::server {

namespace log = base::log;

void writeHttpResponseCode(http::ResponseWriter& w,
                           std::string_view request_id,
                           std::string_view hook_id, int64_t code) {
  if (http::IsKnownStatus(code)) {
    w.WriteHeader(static_cast<int>(code));
    return;
  }
  log::RequestPrintf(
      request_id,
      "%s got matched, but the configured return code %d is unknown - "
      "defaulting to 200\n",
      hook_id, code);
}

namespace {

// Whether a body read failed because the server cut the body off (size
// limit or time-out); such a request is left to the server to answer.
bool BodyCutOff(const base::Error& err) {
  return err.kind() == base::ErrorKind::kBodyTooLarge ||
         err.kind() == base::ErrorKind::kTimeout;
}

// Fills the payload from a multipart form; false when the request has
// been answered with an error (or left to the server, see BodyCutOff).
boost::asio::awaitable<bool> ParseMultipart(http::ResponseWriter& w,
                                            http::HttpRequest& r,
                                            const Settings& settings,
                                            const hook::Hook& h,
                                            request::Request& req) {
  const std::string& rid = req.ID;
  // The boundary comes from the request's own header, whatever the hook
  // says the content type is.
  std::string content_type =
      std::string(http::FirstHeader(r.headers, "Content-Type"));
  auto parsed = co_await request::ParseMultipartForm(
      *r.body, content_type, settings.maxMultipartMem,
      settings.maxMultipartFiles);
  if (!parsed.ok()) {
    if (BodyCutOff(parsed.error())) {
      log::RequestPrintf(rid, "error parsing multipart form: %v",
                         parsed.error());
      co_return false;
    }
    // Written as a line: the entry ends with an empty line.
    log::RequestPrintf(rid, "error parsing multipart form: %+v\n\n",
                       parsed.error());
    w.WriteHeader(500);
    w.Write("Error occurred while parsing multipart form.");
    co_return false;
  }
  std::shared_ptr<request::MultipartForm> form = std::move(*parsed);
  // Spooled files are removed once the answer has gone out.
  r.keep_until_sent.push_back(form);

  for (const auto& [name, values] : form->values) {
    log::RequestPrintf(rid, "found multipart form value %q", name);
    if (values.empty()) continue;
    req.Payload.Insert(name, request::DynamicValue::String(values.front()));
  }
  for (const auto& [name, parts] : form->files) {
    if (parts.empty()) continue;
    const request::MultipartFile& part = parts.front();
    bool as_json = false;
    for (const hook::Argument& arg : h.JSONStringParameters) {
      if (arg.Source == "payload" && arg.Name == name) as_json = true;
    }
    if (auto it = part.headers.find("Content-Type"); it != part.headers.end()) {
      for (const std::string& value : it->second) {
        if (value == "application/json") as_json = true;
      }
    }
    if (!as_json) continue;
    log::RequestPrintf(rid, "parsing multipart form file %q as JSON\n", name);
    base::Result<std::string> content = part.Open();
    if (!content.ok()) {
      // Written as a line: the entry ends with an empty line.
      log::RequestPrintf(rid, "error parsing multipart form file: %+v\n\n",
                         content.error());
      w.WriteHeader(500);
      w.Write("Error occurred while parsing multipart form file.");
      co_return false;
    }
    base::Result<request::ValueMap> decoded =
        request::DecodeJSONObject(*content);
    request::ValueMap object;  // unset: no members, null as JSON
    if (decoded.ok()) {
      object = std::move(*decoded);
    } else {
      log::RequestPrintf(rid, "error parsing JSON payload file: %+v\n",
                         decoded.error());
    }
    req.Payload.Insert(name, request::DynamicValue::Map(std::move(object)));
  }
  co_return true;
}


void SetResponseHeaders(http::ResponseWriter& w,
                        const hook::ResponseHeaders& headers) {
  for (const hook::Header& header : headers.headers) {
    w.SetHeader(header.Name, header.Value);
  }
}

// The content type the payload is parsed by: the hook's own, else the
// request's.
std::string PayloadContentType(const http::HttpRequest& r,
                               const hook::Hook& h) {
  if (!h.IncomingPayloadContentType.empty()) {
    return h.IncomingPayloadContentType;
  }
  return std::string(http::FirstHeader(r.headers, "Content-Type"));
}

// Reads the whole body into req.Body; false when the server cut it off and
// answers the request itself. Other read errors keep what was read.
boost::asio::awaitable<bool> ReadBody(http::HttpRequest& r,
                                      request::Request& req) {
  base::Error err = co_await http::ReadAll(*r.body, &req.Body);
  if (err.ok()) co_return true;
  log::RequestPrintf(req.ID, "error reading the request body: %+v\n", err);
  // A body the server stopped reading is never acted on: the server
  // answers (413) or closes the connection.
  co_return !BodyCutOff(err);
}

// Sets Payload by the content type; false when the request has been
// answered (or left to the server) while parsing a multipart form.
boost::asio::awaitable<bool> ParsePayload(http::ResponseWriter& w,
                                          http::HttpRequest& r,
                                          const Settings& settings,
                                          const hook::Hook& h,
                                          request::Request& req) {
  request::PayloadParse parsed = request::ParsePayload(req);
  switch (parsed.kind) {
    case request::PayloadKind::kParsed:
      if (!parsed.error.ok()) log::RequestPrintf(req.ID, "%s", parsed.error);
      break;
    case request::PayloadKind::kMultipart:
      co_return co_await ParseMultipart(w, r, settings, h, req);
    case request::PayloadKind::kUnsupported:
      log::RequestPrintf(
          req.ID,
          "error parsing body payload due to unsupported content type "
          "header: %s\n",
          req.ContentType);
      break;
  }
  co_return true;
}

enum class Trigger { kHolds, kDoesNotHold, kAnswered };

// Evaluates the hook's trigger rule (none holds); kAnswered when an
// evaluation error has been answered with 500. The outcome of a rule that
// was evaluated goes to `counters` when there are any.
Trigger EvaluateTrigger(http::ResponseWriter& w, const hook::Hook& h,
                        request::Request& req,
                        metrics::HookCounters* counters) {
  if (!h.TriggerRule) return Trigger::kHolds;
  req.AllowSignatureErrors = h.TriggerSignatureSoftFailures;
  // Only a log that is written pays for the trace.
  hook::RuleTrace trace;
  hook::RuleTrace* tracing = log::Enabled() ? &trace : nullptr;
  auto [holds, err] = hook::Evaluate(*h.TriggerRule, req, tracing);
  const bool failed = !err.ok() && !base::IsParameterNodeError(err);
  if (counters != nullptr) {
    counters->CountRule(failed  ? metrics::RuleOutcome::kError
                        : holds ? metrics::RuleOutcome::kSatisfied
                                : metrics::RuleOutcome::kNotSatisfied);
  }
  if (failed) {
    log::RequestPrintf(req.ID, "error evaluating hook: %s\n", err);
    w.WriteHeader(500);
    w.Write("Error occurred while evaluating hook rules.");
    return Trigger::kAnswered;
  }
  // A value the rules name is missing: logged, and the result stands.
  if (!err.ok()) log::RequestPrintf(req.ID, "%v", err);
  if (holds) return Trigger::kHolds;
  if (tracing != nullptr) {
    log::RequestPrintf(req.ID, "%s trigger rule not satisfied at %s\n", h.ID,
                       trace.Path());
  }
  return Trigger::kDoesNotHold;
}

void AnswerRulesNotSatisfied(http::ResponseWriter& w, const hook::Hook& h,
                             std::string_view rid) {
  if (h.TriggerRuleMismatchHttpResponseCode != 0) {
    writeHttpResponseCode(w, rid, h.ID, h.TriggerRuleMismatchHttpResponseCode);
  }
  log::RequestPrintf(
      rid,
      "%s got matched, but didn't get triggered because the trigger "
      "rules were not satisfied\n",
      h.ID);
  w.Write("Hook rules were not satisfied.");
}

// Whether the scheduler took the run (to start it now or later).
bool Accepted(exec::Admission how) {
  return how == exec::Admission::kStarted || how == exec::Admission::kQueued ||
         how == exec::Admission::kFolded;
}

// The answer to a delivery the hook has already accepted.
constexpr char kDuplicateDelivery[] = "Duplicate delivery: already accepted.";
// Bytes of a duplicate's ID its log line shows.
constexpr size_t kLongestIDShown = 64;

// Seconds a refused sender is asked to wait before it tries again.
constexpr char kRetryAfterSeconds[] = "10";

// Answers a run the scheduler refused (or dropped before it started).
void AnswerRefused(http::ResponseWriter& w, const hook::Hook& h,
                   std::string_view rid, exec::Admission how) {
  std::string_view why, message;
  switch (how) {
    case exec::Admission::kBusy:
      why = "busy";
      message = "Hook is busy; try again later.";
      break;
    case exec::Admission::kQueueFull:
      why = "too many runs waiting";
      message = "Too many runs are waiting; try again later.";
      break;
    default:
      why = "the server is stopping";
      message = "Server is shutting down; try again later.";
      break;
  }
  log::RequestPrintf(rid, "run of hook %s refused: %s\n", h.ID, why);
  w.SetHeader("Retry-After", kRetryAfterSeconds);
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(503);
  w.Write(message);
}

// Answers a delivery the hook has already accepted.
void AnswerDuplicate(http::ResponseWriter& w, const hook::Hook& h,
                     std::string_view rid, const std::string& id) {
  // The ID comes from the request: its log line stays one line and short.
  std::string shown = id.size() > kLongestIDShown
                          ? id.substr(0, kLongestIDShown) + "..."
                          : id;
  log::RequestPrintf(rid,
                     "%s got matched, but delivery %q was already accepted: "
                     "answered as a duplicate\n",
                     h.ID, shown);
  w.Write(kDuplicateDelivery);
}

// Answers a run the queue could not store: nothing will run for it.
void AnswerQueueUnavailable(http::ResponseWriter& w, const hook::Hook& h,
                            std::string_view rid, const base::Error& why) {
  log::RequestPrintf(
      rid, "run of hook %s refused: the queue is unavailable: %s\n", h.ID, why);
  w.SetHeader("Retry-After", kRetryAfterSeconds);
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(503);
  w.Write("Queue is unavailable; try again later.");
}

// Answers with the output of the run the client waited for.
void AnswerWithOutput(http::ResponseWriter& w, const hook::Hook& h,
                      std::string_view rid, exec::RunOutcome outcome) {
  if (!outcome.error.ok()) {
    if (h.CaptureCommandOutputOnError) {
      w.WriteHeader(500);
      w.WriteOwned(std::move(outcome.output));
    } else {
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      w.Write(
          "Error occurred while executing the hook's command. Please check "
          "your logs for more details.");
    }
    return;
  }
  if (h.SuccessHttpResponseCode != 0) {
    writeHttpResponseCode(w, rid, h.ID, h.SuccessHttpResponseCode);
  }
  w.WriteOwned(std::move(outcome.output));
}

// The Kestrum-Exit-Status trailer: the exit status, or why there is none.
std::string ExitStatusText(const exec::RunOutcome& outcome) {
  if (!outcome.started) return "not started";
  if (outcome.error.ok()) return "0";
  const std::string& message = outcome.error.message();
  if (message.starts_with("exit status ")) return message.substr(12);
  if (outcome.error.kind() == base::ErrorKind::kTimeout ||
      message.starts_with("signal: ")) {
    return message;
  }
  return "failed to start";
}

// Stops the run from holding output for a request that no longer reads it.
class LeaveOnExit {
 public:
  explicit LeaveOnExit(exec::RunWaiter& waiter) : waiter_(waiter) {}
  ~LeaveOnExit() { waiter_.Leave(); }
  LeaveOnExit(const LeaveOnExit&) = delete;
  LeaveOnExit& operator=(const LeaveOnExit&) = delete;

 private:
  exec::RunWaiter& waiter_;
};

// Sends the success status at once and the output as the run writes it,
// with its exit status in a trailer. A client that goes away stops only
// the sending.
boost::asio::awaitable<void> StreamOutput(http::ResponseWriter& w,
                                          const hook::Hook& h,
                                          std::string_view rid,
                                          exec::RunWaiter& waiter) {
  LeaveOnExit leave(waiter);
  if (h.SuccessHttpResponseCode != 0) {
    writeHttpResponseCode(w, rid, h.ID, h.SuccessHttpResponseCode);
  }
  if (http::FirstHeader(w.Header(), "Content-Type").empty()) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  }
  std::vector<std::string> trailer_names = {"Kestrum-Exit-Status"};
  http::BodyStream* stream = co_await w.StartStream(std::move(trailer_names));
  for (;;) {
    std::optional<std::string> piece = co_await waiter.Next();
    if (!piece) break;
    if (stream == nullptr) {
      w.Write(*piece);
      continue;
    }
    const bool sent = co_await stream->Send(*piece);
    if (!sent) {
      log::RequestPrintf(rid, "client went away; the command goes on\n");
      co_return;
    }
  }
  if (waiter.cut_off()) {
    // Without the last chunk the client sees the answer is incomplete.
    log::RequestPrintf(rid,
                       "client read the command's output too slowly; its "
                       "answer is cut short and the command goes on\n");
    co_return;
  }
  if (stream == nullptr) co_return;
  http::HeaderMap trailers;
  trailers["Kestrum-Exit-Status"].push_back(ExitStatusText(waiter.outcome()));
  co_await stream->Finish(trailers);
}

}  // namespace

boost::asio::awaitable<void> HookHandler::Run(
    http::ResponseWriter& w, std::shared_ptr<const hook::Hook> hook,
    std::shared_ptr<request::Request> req) const {
  const hook::Hook& h = *hook;
  const bool streams = h.StreamCommandOutput;
  const bool waits = streams || h.CaptureCommandOutput;
  if (queue_ != nullptr && !waits) {
    co_await RunThroughQueue(w, std::move(hook), std::move(req));
    co_return;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<exec::RunWaiter> waiter;
  if (waits) waiter = std::make_shared<exec::RunWaiter>(executor, streams);
  auto run = std::make_shared<exec::HookRun>(hook, req, waiter, executor,
                                             scheduler_, runs_);
  exec::Admitted admitted;
  auto submit = [&] {
    log::RequestPrintf(req->ID, "%s hook triggered successfully\n", h.ID);
    SetResponseHeaders(w, h.ResponseHeaders);
    admitted = scheduler_.Submit(h.ID, std::move(run), exec::LimitsOf(h));
    return Accepted(admitted.how);
  };
  if (!SubmitUnlessDuplicate(w, h, *req, submit)) co_return;
  switch (admitted.how) {
    case exec::Admission::kStarted:
    case exec::Admission::kFolded:  // logged by the run it joined
      break;
    case exec::Admission::kQueued:
      log::RequestPrintf(req->ID, "hook %s is busy: run queued (%d waiting)\n",
                         h.ID, static_cast<uint64_t>(admitted.waiting));
      break;
    case exec::Admission::kBusy:
    case exec::Admission::kQueueFull:
    case exec::Admission::kStopped:
      AnswerRefused(w, h, req->ID, admitted.how);
      co_return;
  }
  if (!waits) {
    // Accepted (started or waiting): the sender hears so at once.
    if (h.SuccessHttpResponseCode != 0) {
      writeHttpResponseCode(w, req->ID, h.ID, h.SuccessHttpResponseCode);
    }
    w.Write(h.ResponseMessage);
    co_return;
  }
  if (streams) {
    co_await StreamOutput(w, h, req->ID, *waiter);
    co_return;
  }
  LeaveOnExit leave(*waiter);
  // A waiter that does not stream gets only the end.
  std::optional<std::string> piece = co_await waiter->Next();
  (void)piece;
  exec::RunOutcome outcome = waiter->TakeOutcome();
  if (!outcome.started) {
    AnswerRefused(w, h, req->ID, exec::Admission::kStopped);
    co_return;
  }
  AnswerWithOutput(w, h, req->ID, std::move(outcome));
}

boost::asio::awaitable<void> HookHandler::RunThroughQueue(
    http::ResponseWriter& w, std::shared_ptr<const hook::Hook> hook,
    std::shared_ptr<request::Request> req) const {
  const hook::Hook& h = *hook;
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  queue::Entry entry = queue::EntryFor(h, *req, now_ms);
  std::optional<std::string> id = hook::DeliveryID(h, *req);
  std::optional<std::string> key;
  if (id) key = hook::DeliveryKey(h.ID, *id);
  // The delivery check and the store are one step in Redis, so two copies
  // sent to two instances at once never both run.
  const bool coalesce =
      exec::LimitsOf(h).when_busy == exec::WhenBusy::kCoalesce;
  queue::SendResult sent =
      co_await queue_->Send(entry, key, h.DeduplicateWindow, coalesce);
  if (sent.status == queue::SendResult::Status::kDuplicate) {
    AnswerDuplicate(w, h, req->ID, *id);
    co_return;
  }
  log::RequestPrintf(req->ID, "%s hook triggered successfully\n", h.ID);
  SetResponseHeaders(w, h.ResponseHeaders);
  if (sent.status == queue::SendResult::Status::kUnavailable) {
    AnswerQueueUnavailable(w, h, req->ID, sent.error);
    co_return;
  }
  if (sent.status == queue::SendResult::Status::kTooLarge) {
    log::RequestPrintf(req->ID, "run of hook %s refused: %s\n", h.ID,
                       sent.error);
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(413);
    w.Write("Request is too large for the queue.");
    co_return;
  }
  if (sent.replaced.empty()) {
    log::RequestPrintf(req->ID, "run of hook %s queued as entry %s\n", h.ID,
                       sent.id);
  } else {
    log::RequestPrintf(req->ID,
                       "run of hook %s queued as entry %s, in place of the "
                       "waiting entry %s\n",
                       h.ID, sent.id, sent.replaced);
  }
  if (h.SuccessHttpResponseCode != 0) {
    writeHttpResponseCode(w, req->ID, h.ID, h.SuccessHttpResponseCode);
  }
  w.Write(h.ResponseMessage);
}

bool HookHandler::SubmitUnlessDuplicate(
    http::ResponseWriter& w, const hook::Hook& h, const request::Request& req,
    const std::function<bool()>& submit) const {
  std::optional<std::string> id = hook::DeliveryID(h, req);
  std::optional<std::string> key;
  if (id) key = hook::DeliveryKey(h.ID, *id);
  if (!key) {
    submit();
    return true;
  }
  DeliveryMemory::Outcome outcome = deliveries_->Admit(
      *key, h.DeduplicateWindow, DeliveryMemory::Clock::now(), submit);
  if (outcome != DeliveryMemory::Outcome::kDuplicate) return true;
  AnswerDuplicate(w, h, req.ID, *id);
  return false;
}

bool HookHandler::MethodAllowed(const hook::Hook& hook,
                                std::string_view server_methods,
                                std::string_view method) {
  if (!hook.HTTPMethods.empty()) {
    for (const std::string& m : hook.HTTPMethods) {
      if (base::ToUpperASCII(base::TrimSpace(m)) == method) return true;
    }
    return false;
  }
  if (!server_methods.empty()) {
    for (const std::string& m : base::Split(server_methods, ",")) {
      if (!m.empty() && m == method) return true;
    }
    return false;
  }
  return true;
}


std::shared_ptr<const hook::Hook> HookHandler::FindAllowedHook(
    http::ResponseWriter& w, http::HttpRequest& r,
    std::string_view rid) const {
  const std::string& id = r.route_vars["id"];
  std::shared_ptr<const hook::Hook> matched = registry_.matchLoadedHook(id);
  if (!matched) {
    w.WriteHeader(404);
    w.Write("Hook not found.");
    return nullptr;
  }
  if (!MethodAllowed(*matched, settings_.httpMethods, r.method)) {
    w.WriteHeader(405);
    log::RequestPrintf(rid, "HTTP %s method not allowed for hook %q", r.method,
                       id);
    return nullptr;
  }
  log::RequestPrintf(rid, "%s got matched\n", id);
  return matched;
}

boost::asio::awaitable<bool> HookHandler::FillRequestRecord(
    http::ResponseWriter& w, http::HttpRequest& r, const hook::Hook& h,
    request::Request& req) const {
  req.ContentType = PayloadContentType(r, h);
  // A multipart body is parsed as it streams in, so it is not read here.
  if (!request::IsMultipartForm(req.ContentType)) {
    if (!co_await ReadBody(r, req)) co_return false;
  }
  req.ParseHeaders(r.headers);
  req.ParseQuery(request::ParseQueryString(r.raw_query));
  if (!co_await ParsePayload(w, r, settings_, h, req)) co_return false;
  for (const base::Error& err : hook::ParseJSONParameters(h, req)) {
    log::RequestPrintf(req.ID, "error parsing JSON parameters: %s\n", err);
  }
  co_return true;
}

boost::asio::awaitable<void> HookHandler::operator()(
    http::ResponseWriter& w, http::HttpRequest& r) const {
  auto req = std::make_shared<request::Request>();
  req->ID = middleware::GetReqID(r.context);
  req->RawRequest = std::make_shared<const request::RawRequestData>(
      request::RawRequestData{r.method, r.remote_addr, r.forwarded_for});
  if (r.forwarded_for.empty()) {
    log::RequestPrintf(req->ID, "incoming HTTP %s request from %s\n", r.method,
                       r.remote_addr);
  } else {
    log::RequestPrintf(req->ID, "incoming HTTP %s request from %s for %s\n",
                       r.method, r.remote_addr, r.forwarded_for);
  }

  std::shared_ptr<const hook::Hook> hook = FindAllowedHook(w, r, req->ID);
  if (!hook) co_return;
  SetResponseHeaders(w, settings_.responseHeaders);
  if (!co_await FillRequestRecord(w, r, *hook, *req)) co_return;

  metrics::HookCounters* counters =
      metrics_ != nullptr ? &metrics_->For(hook->ID) : nullptr;
  switch (EvaluateTrigger(w, *hook, *req, counters)) {
    case Trigger::kAnswered:
      co_return;
    case Trigger::kDoesNotHold:
      AnswerRulesNotSatisfied(w, *hook, req->ID);
      co_return;
    case Trigger::kHolds:
      break;
  }
  co_await Run(w, std::move(hook), std::move(req));
}

}  // namespace kestrum::server
