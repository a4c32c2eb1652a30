// The canonical encoding of queue entries and their HMAC-SHA256.
#include "queue/entry.h"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "base/file.h"
#include "base/hex.h"
#include "hook/signature.h"

namespace kestrum::queue {

namespace {

// Every encoded entry starts with this tag; DecodeEntry refuses anything else as "unknown format".
constexpr std::string_view kHeader = "kestrum-queue-entry/1\n";
constexpr size_t kLongestKeyFile = 4096;

// One item as decimal length, colon, bytes, comma: "abc" becomes "3:abc," and an empty item "0:,".
// Because the length comes first, an item may hold any bytes, ':' and ',' included.
void Put(std::string& out, std::string_view item) {
  out += std::to_string(item.size());
  out += ':';
  out += item;
  out += ',';
}

// The count goes first as an item of its own: {"a", "bc"} becomes "1:2,1:a,2:bc,".
void PutList(std::string& out, const std::vector<std::string>& items) {
  Put(out, std::to_string(items.size()));
  for (const std::string& item : items) Put(out, item);
}

base::Error Malformed(std::string what) {
  return base::Error::Make(base::ErrorKind::kParse,
                           "malformed queue entry: " + what);
}

// Reads items off the front of an encoded entry.
class Reader {
 public:
  // Item returns views into the buffer given here, so that buffer must outlive everything read
  // from it.
  explicit Reader(std::string_view in) : in_(in) {}

  bool done() const { return in_.empty(); }

  // For "3:abc,2:de," the colon is at 1 and n is 3; rest is "abc,2:de,", rest[3] is ',', so "abc"
  // comes back and "2:de," is left. Testing n >= rest.size() first keeps rest[n] inside the
  // buffer. Nineteen digits always fit in uint64_t.
  base::Result<std::string_view> Item(std::string_view what) {
    size_t colon = in_.find(':');
    // A length has no sign, no leading zero (but "0") and fits in 19
    // digits: one encoding per item.
    if (colon == std::string_view::npos || colon == 0 || colon > 19 ||
        (colon > 1 && in_[0] == '0')) {
      return Malformed("bad length of the " + std::string(what));
    }
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(in_.data(), in_.data() + colon, n);
    if (ec != std::errc() || end != in_.data() + colon) {
      return Malformed("bad length of the " + std::string(what));
    }
    std::string_view rest = in_.substr(colon + 1);
    if (n >= rest.size() || rest[n] != ',') {
      return Malformed("the " + std::string(what) + " runs past the entry");
    }
    in_ = rest.substr(n + 1);
    return rest.substr(0, n);
  }

  // The to_string round trip lets only the canonical form through: "01" and "-0" parse, but print
  // back as "1" and "0", so they are refused. Each value thus has exactly one encoding.
  base::Result<int64_t> Number(std::string_view what, int64_t least) {
    base::Result<std::string_view> item = Item(what);
    if (!item.ok()) return item.error();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(item->data(), item->data() + item->size(), n);
    if (ec != std::errc() || end != item->data() + item->size() ||
        item->empty() || n < least || std::to_string(n) != *item) {
      return Malformed("bad " + std::string(what));
    }
    return n;
  }

  // A list's length; bounded by what is left, since every item takes at
  // least three bytes ("0:,").
  base::Result<size_t> Count(std::string_view what) {
    base::Result<int64_t> n = Number(what, 0);
    if (!n.ok()) return n.error();
    // With 8 bytes left, a count above 2 is refused before any item is read.
    if (static_cast<uint64_t>(*n) > in_.size() / 3) {
      return Malformed("the " + std::string(what) + " runs past the entry");
    }
    return static_cast<size_t>(*n);
  }

  // Items are appended; `out` is not cleared first.
  base::Error List(std::string_view what, std::vector<std::string>& out) {
    base::Result<size_t> n = Count(what);
    if (!n.ok()) return n.error();
    for (size_t i = 0; i < *n; ++i) {
      base::Result<std::string_view> item = Item(what);
      if (!item.ok()) return item.error();
      out.emplace_back(*item);
    }
    return base::Error();
  }

 private:
  std::string_view in_;
};

}  // namespace

// Sixteen random bytes as 32 hex digits, retrying on EINTR and on short reads. Any other failure
// gives an empty string, which DecodeEntry later refuses as "no run token".
std::string NewRunToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    got += static_cast<size_t>(n);
  }
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The field order must match DecodeEntry's exactly. Files are written as a count followed by name
// and data pairs, so they are not written through PutList.
std::string EncodeEntry(const Entry& entry) {
  std::string out(kHeader);
  Put(out, entry.hook_id);
  Put(out, entry.request_id);
  Put(out, entry.token);
  Put(out, entry.hooks_version);
  Put(out, std::to_string(entry.attempt));
  Put(out, std::to_string(entry.accepted_ms));
  PutList(out, entry.args);
  PutList(out, entry.env);
  Put(out, std::to_string(entry.files.size()));
  for (const EntryFile& file : entry.files) {
    Put(out, file.env_name);
    Put(out, file.data);
  }
  return out;
}

