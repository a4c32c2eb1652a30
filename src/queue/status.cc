// The -queue-status report, read with a few commands on one connection.
#include "queue/status.h"

#include <map>
#include <vector>

#include "base/format.h"

namespace kestrum::queue {

namespace {

// The fields of a flat name/value reply (XINFO, stream records).
std::map<std::string, const Reply*> Fields(const Reply& flat) {
  std::map<std::string, const Reply*> out;
  // Steps through name/value pairs two at a time, so a trailing unpaired name is ignored and a
  // repeated name keeps its last value. The pointers refer into `flat`, so the map must not
  // outlive that reply.
  for (size_t i = 0; i + 1 < flat.elements.size(); i += 2) {
    out[flat.elements[i].text()] = &flat.elements[i + 1];
  }
  return out;
}

int64_t IntegerOf(const std::map<std::string, const Reply*>& fields,
                  const std::string& name) {
  auto it = fields.find(name);
  // A field that is absent counts as 0 rather than as an error.
  return it == fields.end() ? 0 : it->second->integer;
}

// `text` with control bytes shown as '?': what Redis holds is printed on
// an operator's terminal.
std::string Printable(std::string text) {
  for (char& c : text) {
    // The unsigned cast keeps bytes of 0x80 and above out of the test, so multi-byte UTF-8 text is
    // printed unchanged and only C0 controls and DEL are replaced.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// The newest ARGV[1] records of stream KEYS[1], without their bulky fields
// (output, entry): {id, hook, reason} each.
constexpr char kDeadScript[] = R"lua(
local out = {}
for _, r in ipairs(redis.call('XREVRANGE', KEYS[1], '+', '-', 'COUNT', ARGV[1])) do
  local hook, reason = '', ''
  for i = 1, #r[2], 2 do
    if r[2][i] == 'hook' then hook = r[2][i + 1] end
    if r[2][i] == 'reason' then reason = r[2][i + 1] end
  end
  out[#out + 1] = {r[1], hook, reason}
end
return out
)lua";

}  // namespace

base::Result<std::string> QueueStatus(const ConnectOptions& options,
                                      const QueueKeys& keys,
                                      size_t dead_shown) {
  base::Result<std::unique_ptr<RedisConnection>> conn =
      RedisConnection::Connect(options);
  if (!conn.ok()) return conn.error();
  // The four commands travel in one round trip, and the replies come back in this order, so the
  // indices below must change with it.
  base::Result<std::vector<Reply>> replies = (*conn)->Pipeline({
      {"XLEN", keys.runs},
      {"XINFO", "CONSUMERS", keys.runs, keys.group},
      {"XLEN", keys.dead},
      {"EVAL", kDeadScript, "1", keys.dead, std::to_string(dead_shown)},
  });
  if (!replies.ok()) return replies.error();
  const Reply& runs_len = (*replies)[0];
  const Reply& consumers = (*replies)[1];
  const Reply& dead_len = (*replies)[2];
  const Reply& dead = (*replies)[3];
  // The consumers reply is left out here because some of its errors mean an empty queue and are
  // sorted out below.
  for (const Reply* r : {&runs_len, &dead_len, &dead}) {
    if (r->is_error()) return base::Error::New("redis: " + r->str);
  }

  std::string out = base::Format("queue %s, group %s\n",
                                 options.url.Redacted(), keys.group);
  int64_t taken = 0;
  std::string per_consumer;
  if (consumers.is_error()) {
    // No stream or no group yet: no worker has joined.
    if (!consumers.str.starts_with("NOGROUP") &&
        consumers.str.find("no such key") == std::string::npos) {
      return base::Error::New("redis: " + consumers.str);
    }
  } else {
    for (const Reply& c : consumers.elements) {
      auto f = Fields(c);
      // Summing every consumer's pending count gives the total taken; for example, workers with 3
      // and 2 pending entries give "5 taken by workers".
      taken += IntegerOf(f, "pending");
      auto name = f.find("name");
      per_consumer += base::Format(
          "  worker %s: %d taken, idle %dms\n",
          Printable(name == f.end() ? "" : name->second->text()),
          IntegerOf(f, "pending"),
                                   IntegerOf(f, "idle"));
    }
  }
  out += base::Format("%s: %d entries, %d taken by workers\n", keys.runs,
                      runs_len.integer, taken);
  // An existing group with no consumers also lands here.
  out += per_consumer.empty() ? "  no worker has joined\n" : per_consumer;
  out += base::Format("%s: %d entries\n", keys.dead, dead_len.integer);
  for (const Reply& record : dead.elements) {
    // Each script row is {id, hook, reason}, so any row of another size is skipped rather than
    // misread.
    if (record.elements.size() != 3) continue;
    const std::string hook = Printable(record.elements[1].text());
    // An empty hook drops the "hook X: " prefix, which leaves just the ID and the reason.
    out += base::Format("  %s %s%s\n", record.elements[0].text(),
                        hook.empty() ? std::string() : "hook " + hook + ": ",
                        Printable(record.elements[2].text()));
  }
  return out;
}

}  // namespace kestrum::queue
