// The handler of the hook route.
#include "server/hook_handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "http/status_text.h"
#include "base/strings.h"
#include "middleware/request_id.h"
#include "hook/extract.h"
#include "hook/rules.h"
#include "request/json.h"
#include "request/multipart.h"
#include "request/request.h"
#include "exec/command.h"

namespace kestrum::server {

namespace log = base::log;

void writeHttpResponseCode(http::ResponseWriter& w,
                           std::string_view request_id,
                           std::string_view hook_id, int64_t code) {
  if (http::IsKnownStatus(code)) {
    w.WriteHeader(static_cast<int>(code));
    return;
  }
  log::Printf(
      "[%s] %s got matched, but the configured return code %d is unknown - "
      "defaulting to 200\n",
      request_id, hook_id, code);
}

bool HookHandler::BodyCutOff(const base::Error& err) {
  return err.kind() == base::ErrorKind::kBodyTooLarge ||
         err.kind() == base::ErrorKind::kTimeout;
}

boost::asio::awaitable<bool> HookHandler::ParseMultipart(
    http::ResponseWriter& w, http::HttpRequest& r, const hook::Hook& h,
    request::Request& req) const {
  const std::string& rid = req.ID;
  // The boundary comes from the request's own header, whatever the hook
  // says the content type is.
  std::string content_type =
      std::string(http::FirstHeader(r.headers, "Content-Type"));
  auto parsed = co_await request::ParseMultipartForm(
      *r.body, content_type, settings_.maxMultipartMem,
      settings_.maxMultipartFiles);
  if (!parsed.ok()) {
    if (BodyCutOff(parsed.error())) {
      log::Printf("[%s] error parsing multipart form: %v", rid, parsed.error());
      co_return false;
    }
    // Written as a line: the entry ends with an empty line.
    log::Printf("[%s] error parsing multipart form: %+v\n\n", rid,
                parsed.error());
    w.WriteHeader(500);
    w.Write("Error occurred while parsing multipart form.");
    co_return false;
  }
  std::shared_ptr<request::MultipartForm> form = std::move(*parsed);
  // Spooled files are removed once the answer has gone out.
  r.keep_until_sent.push_back(form);

  for (const auto& [name, values] : form->values) {
    log::Printf("[%s] found multipart form value %q", rid, name);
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
    log::Printf("[%s] parsing multipart form file %q as JSON\n", rid, name);
    base::Result<std::string> content = part.Open();
    if (!content.ok()) {
      // Written as a line: the entry ends with an empty line.
      log::Printf("[%s] error parsing multipart form file: %+v\n\n", rid,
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
      log::Printf("[%s] error parsing JSON payload file: %+v\n", rid,
                  decoded.error());
    }
    req.Payload.Insert(name, request::DynamicValue::Map(std::move(object)));
  }
  co_return true;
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

boost::asio::awaitable<void> HookHandler::operator()(
    http::ResponseWriter& w, http::HttpRequest& r) const {
  const std::string rid = middleware::GetReqID(r.context);
  auto req = std::make_shared<request::Request>();
  req->ID = rid;
  req->RawRequest = std::make_shared<const request::RawRequestData>(
      request::RawRequestData{r.method, r.remote_addr});
  log::Printf("[%s] incoming HTTP %s request from %s\n", rid, r.method,
              r.remote_addr);

  const std::string& id = r.route_vars["id"];
  std::shared_ptr<const hook::Hook> matched = registry_.matchLoadedHook(id);
  if (!matched) {
    w.WriteHeader(404);
    w.Write("Hook not found.");
    co_return;
  }
  const hook::Hook& h = *matched;

  if (!MethodAllowed(h, settings_.httpMethods, r.method)) {
    w.WriteHeader(405);
    log::Printf("[%s] HTTP %s method not allowed for hook %q", rid, r.method,
                id);
    co_return;
  }

  log::Printf("[%s] %s got matched\n", rid, id);
  for (const hook::Header& header : settings_.responseHeaders.headers) {
    w.SetHeader(header.Name, header.Value);
  }

  req->ContentType =
      std::string(http::FirstHeader(r.headers, "Content-Type"));
  if (!h.IncomingPayloadContentType.empty()) {
    req->ContentType = h.IncomingPayloadContentType;
  }
  bool multipart = req->ContentType.starts_with("multipart/form-data;");
  if (!multipart) {
    base::Error err = co_await http::ReadAll(*r.body, &req->Body);
    if (!err.ok()) {
      log::Printf("[%s] error reading the request body: %+v\n", rid, err);
      // A body the server stopped reading is never acted on: the server
      // answers (413) or closes the connection.
      if (BodyCutOff(err)) co_return;
    }
  }

  req->ParseHeaders(r.headers);
  req->ParseQuery(request::ParseQueryString(r.raw_query));

  const std::string& type = req->ContentType;
  base::Error parse_err;
  if (type.find("json") != std::string::npos) {
    parse_err = req->ParseJSONPayload();
  } else if (type.find("x-www-form-urlencoded") != std::string::npos) {
    parse_err = req->ParseFormPayload();
  } else if (type.find("xml") != std::string::npos) {
    parse_err = req->ParseXMLPayload();
  } else if (multipart) {
    if (!co_await ParseMultipart(w, r, h, *req)) co_return;
  } else {
    log::Printf(
        "[%s] error parsing body payload due to unsupported content type "
        "header: %s\n",
        rid, type);
  }
  if (!parse_err.ok()) log::Printf("[%s] %s", rid, parse_err);

  for (const base::Error& err : hook::ParseJSONParameters(h, *req)) {
    log::Printf("[%s] error parsing JSON parameters: %s\n", rid, err);
  }

  bool triggered = true;
  if (h.TriggerRule) {
    req->AllowSignatureErrors = h.TriggerSignatureSoftFailures;
    auto [holds, err] = hook::Evaluate(*h.TriggerRule, *req);
    if (!err.ok() && !base::IsParameterNodeError(err)) {
      log::Printf("[%s] error evaluating hook: %s\n", rid, err);
      w.WriteHeader(500);
      w.Write("Error occurred while evaluating hook rules.");
      co_return;
    }
    // A value the rules name is missing: logged, and the result stands.
    if (!err.ok()) log::Printf("[%s] %v", rid, err);
    triggered = holds;
  }

  if (!triggered) {
    if (h.TriggerRuleMismatchHttpResponseCode != 0) {
      writeHttpResponseCode(w, rid, h.ID, h.TriggerRuleMismatchHttpResponseCode);
    }
    log::Printf(
        "[%s] %s got matched, but didn't get triggered because the trigger "
        "rules were not satisfied\n",
        rid, h.ID);
    w.Write("Hook rules were not satisfied.");
    co_return;
  }

  log::Printf("[%s] %s hook triggered successfully\n", rid, h.ID);
  for (const hook::Header& header : h.ResponseHeaders.headers) {
    w.SetHeader(header.Name, header.Value);
  }

  if (h.CaptureCommandOutput) {
    exec::CommandResult result = co_await exec::handleHook(matched, req);
    if (!result.error.ok()) {
      if (h.CaptureCommandOutputOnError) {
        w.WriteHeader(500);
        w.Write(result.output);
      } else {
        w.SetHeader("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(500);
        w.Write(
            "Error occurred while executing the hook's command. Please check "
            "your logs for more details.");
      }
      co_return;
    }
    if (h.SuccessHttpResponseCode != 0) {
      writeHttpResponseCode(w, rid, h.ID, h.SuccessHttpResponseCode);
    }
    w.Write(result.output);
    co_return;
  }

  // Background run: the hook and the record stay alive with the task.
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      executor,
      [matched, req]() -> boost::asio::awaitable<void> {
        co_await exec::handleHook(matched, req);
      },
      boost::asio::detached);
  if (h.SuccessHttpResponseCode != 0) {
    writeHttpResponseCode(w, rid, h.ID, h.SuccessHttpResponseCode);
  }
  w.Write(h.ResponseMessage);
}

}  // namespace kestrum::server
