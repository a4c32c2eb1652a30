/*
 * Table-driven tests of ParseRedisURL, RedisURL::Redacted and ReadPasswordFile. Each well-formed
 * URL is checked part by part and by its redacted form. Each malformed one is checked for a phrase
 * its error must hold and for the absence of the password text. Each password-file content is
 * checked for whether it is accepted and what comes back. Together they pin the defaults (port
 * 6379, db 0), the split at the last '@', bracketed IPv6 hosts and the stripping of exactly one
 * final line end.
 */
#include "queue/redis_url.h"

#include <gtest/gtest.h>

#include "base/scratch_dir.h"

namespace kestrum::queue {
namespace {

TEST(RedisURLTest, ParsesEveryPart) {
  struct {
    std::string url;
    std::string host;
    int port;
    std::string user, password;
    int64_t db;
    std::string redacted;
  } cases[] = {
      {"redis://127.0.0.1:6380", "127.0.0.1", 6380, "", "", 0,
       "redis://127.0.0.1:6380"},
      {"redis://queue.example", "queue.example", 6379, "", "", 0,
       "redis://queue.example:6379"},
      {"redis://h:1/3", "h", 1, "", "", 3, "redis://h:1/3"},
      {"redis://h:1/", "h", 1, "", "", 0, "redis://h:1"},
      {"redis://:s3cret@h:7000", "h", 7000, "", "s3cret", 0,
       "redis://:***@h:7000"},
      {"redis://kestrum:pa%40ss@h:7000/2", "h", 7000, "kestrum", "pa@ss", 2,
       "redis://kestrum:***@h:7000/2"},
      // A password may hold "@" and ":" as they are; the host never does.
      {"redis://u:a@b:c@h:9", "h", 9, "u", "a@b:c", 0, "redis://u:***@h:9"},
      {"redis://kestrum@h:9", "h", 9, "kestrum", "", 0,
       "redis://kestrum@h:9"},
      {"redis://[::1]:6390/1", "::1", 6390, "", "", 1,
       "redis://[::1]:6390/1"},
      {"redis://[::1]", "::1", 6379, "", "", 0, "redis://[::1]:6379"},
  };
  for (const auto& c : cases) {
    base::Result<RedisURL> u = ParseRedisURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->user, c.user) << c.url;
    EXPECT_EQ(u->password, c.password) << c.url;
    EXPECT_EQ(u->db, c.db) << c.url;
    EXPECT_EQ(u->Redacted(), c.redacted) << c.url;
  }
}

TEST(RedisURLTest, RefusesMalformedURLsWithoutShowingThePassword) {
  struct {
    std::string url;
    std::string says;
  } cases[] = {
      {"http://h:1", "must begin with redis://"},
      {"rediss://h:1", "TLS"},
      {"redis://", "empty host"},
      {"redis://:pw@:6379", "empty host"},
      {"redis://h:", "empty port"},
      {"redis://h:0", "bad port"},
      {"redis://h:65536", "bad port"},
      {"redis://h:+1", "bad port"},
      {"redis://h:6379x", "bad port"},
      {"redis://h:1/-1", "bad database"},
      {"redis://h:1/a", "bad database"},
      {"redis://[::1:1", "unclosed"},
      {"redis://[::1]x", "after the host"},
      {"redis://u:topsecret%zz@h:1", "percent escape in the password"},
  };
  for (const auto& c : cases) {
    base::Result<RedisURL> u = ParseRedisURL(c.url);
    ASSERT_FALSE(u.ok()) << c.url;
    EXPECT_NE(u.error().message().find(c.says), std::string::npos)
        << c.url << ": " << u.error().message();
    // Only the last case holds topsecret; checking every case keeps any message from echoing it.
    EXPECT_EQ(u.error().message().find("topsecret"), std::string::npos)
        << c.url;
  }
}

TEST(RedisURLTest, ReadsThePasswordFileWithoutItsLineEnd) {
  base::ScratchDir dir;
  struct {
    std::string content;
    bool ok;
    std::string want;
  } cases[] = {
      {"s3cret\n", true, "s3cret"},
      {"s3cret\r\n", true, "s3cret"},
      {"s3cret", true, "s3cret"},
      {" spaced \n\n", true, " spaced \n"},
      {"\n", false, ""},
      {"", false, ""},
      {std::string(5000, 'x'), false, ""},
  };
  // The same path is overwritten for each case. " spaced \n\n" keeps one "\n", and 5000 bytes is
  // over the 4096-byte limit.
  for (const auto& c : cases) {
    std::string path = dir.Write("pw", c.content);
    base::Result<std::string> pw = ReadPasswordFile(path);
    // On failure only the content's size is printed, not the content.
    ASSERT_EQ(pw.ok(), c.ok) << c.content.size();
    if (c.ok) {
      EXPECT_EQ(*pw, c.want);
    }
  }
  EXPECT_FALSE(ReadPasswordFile(dir.path() + "/missing").ok());
}

}  // namespace
}  // namespace kestrum::queue
