/*
 * Checks the queue entry codec and its keys: the exact encoding, round trips of every field,
 * refusal of malformed encodings with a kParse error naming the fault, MAC checks under one key
 * and under several, and reading key files. Each test encodes with EncodeEntry, then either
 * decodes directly or signs with EntryKey::Sign and opens with Open. The key tests write their
 * files into a ScratchDir and load them through FromFile or FromFiles.
 */
#include "queue/entry.h"

#include <gtest/gtest.h>

#include "base/scratch_dir.h"

namespace kestrum::queue {
namespace {

// Exactly EntryKey::kMinBytes long, the shortest secret FromBytes accepts, so every test using it
// sits on that boundary.
const std::string kSecret(32, 'k');

// Fills every field with values the encoding must carry unchanged: an empty argument, an argument
// holding the comma and colon the format uses, and file data with a NUL and a line end, whose
// length of 9 is given so the string is not cut at the NUL.
Entry Sample() {
  Entry e;
  e.hook_id = "deploy";
  e.request_id = "r-1";
  e.token = "0123456789abcdef0123456789abcdef";
  e.hooks_version = std::string(64, 'a');
  e.attempt = 2;
  e.accepted_ms = 1700000000123;
  e.args = {"main", "", "a,b:c"};
  e.env = {"HOOK_ref=refs/heads/main"};
  e.files = {{"PAYLOAD", std::string("{\"x\":1}\0\n", 9)}};
  return e;
}

// The expected text is traced field by field: the header line, then length:value items for hook,
// request, token and version, the default attempt 1, accepted_ms 5, the argument count 2 and both
// arguments (the empty one as "0:,"), the env count 0, the file count 1, then the file's name and
// data.
TEST(EntryTest, EncodingIsTheDocumentedOne) {
  Entry e;
  e.hook_id = "h";
  e.request_id = "r";
  e.token = "t";
  e.hooks_version = "v";
  e.accepted_ms = 5;
  e.args = {"x", ""};
  e.files = {{"F", "d"}};
  EXPECT_EQ(EncodeEntry(e),
            "kestrum-queue-entry/1\n1:h,1:r,1:t,1:v,1:1,1:5,1:2,1:x,0:,1:0,1:1,"
            "1:F,1:d,");
}

// `least` sets only the token, so it checks the defaults; `big` carries 300 arguments of 1000
// bytes, about 300 KB, still far below kMaxEntryBytes.
TEST(EntryTest, RoundTripsEveryField) {
  Entry least;
  least.token = NewRunToken();
  EXPECT_EQ(least.token.size(), 32u);
  EXPECT_NE(least.token, NewRunToken());
  Entry big = Sample();
  big.args.assign(300, std::string(1000, 'z'));
  for (const Entry& e : {least, Sample(), big}) {
    base::Result<Entry> back = DecodeEntry(EncodeEntry(e));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, e);
  }
}

// good_tail is attempt 1, accepted_ms 5 and counts of zero arguments, env entries and files; each
// case breaks one thing. The attempt cases refuse 0 (attempts start at 1), a leading zero and a
// sign; "1:hX" loses its comma and reads as running past.
TEST(EntryTest, RefusesMalformedEncodings) {
  const std::string h = "kestrum-queue-entry/1\n";
  const std::string good_tail = "1:1,1:5,1:0,1:0,1:0,";
  struct {
    std::string encoded;
    std::string says;
  } cases[] = {
      {"", "unknown format"},
      {"kestrum-queue-entry/2\n" + std::string("1:h,1:r,1:t,1:v,") + good_tail,
       "unknown format"},
      {h + "1:h,1:r,1:t,1:v," + good_tail + "x", "after the last item"},
      {h + "1:h,1:r,1:t,1:v,1:0,1:5,1:0,1:0,1:0,", "bad attempt"},
      {h + "1:h,1:r,1:t,1:v,2:01,1:5,1:0,1:0,1:0,", "bad attempt"},
      {h + "1:h,1:r,1:t,1:v,2:-1,1:5,1:0,1:0,1:0,", "bad attempt"},
      {h + "01:h,1:r,1:t,1:v," + good_tail, "bad length of the hook ID"},
      {h + "+1:h,1:r,1:t,1:v," + good_tail, "bad length of the hook ID"},
      {h + "9:h,", "hook ID runs past"},
      {h + "1:h,1:r,0:,1:v," + good_tail, "no run token"},
      {h + "1:hX1:r,1:t,1:v," + good_tail, "hook ID runs past"},
      {h + "99999999999999999999:h,", "bad length"},
      // A huge count cannot make the decoder reserve room for it.
      {h + "1:h,1:r,1:t,1:v,1:1,1:5,10:9999999999,", "arguments runs past"},
      {h + "1:h,1:r,1:t,1:v,1:1,1:5,1:0,1:0,1:1,1:F,", "file contents"},
      {h + "1:h,1:r,1:t,1:v,1:1,1:5,0:,1:0,1:0,", "bad arguments"},
  };
  for (const auto& c : cases) {
    base::Result<Entry> e = DecodeEntry(c.encoded);
    ASSERT_FALSE(e.ok()) << c.encoded;
    // The kind is always kParse; the message must contain the case's phrase, so a refusal for the
    // wrong reason fails too.
    EXPECT_EQ(e.error().kind(), base::ErrorKind::kParse) << c.encoded;
    EXPECT_NE(e.error().message().find(c.says), std::string::npos)
        << c.encoded << ": " << e.error().message();
  }
}

TEST(EntryTest, OpensOnlyWhatTheKeySigned) {
  base::Result<EntryKey> key = EntryKey::FromBytes(kSecret);
  ASSERT_TRUE(key.ok());
  const std::string encoded = EncodeEntry(Sample());
  const std::string mac = key->Sign(encoded);
  ASSERT_EQ(mac.size(), 64u);
  base::Result<Entry> opened = key->Open(encoded, mac);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, Sample());

