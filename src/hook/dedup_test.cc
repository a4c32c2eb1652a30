// Delivery IDs: where a hook reads them, the keys they are kept under and
// the checks of the hooks-file keys.
#include "hook/dedup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "hook/hooks_file_test_fixture.h"

namespace kestrum::hook {
namespace {

// Builds a header-sourced Argument with only Source and Name set; the other fields keep their
// defaults, as an unconfigured entry would.
Argument Header(const std::string& name) {
  Argument arg;
  arg.Source = "header";
  arg.Name = name;
  return arg;
}

// The request stores "X-Github-Delivery" while the cases ask for "X-GitHub-Delivery", so the first
// case passes only if header lookup treats those two spellings as one name.
TEST(DeliveryIDTest, ReadsTheConfiguredPlace) {
  request::Request r;
  r.Headers.Insert("X-Github-Delivery",
                   request::DynamicValue::String("72d3162e"));
  // The header is present but empty, so the "empty ID" case gets past the lookup and is turned
  // away by DeliveryID's emptiness check, not by a failed Get.
  r.Headers.Insert("X-Empty", request::DynamicValue::String(""));
  // `where` goes straight into Hook::Deduplicate, which DeliveryID reads through
  // DeliveryIDLocation, and `window` into DeduplicateWindow, which is checked first: a count of 0
  // or less returns none before any lookup.
  struct Case {
    std::string name;
    std::optional<Argument> where;
    base::Duration window;
    std::optional<std::string> want;
  } cases[] = {
      {"header", Header("X-GitHub-Delivery"), std::chrono::hours(1),
       "72d3162e"},
      {"no deduplicate entry", std::nullopt, std::chrono::hours(1),
       std::nullopt},
      {"header missing", Header("X-Other"), std::chrono::hours(1),
       std::nullopt},
      {"empty ID", Header("X-Empty"), std::chrono::hours(1),
       std::nullopt},
      {"window 0", Header("X-GitHub-Delivery"),
       base::Duration(0), std::nullopt},
  };
  // Each case gets a fresh Hook with no ResolveDeduplication step, since DeliveryID only needs the
  // two fields set here.
  for (const Case& c : cases) {
    Hook h;
    h.Deduplicate = c.where;
    h.DeduplicateWindow = c.window;
    // In the "window 0" case the place and header are both valid, so only the window check can
    // make the result none.
    EXPECT_EQ(DeliveryID(h, r), c.want) << c.name;
  }
}

// Covers both sides of the 64-byte limit: IDs up to 64 bytes are appended as they are, and longer
// ones become "sha256:" plus the hex digest.
TEST(DeliveryKeyTest, BoundedAndDistinct) {
  const std::string long_id(10000, 'x');
  std::string other_long_id = long_id;
  other_long_id.back() = 'y';
  // Exactly 64 bytes, so `size() <= kLongestKeptID` holds and the ID is kept verbatim rather than
  // hashed.
  const std::string at_limit(64, 'x');

  std::optional<std::string> short_key = DeliveryKey("deploy", "abc");
  std::optional<std::string> limit_key = DeliveryKey("deploy", at_limit);
  std::optional<std::string> long_key = DeliveryKey("deploy", long_id);
  std::optional<std::string> other_long_key =
      DeliveryKey("deploy", other_long_id);
  ASSERT_TRUE(short_key && limit_key && long_key && other_long_key);
  // The explicit length of 10 keeps the embedded NUL: "deploy" (6) + '\0' (1) + "abc" (3). A plain
  // literal would stop at the NUL.
  EXPECT_EQ(*short_key, std::string("deploy\0abc", 10));
  EXPECT_EQ(*limit_key, "deploy" + std::string(1, '\0') + at_limit);
  // The upper bound is 6 for "deploy", 1 for the NUL, 7 for "sha256:" and 64 hex digits for the
  // 32-byte SHA-256 digest, which is 78 bytes whatever the 10000-byte ID.
  EXPECT_LE(long_key->size(), 6 + 1 + 7 + 64u);
  // The two long IDs differ only in their last byte, yet hashing still gives them different keys.
  EXPECT_NE(*long_key, *other_long_key);
  // Hashing is deterministic: the same long ID gives the same key again, so a retried long
  // delivery is recognised.
  EXPECT_EQ(*long_key, *DeliveryKey("deploy", long_id));
  // The same ID for two hooks is two deliveries.
  EXPECT_NE(*DeliveryKey("a", "b\0c"), *DeliveryKey("a\0b", "c"));
  // The hook ID comes first in the key, so the same delivery ID under "deploy" and "build" differs
  // before the NUL separator.
  EXPECT_NE(*DeliveryKey("deploy", "abc"), *DeliveryKey("build", "abc"));
}

// Load, used below, comes from HooksFileTest; it decodes the YAML text into `hooks` and reports
// errors with the offending hook's id.
class DeduplicationKeysTest : public HooksFileTest {};

// Covers the window forms: an absent key gives the default, "1h30m" is a duration string, and a
// bare number is read as seconds.
TEST_F(DeduplicationKeysTest, Loads) {
  Hooks hooks;
  ASSERT_TRUE(Load("- id: plain\n"
                   "- id: github\n"
                   "  deduplicate: {source: header, name: X-GitHub-Delivery}\n"
                   "- id: stripe\n"
                   "  deduplicate: {source: payload, name: id}\n"
                   "  deduplicate-window: 1h30m\n"
                   "- id: seconds\n"
                   "  deduplicate: {source: query, name: delivery}\n"
                   "  deduplicate-window: 90\n",
                   hooks)
                  .ok());
  // "plain" has no deduplicate entry but is still one of the four loaded hooks.
  ASSERT_EQ(hooks.size(), 4u);
  const std::vector<Hook>& list = hooks.list();
  EXPECT_FALSE(list[0].Deduplicate.has_value());
  // The 24-hour default window applies even to a hook that does not deduplicate.
  EXPECT_EQ(list[0].DeduplicateWindow, std::chrono::hours(24));
  ASSERT_TRUE(list[1].Deduplicate.has_value());
  EXPECT_EQ(list[1].Deduplicate->Source, "header");
  EXPECT_EQ(list[1].Deduplicate->Name, "X-GitHub-Delivery");
  EXPECT_EQ(list[1].DeduplicateWindow, std::chrono::hours(24));
  // 1h30m is 60 + 30 = 90 minutes.
  EXPECT_EQ(list[2].DeduplicateWindow, std::chrono::minutes(90));
  // A bare 90 is read as 90 seconds, not 90 minutes or hours.
  EXPECT_EQ(list[3].DeduplicateWindow, std::chrono::seconds(90));
}

// For "stripe", FirstScheme walks the rules in order, skips the value match and stops at the
// signature rule; SenderDeliveryID then maps scheme "stripe" to payload field "id".
TEST_F(DeduplicationKeysTest, TrueTakesThePlaceOfTheSignatureSender) {
  Hooks hooks;
  ASSERT_TRUE(Load("- id: stripe\n"
                   "  deduplicate: true\n"
                   "  trigger-rule:\n"
                   "    and:\n"
                   "      - match: {type: value, value: x, parameter: "
                   "{source: header, name: X}}\n"
                   "      - match: {type: signature, scheme: stripe, "
                   "secret: s}\n"
                   "- id: github\n"
                   "  deduplicate: true\n"
                   "  trigger-rule:\n"
                   "    match: {type: signature, scheme: github, secret: s}\n"
                   "- id: off\n"
                   "  deduplicate: false\n"
                   "  trigger-rule:\n"
                   "    match: {type: signature, scheme: github, secret: s}\n",
                   hooks)
                  .ok());
  const std::vector<Hook>& list = hooks.list();
  ASSERT_EQ(list.size(), 3u);
  ASSERT_TRUE(list[0].Deduplicate.has_value());
  EXPECT_EQ(list[0].Deduplicate->Source, "payload");
  EXPECT_EQ(list[0].Deduplicate->Name, "id");
  ASSERT_TRUE(list[1].Deduplicate.has_value());
  EXPECT_EQ(list[1].Deduplicate->Source, "header");
  EXPECT_EQ(list[1].Deduplicate->Name, "X-GitHub-Delivery");
  // "deduplicate: false" leaves no entry even though the hook has a github signature rule that
  // "true" would have resolved.
  EXPECT_FALSE(list[2].Deduplicate.has_value());
}

TEST_F(DeduplicationKeysTest, BadValuesNameTheHook) {
  struct Case {
    std::string keys;
    std::string want;
  } cases[] = {
      {"  deduplicate: {source: body, name: id}\n",
       "error unmarshaling JSON: hook \"deploy\": unknown source \"body\" for "
       "field \"deduplicate\" (want header, query, url or payload)"},
      {"  deduplicate: {source: string, name: id}\n",
       "error unmarshaling JSON: hook \"deploy\": unknown source \"string\" "
       "for field \"deduplicate\" (want header, query, url or payload)"},
      {"  deduplicate: {source: header}\n",
       "error unmarshaling JSON: hook \"deploy\": field \"deduplicate\" needs "
       "a name"},
      {"  deduplicate: {source: header, name: X-Id}\n"
       "  deduplicate-window: -5s\n",
       "error unmarshaling JSON: hook \"deploy\": invalid value \"-5s\" for "
       "field \"[0].deduplicate-window\": must not be negative (line 3, "
       "column 23)"},
      {"  deduplicate-window: soon\n",
       "error unmarshaling JSON: hook \"deploy\": invalid value \"soon\" for "
       "field \"[0].deduplicate-window\": invalid duration \"soon\" (line 2, "
       "column 23)"},
      {"  deduplicate: true\n",
       "error unmarshaling JSON: hook \"deploy\": field \"deduplicate\" is "
       "true, but no signature rule of the hook names a scheme"},
      {"  deduplicate: true\n"
       "  trigger-rule:\n"
       "    match: {type: signature, scheme: slack, secret: s}\n",
       "error unmarshaling JSON: hook \"deploy\": field \"deduplicate\" is "
       "true, but scheme \"slack\" sends no delivery ID: name where it is"},
      {"  deduplicate: header\n",
       "error unmarshaling JSON: hook \"deploy\": cannot unmarshal string into "
       "field \"[0].deduplicate\" of type Argument (line 2, column 16)"},
  };
  for (const Case& c : cases) {
    Hooks hooks;
    base::Error err =
        Load("- execute-command: /bin/true\n" + c.keys + "  id: deploy\n",
             hooks);
    EXPECT_EQ(err.message(), c.want) << c.keys;
  }
}

}  // namespace
}  // namespace kestrum::hook