// Fields are read in EncodeEntry's order; the attempt must be at least 1 and the acceptance time
// at least 0.
base::Result<Entry> DecodeEntry(std::string_view encoded) {
  if (!encoded.starts_with(kHeader)) return Malformed("unknown format");
  Reader r(encoded.substr(kHeader.size()));
  Entry e;
  struct {
    std::string* field;
    std::string_view what;
  } texts[] = {{&e.hook_id, "hook ID"},
               {&e.request_id, "request ID"},
               {&e.token, "run token"},
               {&e.hooks_version, "hooks-file version"}};
  for (const auto& t : texts) {
    base::Result<std::string_view> item = r.Item(t.what);
    if (!item.ok()) return item.error();
    t.field->assign(*item);
  }
  if (e.token.empty()) return Malformed("no run token");
  base::Result<int64_t> attempt = r.Number("attempt", 1);
  if (!attempt.ok()) return attempt.error();
  e.attempt = *attempt;
  base::Result<int64_t> accepted = r.Number("acceptance time", 0);
  if (!accepted.ok()) return accepted.error();
  e.accepted_ms = *accepted;
  if (base::Error err = r.List("arguments", e.args); !err.ok()) return err;
  if (base::Error err = r.List("environment", e.env); !err.ok()) return err;
  base::Result<size_t> files = r.Count("files");
  if (!files.ok()) return files.error();
  // Count bounds this by a third of the bytes left, although each file takes two items.
  for (size_t i = 0; i < *files; ++i) {
    base::Result<std::string_view> name = r.Item("file variable");
    if (!name.ok()) return name.error();
    base::Result<std::string_view> data = r.Item("file contents");
    if (!data.ok()) return data.error();
    e.files.push_back(EntryFile{std::string(*name), std::string(*data)});
  }
  // Leftover bytes are refused, so an entry decodes only from the exact bytes EncodeEntry
  // produces.
  if (!r.done()) return Malformed("bytes after the last item");
  return e;
}

// The key starts with this one secret, which later becomes the signing secret.
base::Result<EntryKey> EntryKey::FromBytes(std::string secret) {
  if (secret.size() < kMinBytes) {
    return base::Error::New("queue key must be at least " +
                            std::to_string(kMinBytes) + " bytes long");
  }
  return EntryKey(std::move(secret));
}

// Errors from ReadSecretFile pass through unchanged; a too-short key gets the path added to its
// message.
base::Result<EntryKey> EntryKey::FromFile(const std::string& path) {
  base::Result<std::string> secret =
      base::ReadSecretFile(path, kLongestKeyFile, "queue key file");
  if (!secret.ok()) return secret.error();
  base::Result<EntryKey> key = FromBytes(std::move(*secret));
  if (!key.ok()) {
    return base::Error::New("queue key file " + path + ": " +
                            key.error().message());
  }
  return key;
}

// The first file's secret signs, because Sign uses secrets_.front(); the later ones are only tried
// by Open. With {new, old}, entries are signed with new and accepted under either. Any file that
// fails fails the whole call.
base::Result<EntryKey> EntryKey::FromFiles(
    const std::vector<std::string>& paths) {
  if (paths.empty()) return base::Error::New("no queue key file");
  base::Result<EntryKey> keys = FromFile(paths.front());
  if (!keys.ok()) return keys.error();
  for (size_t i = 1; i < paths.size(); ++i) {
    base::Result<EntryKey> more = FromFile(paths[i]);
    if (!more.ok()) return more.error();
    keys->secrets_.push_back(std::move(more->secrets_.front()));
  }
  return keys;
}

// Any HMAC failure gives an empty string, which Open never treats as a match.
std::string EntryKey::SignWith(const std::string& secret,
                               std::string_view encoded) {
  base::Result<hook::Hmac> mac = hook::Hmac::New(hook::Digest::kSHA256, secret);
  if (!mac.ok() || !mac->Update(encoded).ok()) return "";
  base::Result<std::string> raw = mac->Final();
  if (!raw.ok()) return "";
  return base::HexEncode(*raw);
}

std::string EntryKey::Sign(std::string_view encoded) const {
  return SignWith(secrets_.front(), encoded);
}

// The MAC is checked before decoding, so bytes that fail it never reach DecodeEntry.
base::Result<Entry> EntryKey::Open(std::string_view encoded,
                                   std::string_view mac) const {
  // Every key is tried, whichever matches: the time taken does not tell
  // which key signed, nor how much of a MAC was right.
  bool matched = false;
  for (const std::string& secret : secrets_) {
    const std::string expected = SignWith(secret, encoded);
    if (!expected.empty() && hook::ConstantTimeEqual(expected, mac)) {
      matched = true;
    }
  }
  if (!matched) {
    return base::Error::Make(base::ErrorKind::kSignature,
                             "entry fails its authentication check");
  }
  return DecodeEntry(encoded);
}

}  // namespace kestrum::queue
