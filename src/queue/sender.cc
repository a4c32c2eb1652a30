// Storing runs in the queue's stream, with the delivery check beside it.
#include "queue/sender.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.h"
#include "hook/extract.h"

namespace kestrum::queue {

namespace log = base::log;

namespace {

// KEYS[1]: the stream; KEYS[2], when given: the delivery's key.
// ARGV: the entry, its MAC, the delivery window in milliseconds.
// Returns the new entry's ID, or nil for a repeated delivery. A failed
// store forgets the delivery again, so the sender's retry is not taken for
// a repeat of a run that was never stored.
constexpr char kStoreScript[] = R"lua(
if #KEYS > 1 then
  if not redis.call('SET', KEYS[2], '1', 'NX', 'PX', ARGV[3]) then
    return false
  end
end
local ok, id = pcall(redis.call, 'XADD', KEYS[1], '*', 'entry', ARGV[1],
                     'mac', ARGV[2])
if not ok then
  if #KEYS > 1 then redis.call('DEL', KEYS[2]) end
  return redis.error_reply(id.err or tostring(id))
end
return id
)lua";

}  // namespace

Entry EntryFor(const hook::Hook& hook, const request::Request& request,
               int64_t accepted_ms) {
  const std::string& rid = request.ID;
  Entry e;
  e.hook_id = hook.ID;
  e.request_id = rid;
  e.hooks_version = hook.SourceVersion;
  e.accepted_ms = accepted_ms;
  auto [args, arg_errors] = hook::ExtractCommandArguments(hook, request);
  for (const base::Error& err : arg_errors) {
    log::RequestPrintf(rid, "error extracting command arguments: %s\n", err);
  }
  // Argument zero is the worker's own execute-command.
  e.args.assign(std::make_move_iterator(args.begin() + 1),
                std::make_move_iterator(args.end()));
  auto [env, env_errors] = hook::ExtractCommandArgumentsForEnv(hook, request);
  for (const base::Error& err : env_errors) {
    log::RequestPrintf(
        rid, "error extracting command arguments for environment: %s\n", err);
  }
  e.env = std::move(env);
  auto [files, file_errors] = hook::ExtractCommandArgumentsForFile(hook, request);
  for (const base::Error& err : file_errors) {
    log::RequestPrintf(rid, "error extracting command arguments for file: %s\n",
                       err);
  }
  for (hook::FileParameter& file : files) {
    e.files.push_back(EntryFile{std::move(file.EnvName), std::move(file.Data)});
  }
  return e;
}

boost::asio::awaitable<SendResult> Sender::Send(
    const Entry& entry, std::optional<std::string> delivery_key,
    base::Duration window) {
  std::string encoded = EncodeEntry(entry);
  std::string mac = key_.Sign(encoded);
  if (mac.empty()) {
    co_return SendResult{SendResult::Status::kUnavailable, "",
                         base::Error::New("cannot sign the queue entry")};
  }
  const int64_t window_ms = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(window).count());
  std::vector<std::string> argv = {"EVAL", kStoreScript,
                                   delivery_key ? "2" : "1", keys_.runs};
  if (delivery_key) argv.push_back(keys_.seen + *delivery_key);
  argv.push_back(std::move(encoded));
  argv.push_back(std::move(mac));
  argv.push_back(std::to_string(window_ms));
  LinkOutcome outcome = co_await link_.Command(std::move(argv));
  if (!outcome.error.ok()) {
    co_return SendResult{SendResult::Status::kUnavailable, "",
                         std::move(outcome.error)};
  }
  const Reply& reply = outcome.reply;
  if (reply.is_error()) {
    co_return SendResult{SendResult::Status::kUnavailable, "",
                         base::Error::New("redis refused the entry: " +
                                          reply.str)};
  }
  if (reply.type == Reply::Type::kNil) {
    co_return SendResult{SendResult::Status::kDuplicate, "", base::Error()};
  }
  co_return SendResult{SendResult::Status::kStored, reply.text(),
                       base::Error()};
}

}  // namespace kestrum::queue
