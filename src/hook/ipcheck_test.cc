// Tests of IP address and CIDR parsing and the ip-whitelist check.
#include "hook/ipcheck.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::hook {
namespace {

TEST(CheckIPWhitelistTest, Cases) {
  struct {
    std::string remote;
    std::string range;
    bool want;
    std::string want_error;  // empty: none
  } cases[] = {
      {"10.1.2.3:4567", "10.0.0.0/8", true, ""},
      {"10.1.2.3:4567", "192.168.0.0/16", false, ""},
      {"[::1]:8080", "::1", true, ""},
      {"[::1]:8080", "127.0.0.1", false, ""},
      {"127.0.0.1:80", "::1", false, ""},
      {"127.0.0.1:80", "127.0.0.1", true, ""},
      {"127.0.0.2:80", "127.0.0.1", false, ""},
      {"[2001:db8::5]:1", "2001:db8::5", true, ""},
      {"[2001:db8::6]:1", "2001:db8::5", false, ""},
      {"[2001:db8::6]:1", "2001:db8::/32", true, ""},
      {"[2001:db9::6]:1", "2001:db8::/32", false, ""},
      // Entries separated by any run of white space; any entry may hold.
      {"192.168.1.7:1", "10.0.0.0/8\n  192.168.1.0/24", true, ""},
      {"192.168.1.7:1", "\t10.0.0.0/8 \r\n 172.16.0.0/12\t192.168.0.0/16 ",
       true, ""},
      {"8.8.8.8:1", "10.0.0.0/8\n  192.168.1.0/24", false, ""},
      // A bad entry is reached only when no earlier entry held.
      {"10.1.2.3:1", "10.0.0.0/8 not-an-ip", true, ""},
      {"192.168.1.1:1", "10.0.0.0/8 not-an-ip", false,
       "invalid CIDR address: not-an-ip"},
      {"192.168.1.1:1", "10.0.0.0/33", false,
       "invalid CIDR address: 10.0.0.0/33"},
      {"[::1]:1", "::/129", false, "invalid CIDR address: ::/129"},
      {"10.1.2.3:1", "10.0.0.0/", false, "invalid CIDR address: 10.0.0.0/"},
      {"10.1.2.3:1", "10.0.0.0/-1", false, "invalid CIDR address: 10.0.0.0/-1"},
      {"10.1.2.3:1", "10.0.0.0/8/8", false,
       "invalid CIDR address: 10.0.0.0/8/8"},
      {"10.1.2.3:1", "10.0.0/8", false, "invalid CIDR address: 10.0.0/8"},
      {"10.1.2.3:1", "010.0.0.0/8", false, "invalid CIDR address: 010.0.0.0/8"},
      {"10.1.2.3:1", "1.2.3.4%eth0", false, "invalid CIDR address: 1.2.3.4%eth0"},
      {"10.1.2.3:1", "", false, ""},
      {"10.1.2.3:1", " \n\t ", false, ""},
      // Host bits beyond the prefix are accepted and ignored.
      {"10.200.0.1:1", "10.1.2.3/8", true, ""},
      {"11.0.0.1:1", "10.1.2.3/8", false, ""},
      {"10.1.2.3:1", "0.0.0.0/0", true, ""},
      {"10.1.2.3:1", "10.1.2.3/32", true, ""},
      {"10.1.2.4:1", "10.1.2.3/31", false, ""},
      {"10.1.2.2:1", "10.1.2.3/31", true, ""},
      {"[2001:db8::1]:1", "0.0.0.0/0", false, ""},
      {"[::ffff:10.1.2.3]:1", "10.0.0.0/8", true, ""},
      // IPv4 addresses in IPv6 form count as IPv4, in ranges too.
      {"10.1.2.3:1", "::ffff:10.0.0.0/104", true, ""},
      {"11.1.2.3:1", "::ffff:10.0.0.0/104", false, ""},
      {"10.1.2.3:1", "::ffff:10.1.2.3", true, ""},
      {"10.1.2.3:1", "::ffff:0:0/96", true, ""},
      {"10.1.2.3:1", "::/0", false, ""},
      {"[::ffff:10.1.2.3]:1", "::/0", false, ""},
      {"[2001:db8::1]:1", "::/0", true, ""},
      {"[::a01:203]:1", "10.1.2.3", false, ""},
      // A remote address that is no IP.
      {"localhost:80", "127.0.0.1", false,
       "invalid IP address found in remote address 'localhost:80'"},
      {"", "127.0.0.1", false, "invalid IP address found in remote address ''"},
      {"::1", "::1", false, "invalid IP address found in remote address '::1'"},
      {"1.2.3.4.5:1", "0.0.0.0/0", false,
       "invalid IP address found in remote address '1.2.3.4.5:1'"},
      // The remote address is checked before the list.
      {"nope:1", "", false, "invalid IP address found in remote address 'nope:1'"},
      // Without a port the address is read whole; spaces and brackets
      // around it go.
      {"10.1.2.3", "10.0.0.0/8", true, ""},
      {" [10.1.2.3]:80 ", "10.0.0.0/8", true, ""},
      // The zone of a link-local peer is not part of the comparison.
      {"[fe80::1%eth0]:80", "fe80::/10", true, ""},
      {"[fe80::1%2]:80", "fe80::1", true, ""},
      {"[fe80::1%eth0]:80", "fe80::2", false, ""},
  };
  for (const auto& c : cases) {
    auto [holds, err] = CheckIPWhitelist(c.remote, c.range);
    EXPECT_EQ(holds, c.want) << c.remote << " in " << c.range;
    EXPECT_EQ(err.message(), c.want_error) << c.remote << " in " << c.range;
    if (!err.ok()) {
      EXPECT_FALSE(base::IsSignatureError(err));
      EXPECT_FALSE(base::IsParameterNodeError(err));
    }
  }
}

TEST(ParseCIDRTest, MasksHostBitsAndNormalisesIPv4InIPv6) {
  struct {
    std::string text;
    std::string same_as;  // a range with the same members
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"::ffff:10.1.2.3/104", "10.0.0.0/8"},
      {"::ffff:10.1.2.3/128", "10.1.2.3/32"},
      {"2001:db8:ffff::1/33", "2001:db8:8000::/33"},
  };
  for (const auto& c : cases) {
    auto got = ParseCIDR(c.text);
    auto want = ParseCIDR(c.same_as);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    ASSERT_TRUE(want.ok()) << c.same_as;
    EXPECT_EQ(got->base.v4, want->base.v4) << c.text;
    EXPECT_EQ(got->base.bytes, want->base.bytes) << c.text;
    EXPECT_EQ(got->prefix, want->prefix) << c.text;
  }
  // Shorter than the IPv4-form marker, the range is an IPv6 range that no
  // IPv4 address lies in.
  auto wide = ParseCIDR("::ffff:10.0.0.0/80");
  ASSERT_TRUE(wide.ok());
  EXPECT_FALSE(wide->base.v4);
  auto v4 = ParseIPAddress("10.1.2.3");
  ASSERT_TRUE(v4.ok());
  EXPECT_FALSE(wide->Contains(*v4));
}

}  // namespace
}  // namespace kestrum::hook
