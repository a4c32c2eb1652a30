// Storing runs in the queue's stream, with the delivery check beside it.
#include "queue/sender.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "exec/command.h"

namespace kestrum::queue {

namespace {

// KEYS[1]: the stream; KEYS[2]: the delivery's key (when ARGV[4] is 1);
// KEYS[3]: the hook's newest-entry mark (when ARGV[5] is 1).
// ARGV: the entry, its MAC, the delivery window in milliseconds, the two
// flags, the mark's lifetime in milliseconds, the workers' group.
// Returns {new entry's ID, ID of the entry it replaced or ''}, or nil for a
// repeated delivery. A failed store forgets the delivery again, so the
// sender's retry is not taken for a repeat of a run that was never stored.
// For a coalescing hook the entry it stored before is deleted unless a
// worker has taken it: the new entry is run in its place.
constexpr char kStoreScript[] = R"lua(
local dedup = ARGV[4] == '1'
if dedup then
  if not redis.call('SET', KEYS[2], '1', 'NX', 'PX', ARGV[3]) then
    return false
  end
end
local ok, id = pcall(redis.call, 'XADD', KEYS[1], '*', 'entry', ARGV[1],
                     'mac', ARGV[2])
if not ok then
  if dedup then redis.call('DEL', KEYS[2]) end
  return redis.error_reply(id.err or tostring(id))
end
local replaced = ''
if ARGV[5] == '1' then
  local prev = redis.call('GET', KEYS[3])
  redis.call('SET', KEYS[3], id, 'PX', ARGV[6])
  if prev then
    -- No group yet: no worker has taken anything.
    local read, pending = pcall(redis.call, 'XPENDING', KEYS[1], ARGV[7],
                                prev, prev, 1)
    if not read or #pending == 0 then
      if redis.call('XDEL', KEYS[1], prev) == 1 then replaced = prev end
    end
  end
end
return {id, replaced}
)lua";

}  // namespace

Entry EntryFor(const hook::Hook& hook, const request::Request& request,
               int64_t accepted_ms) {
  Entry e;
  e.hook_id = hook.ID;
  e.request_id = request.ID;
  e.token = NewRunToken();
  e.hooks_version = hook.SourceVersion;
  e.accepted_ms = accepted_ms;
  exec::PreparedValues values = exec::ExtractValues(hook, request);
  e.args = std::move(values.args);
  e.env = std::move(values.env);
  for (hook::FileParameter& file : values.files) {
    e.files.push_back(EntryFile{std::move(file.EnvName), std::move(file.Data)});
  }
  return e;
}

boost::asio::awaitable<SendResult> Sender::Send(
    const Entry& entry, std::optional<std::string> delivery_key,
    base::Duration window, bool coalesce) {
  std::string encoded = EncodeEntry(entry);
  std::string mac = key_.Sign(encoded);
  if (mac.empty() || entry.token.empty()) {
    co_return SendResult{SendResult::Status::kUnavailable, "", "",
                         base::Error::New("cannot sign the queue entry")};
  }
  if (encoded.size() > kMaxEntryBytes) {
    co_return SendResult{
        SendResult::Status::kTooLarge, "", "",
        base::Error::New("the entry takes " + std::to_string(encoded.size()) +
                         " bytes, more than the queue's " +
                         std::to_string(kMaxEntryBytes))};
  }
  auto millis = [](base::Duration d) {
    return std::to_string(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  };
  std::vector<std::string> argv = {
      "EVAL",
      kStoreScript,
      "3",
      keys_.runs,
      delivery_key ? keys_.seen + *delivery_key : keys_.runs,
      coalesce ? keys_.newest + entry.hook_id : keys_.runs,
      std::move(encoded),
      std::move(mac),
      millis(window),
      delivery_key ? "1" : "0",
      coalesce ? "1" : "0",
      millis(mark_time_),
      keys_.group};
  LinkOutcome outcome = co_await link_.Command(std::move(argv));
  if (!outcome.error.ok()) {
    co_return SendResult{SendResult::Status::kUnavailable, "", "",
                         std::move(outcome.error)};
  }
  const Reply& reply = outcome.reply;
  if (reply.is_error()) {
    co_return SendResult{SendResult::Status::kUnavailable, "", "",
                         base::Error::New("redis refused the entry: " +
                                          reply.str)};
  }
  if (reply.type == Reply::Type::kNil) {
    co_return SendResult{SendResult::Status::kDuplicate, "", "",
                         base::Error()};
  }
  if (reply.type != Reply::Type::kArray || reply.elements.size() != 2) {
    co_return SendResult{SendResult::Status::kUnavailable, "", "",
                         base::Error::New("unexpected reply from redis")};
  }
  co_return SendResult{SendResult::Status::kStored, reply.elements[0].text(),
                       reply.elements[1].text(), base::Error()};
}

}  // namespace kestrum::queue
