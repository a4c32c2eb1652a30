// Fuzz target for the queue entry decoder: what a worker reads from Redis.
#include <string>
#include <string_view>

#include "fuzz/targets.h"
#include "queue/entry.h"

namespace kestrum::fuzz {

// Input: an encoded entry.
void FuzzQueueentry(std::string_view input) {
  static const queue::EntryKey key =
      *queue::EntryKey::FromBytes(std::string(32, 'k'));
  base::Result<queue::Entry> decoded = queue::DecodeEntry(input);
  if (decoded.ok()) {
    // One encoding per entry: what decodes encodes back to the same bytes,
    // so the MAC over the bytes covers exactly the values a worker uses.
    if (queue::EncodeEntry(*decoded) != input) {
      Fail("a decoded entry encodes differently");
    }
    if (decoded->token.empty() || decoded->attempt < 1) {
      Fail("an entry without token or attempt decoded");
    }
  } else if (decoded.error().kind() != base::ErrorKind::kParse) {
    Fail("decoder failed with another kind of error");
  }
  // Opening checks the MAC before decoding: a signed input opens exactly
  // when it decodes; any other MAC never opens.
  const std::string mac = key.Sign(input);
  base::Result<queue::Entry> opened = key.Open(input, mac);
  if (opened.ok() != decoded.ok()) Fail("open and decode disagree");
  std::string wrong = mac;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  if (key.Open(input, wrong).ok()) Fail("an entry opened with a wrong MAC");
}

}  // namespace kestrum::fuzz