  // Any changed byte of the entry, or of the MAC, is refused.
  for (size_t i = 0; i < encoded.size(); ++i) {
    // Flipping the low bit of each byte in turn must give kSignature, never kParse, which shows
    // the MAC is checked before any decoding.
    std::string tampered = encoded;
    tampered[i] ^= 0x01;
    base::Result<Entry> e = key->Open(tampered, mac);
    ASSERT_FALSE(e.ok()) << "byte " << i;
    EXPECT_EQ(e.error().kind(), base::ErrorKind::kSignature) << "byte " << i;
  }
  // A MAC of the wrong length (0, 63 or 65 digits), an entry with bytes added or removed, and
  // another key's MAC must all give the same message.
  struct {
    std::string encoded, mac;
  } refused[] = {
      {encoded, ""},
      {encoded, mac.substr(0, 63)},
      {encoded, mac + "0"},
      {encoded + "1:x,", mac},
      {encoded.substr(0, encoded.size() - 1), mac},
      // The same entry under another key.
      {encoded, EntryKey::FromBytes(std::string(32, 'K'))->Sign(encoded)},
  };
  for (const auto& c : refused) {
    base::Result<Entry> e = key->Open(c.encoded, c.mac);
    ASSERT_FALSE(e.ok()) << c.mac;
    EXPECT_EQ(e.error().message(), "entry fails its authentication check");
  }
  // An upper-cased MAC is refused; when the MAC holds no letters the two strings are equal and the
  // check is skipped.
  std::string upper = mac;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  if (upper != mac) {
    EXPECT_FALSE(key->Open(encoded, upper).ok());
  }

  // Signed but malformed: refused as malformed.
  base::Result<Entry> junk = key->Open("junk", key->Sign("junk"));
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().kind(), base::ErrorKind::kParse);
}

TEST(EntryTest, OpensWhatAnyOfItsKeysSignedAndSignsWithTheFirst) {
  base::ScratchDir dir;
  const std::string fresh(32, 'n'), older(32, 'o'), other(32, 'x');
  // The trailing "\n" of each file is stripped, and "new" comes first, so it is the signing key.
  base::Result<EntryKey> keys = EntryKey::FromFiles(
      {dir.Write("new", fresh + "\n"), dir.Write("old", older + "\n")});
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  const std::string encoded = EncodeEntry(Sample());
  EXPECT_EQ(keys->Sign(encoded), EntryKey::FromBytes(fresh)->Sign(encoded));
  for (const std::string& secret : {fresh, older}) {
    base::Result<Entry> opened =
        keys->Open(encoded, EntryKey::FromBytes(secret)->Sign(encoded));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, Sample());
  }
  // A key that is not in the set does not open the entry.
  EXPECT_FALSE(
      keys->Open(encoded, EntryKey::FromBytes(other)->Sign(encoded)).ok());
  // Every file must hold a key; the error names the one that does not.
  base::Result<EntryKey> bad = EntryKey::FromFiles(
      {dir.Write("good", fresh), dir.Write("short", "too short")});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("short"), std::string::npos);
  EXPECT_FALSE(EntryKey::FromFiles({}).ok());
}

TEST(EntryTest, ReadsTheKeyFile) {
  base::ScratchDir dir;
  struct {
    std::string content;
    bool ok;
  } cases[] = {
      {kSecret, true},
      {kSecret + "\n", true},
      {kSecret + "\r\n", true},
      {std::string(31, 'k') + "\n", false},  // the line end is not key
      {"", false},
      {std::string(5000, 'k'), false},
  };
  const std::string encoded = EncodeEntry(Sample());
  // Every accepted file must sign exactly as the bare kSecret does, which shows both kinds of line
  // end are removed.
  const std::string want = EntryKey::FromBytes(kSecret)->Sign(encoded);
  for (const auto& c : cases) {
    base::Result<EntryKey> key = EntryKey::FromFile(dir.Write("key", c.content));
    ASSERT_EQ(key.ok(), c.ok) << c.content.size();
    if (c.ok) {
      EXPECT_EQ(key->Sign(encoded), want);
    }
  }
  EXPECT_FALSE(EntryKey::FromFile(dir.path() + "/missing").ok());
}

}  // namespace
}  // namespace kestrum::queue
