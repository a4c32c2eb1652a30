// A queued run as it travels through Redis: the values a worker needs to
// run a hook of its own hooks file, encoded canonically and authenticated
// with HMAC-SHA256 under the queue's entry key. docs/queue.md describes the
// format.
#ifndef KESTRUM_QUEUE_ENTRY_H_
#define KESTRUM_QUEUE_ENTRY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace kestrum::queue {

// One temporary file to write for the command.
struct EntryFile {
  std::string env_name;  // the variable that carries the file's path
  std::string data;      // the file's contents

  bool operator==(const EntryFile&) const = default;
};

// Never a command line: the worker's own hook decides what runs.
struct Entry {
  std::string hook_id;
  std::string request_id;
  // Random, unique to the accepted run (NewRunToken): a worker runs each
  // attempt of a token once, so a copy of a signed entry added to the
  // stream again is refused rather than run twice.
  std::string token;
  std::string hooks_version;  // SHA-256 (hex) of the hooks file, as read
  int64_t attempt = 1;        // from 1
  int64_t accepted_ms = 0;    // when the request was accepted, Unix ms
  std::vector<std::string> args;  // after argument zero
  std::vector<std::string> env;   // NAME=value
  std::vector<EntryFile> files;

  bool operator==(const Entry&) const = default;
};

// A new run token: 32 hex digits from the system's random source. Empty
// only when that fails.
std::string NewRunToken();

// The largest encoded entry the queue takes: a request whose entry would be
// larger is refused rather than stored, so every entry fits in one read.
constexpr size_t kMaxEntryBytes = size_t{64} << 20;

// The one encoding of `entry`.
std::string EncodeEntry(const Entry& entry);

// The entry `encoded` holds. A kParse error naming what is wrong (header,
// a length, a number, bytes after the last item). Reads only `encoded`:
// no length in it can make this allocate more than its own size allows.
base::Result<Entry> DecodeEntry(std::string_view encoded);

// The secrets that sign and check entries: the first signs, and an entry
// signed with any of them opens, so that a key can be replaced without
// losing the entries signed with the one before. Copyable; thread-safe.
class EntryKey {
 public:
  // The least number of key bytes accepted.
  static constexpr size_t kMinBytes = 32;

  // A key of the bytes of `secret`; an error when it is shorter than
  // kMinBytes.
  static base::Result<EntryKey> FromBytes(std::string secret);
  // The key a -queue-key-file holds: its bytes without one final line end
  // ("\n" or "\r\n"). Errors: unreadable, larger than 4096 bytes, too short.
  static base::Result<EntryKey> FromFile(const std::string& path);

  // The keys of the files `paths` (FromFile each), the first signing; an
  // error naming the first file that fails, or for no file at all.
  static base::Result<EntryKey> FromFiles(const std::vector<std::string>& paths);

  // HMAC-SHA256 of `encoded` under the first key, 64 lower-case hex digits.
  // Empty only when the crypto library fails.
  std::string Sign(std::string_view encoded) const;

  // The entry of a stream record with fields `encoded` and `mac`, when the
  // MAC matches that of one of the keys (compared in constant time) and
  // the entry decodes. Errors:
  // kSignature "entry fails its authentication check", or the kParse error
  // of DecodeEntry. The entry is decoded only after the MAC matched.
  base::Result<Entry> Open(std::string_view encoded,
                           std::string_view mac) const;

 private:
  explicit EntryKey(std::string secret) : secrets_{std::move(secret)} {}
  // HMAC-SHA256 hex of `encoded` under `secret`; empty on failure.
  static std::string SignWith(const std::string& secret,
                              std::string_view encoded);
  std::vector<std::string> secrets_;  // never empty
};

}  // namespace kestrum::queue

#endif  // KESTRUM_QUEUE_ENTRY_H_
