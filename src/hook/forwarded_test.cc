// Tests of the trusted-proxy list and the forwarding-header walk.
#include "hook/forwarded.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hook/rules.h"

namespace kestrum::hook {
namespace {

// Builds a list that the walk cases share. A bad entry is recorded as a non-fatal failure naming
// the list and the error, and the object is still returned so later cases keep running; Set leaves
// it unchanged on error.
TrustedProxies Trusted(std::string_view list) {
  TrustedProxies t;
  base::Error err = t.Set(list);
  EXPECT_TRUE(err.ok()) << list << ": " << err.message();
  return t;
}

// The walk's answer as text: the client address, or "peer" when the
// client is the connection's peer itself.
std::string Client(const TrustedProxies& trusted, std::string_view peer,
                   const http::HeaderMap& headers) {
  // ForwardedClient gives nothing when the client is the peer itself. Mapping that to "peer" and
  // the address to FormatIPAddress text lets every case compare one string. That is why the cases
  // expect canonical forms such as "2001:db8::7" for "2001:DB8::7".
  std::optional<IPAddress> client = ForwardedClient(trusted, peer, headers);
  return client ? FormatIPAddress(*client) : "peer";
}

TEST(ForwardedClientTest, Walk) {
  // Loopback and 10.0.0.0/8 forward; everything else is a client.
  const TrustedProxies trusted = Trusted("127.0.0.0/8, 10.0.0.0/8,::1");
  std::string many;  // 2000 entries, all of them trusted
  for (int i = 0; i < 2000; ++i) {
    many += "10.0.0." + std::to_string(i % 250) + ", ";
  }
  // The trailing ", " from the loop joins this last entry, so it is the right-most one the walk
  // looks at first.
  many += "10.9.9.9";
  // want is the formatted client address, or "peer" when the walk leaves the connection's peer as
  // the client.
  struct {
    const char* name;
    std::string peer;
    http::HeaderMap headers;
    std::string want;
  } cases[] = {
      // X-Forwarded-For: the right-most untrusted entry.
      {"xff single", "127.0.0.1:5000",
       {{"X-Forwarded-For", {"203.0.113.7"}}}, "203.0.113.7"},
      {"xff skips trusted hops", "127.0.0.1:5000",
       {{"X-Forwarded-For", {"198.51.100.1, 203.0.113.7, 10.1.1.1,10.2.2.2"}}},
       "203.0.113.7"},
      {"xff lines are one list", "127.0.0.1:5000",
       {{"X-Forwarded-For", {"198.51.100.1, 203.0.113.7", "10.1.1.1"}}},
       "203.0.113.7"},
      {"xff last line decides", "127.0.0.1:5000",
       {{"X-Forwarded-For", {"10.1.1.1", "198.51.100.1"}}}, "198.51.100.1"},
      {"xff all trusted: left-most", "127.0.0.1:5000",
       {{"X-Forwarded-For", {"10.3.3.3, 10.2.2.2", "127.0.0.5"}}}, "10.3.3.3"},
      {"xff with ports", "127.0.0.1:5000",
       {{"X-Forwarded-For", {"203.0.113.7:4711, 10.1.1.1:80"}}},
       "203.0.113.7"},
      {"xff bare ipv6", "127.0.0.1:5000",
       {{"X-Forwarded-For", {"2001:DB8::7, ::1"}}}, "2001:db8::7"},
      {"xff bracketed ipv6 with port", "127.0.0.1:5000",
       {{"X-Forwarded-For", {"[2001:db8::7]:443"}}}, "2001:db8::7"},
      {"xff ipv4 in ipv6 form", "127.0.0.1:5000",
       {{"X-Forwarded-For", {"::ffff:203.0.113.7"}}}, "203.0.113.7"},
      {"xff empty elements skipped", "127.0.0.1:5000",
       {{"X-Forwarded-For", {" , 203.0.113.7,, ", ""}}}, "203.0.113.7"},
      {"xff empty header", "127.0.0.1:5000", {{"X-Forwarded-For", {""}}},
       "peer"},
      // A bad entry ends the walk; what right of it was vouched for stands.
      {"xff unknown right-most", "127.0.0.1:5000",
       {{"X-Forwarded-For", {"203.0.113.7, unknown"}}}, "peer"},
      {"xff malformed behind trusted", "127.0.0.1:5000",
       {{"X-Forwarded-For", {"203.0.113.7, 999.1.1.1, 10.1.1.1"}}},
       "10.1.1.1"},
      {"xff hostname", "127.0.0.1:5000",
       {{"X-Forwarded-For", {"203.0.113.7, proxy.example"}}}, "peer"},
      {"xff zone refused", "127.0.0.1:5000",
       {{"X-Forwarded-For", {"fe80::1%eth0"}}}, "peer"},
      {"xff port out of range", "127.0.0.1:5000",
       {{"X-Forwarded-For", {"203.0.113.7:65536"}}}, "peer"},
      {"xff ipv4 in brackets", "127.0.0.1:5000",
       {{"X-Forwarded-For", {"[203.0.113.7]"}}}, "peer"},
      // Forwarded: the "for" parameter of each element.
      {"forwarded single", "127.0.0.1:5000",
       {{"Forwarded", {"for=203.0.113.7;proto=https;by=10.0.0.1"}}},
       "203.0.113.7"},
      {"forwarded name case, spaces", "127.0.0.1:5000",
       {{"Forwarded", {"proto=http; For=203.0.113.7 , for=10.1.1.1"}}},
       "203.0.113.7"},
      {"forwarded quoted ipv6 with port", "127.0.0.1:5000",
       {{"Forwarded", {"for=\"[2001:db8:cafe::17]:4711\""}}},
       "2001:db8:cafe::17"},
      {"forwarded quoted ipv4 with port", "127.0.0.1:5000",
       {{"Forwarded", {"for=\"203.0.113.7:80\", for=10.1.1.1"}}},
       "203.0.113.7"},
      {"forwarded escapes in quotes", "127.0.0.1:5000",
       {{"Forwarded", {"for=\"203.0.113.\\7\""}}}, "203.0.113.7"},
      {"forwarded quoted comma does not split", "127.0.0.1:5000",
       {{"Forwarded", {"for=203.0.113.7;ext=\"a,for=10.1.1.1\""}}},
       "203.0.113.7"},
      {"forwarded several lines", "127.0.0.1:5000",
       {{"Forwarded", {"for=198.51.100.1", "for=203.0.113.7, for=10.1.1.1"}}},
       "203.0.113.7"},
      {"forwarded all trusted: left-most", "127.0.0.1:5000",
       {{"Forwarded", {"for=10.3.3.3, for=\"[::1]\""}}}, "10.3.3.3"},
      {"forwarded unknown", "127.0.0.1:5000",
       {{"Forwarded", {"for=203.0.113.7, for=unknown"}}}, "peer"},
      {"forwarded obfuscated", "127.0.0.1:5000",
       {{"Forwarded", {"for=203.0.113.7, for=_hidden, for=10.1.1.1"}}},
       "10.1.1.1"},
      {"forwarded obfuscated port", "127.0.0.1:5000",
       {{"Forwarded", {"for=\"203.0.113.7:_p1\""}}}, "203.0.113.7"},
      {"forwarded element without for", "127.0.0.1:5000",
       {{"Forwarded", {"for=203.0.113.7, proto=https"}}}, "peer"},
      {"forwarded for twice", "127.0.0.1:5000",
       {{"Forwarded", {"for=203.0.113.7;for=198.51.100.1"}}}, "peer"},
      {"forwarded pair without =", "127.0.0.1:5000",
       {{"Forwarded", {"for=203.0.113.7;secure"}}}, "peer"},
      {"forwarded open quote", "127.0.0.1:5000",
       {{"Forwarded", {"for=198.51.100.1, for=\"203.0.113.7"}}}, "peer"},
      {"forwarded ipv6 without brackets", "127.0.0.1:5000",
       {{"Forwarded", {"for=\"2001:db8::7\""}}}, "peer"},
      {"forwarded stray bracket", "127.0.0.1:5000",
       {{"Forwarded", {"for=\"[2001:db8::7]x\""}}}, "peer"},
      // Forwarded is read when present; X-Forwarded-For is then ignored.
      {"forwarded wins", "127.0.0.1:5000",
       {{"Forwarded", {"for=203.0.113.7"}},
        {"X-Forwarded-For", {"198.51.100.1"}}},
       "203.0.113.7"},
      {"forwarded wins even when it names nobody", "127.0.0.1:5000",
       {{"Forwarded", {"for=unknown"}}, {"X-Forwarded-For", {"198.51.100.1"}}},
       "peer"},
      // Only a trusted peer is believed.
      {"untrusted peer", "192.0.2.1:5000",
       {{"X-Forwarded-For", {"203.0.113.7"}},
        {"Forwarded", {"for=203.0.113.7"}}},
       "peer"},
      {"trusted ipv6 peer", "[::1]:5000",
       {{"X-Forwarded-For", {"203.0.113.7"}}}, "203.0.113.7"},
      {"untrusted ipv6 peer", "[::2]:5000",
       {{"X-Forwarded-For", {"203.0.113.7"}}}, "peer"},
      {"no headers", "127.0.0.1:5000", {}, "peer"},
      // The walk is bounded: past its limit the last address seen stands.
      {"thousands of trusted entries", "127.0.0.1:5000",
       {{"X-Forwarded-For", {"203.0.113.7, " + many}}}, "10.0.0.235"},
      {"client within the limit", "127.0.0.1:5000",
       {{"X-Forwarded-For", {many, "203.0.113.7, 10.1.1.1"}}}, "203.0.113.7"},
  };
  // The case name is attached to each failure, because one table holds both the X-Forwarded-For
  // and the Forwarded cases.
  for (const auto& c : cases) {
    EXPECT_EQ(Client(trusted, c.peer, c.headers), c.want) << c.name;
  }
  // Without a list nothing is believed.
  EXPECT_EQ(Client(TrustedProxies(), "127.0.0.1:5000",
                   {{"X-Forwarded-For", {"203.0.113.7"}}}),
            "peer");
}

// Each case sets one list on a fresh object and checks the addresses it must contain and must not.
// Wrong entries must yield exactly the expected message. Set splits on "," and then on white
// space, so "a;b" stays one entry and fails as a whole.
TEST(TrustedProxiesTest, Set) {
  struct {
    std::string list;
    std::vector<std::string> in, out;
    // An empty want_error means Set must succeed.
    std::string want_error;  // empty: none
  } cases[] = {
      {"10.0.0.0/8", {"10.255.0.1"}, {"11.0.0.1", "::ffff:b00:1"}, ""},
      {" 192.168.1.1 ,,::1 2001:db8::/32,",
       {"192.168.1.1", "::1", "2001:db8::9"},
       {"192.168.1.2", "::2"},
       ""},
      {"::ffff:10.0.0.0/104", {"10.1.2.3", "::ffff:10.1.2.3"}, {"11.1.2.3"},
       ""},
      {"", {}, {"127.0.0.1"}, ""},
      {"10.0.0.0/8,10.0.0.0/33", {}, {"10.0.0.1"},
       "invalid CIDR address: 10.0.0.0/33"},
      {"10.0.0.0/8;192.168.0.0/16", {}, {"10.0.0.1"},
       "invalid CIDR address: 10.0.0.0/8;192.168.0.0/16"},
      {"proxy.example", {}, {}, "invalid CIDR address: proxy.example"},
  };
  for (const auto& c : cases) {
    TrustedProxies t;
    base::Error err = t.Set(c.list);
    // err.message() is compared only on failure; success maps to "" to match the table.
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want_error) << c.list;
    // A list with a bad entry adds none of its entries.
    EXPECT_EQ(t.empty(), c.in.empty()) << c.list;
    for (const std::string& addr : c.in) {
      // The dereference assumes each table address parses; the "in" and "out" strings are all
      // literal valid addresses.
      EXPECT_TRUE(t.Contains(*ParseIPAddress(addr))) << c.list << " " << addr;
    }
    for (const std::string& addr : c.out) {
      EXPECT_FALSE(t.Contains(*ParseIPAddress(addr))) << c.list << " " << addr;
    }
  }
  // Repeats add up.
  TrustedProxies t = Trusted("10.0.0.0/8");
  ASSERT_TRUE(t.Set("::1").ok());
  EXPECT_TRUE(t.Contains(*ParseIPAddress("10.0.0.1")));
  EXPECT_TRUE(t.Contains(*ParseIPAddress("::1")));
}

// The rule sees the forwarded client when there is one, the peer otherwise,
// and never mistakes the forwarded form for "ip:port".
TEST(ForwardedClientTest, IPWhitelistRuleChecksTheClient) {
  // peer is the raw connection address and forwarded_for the client text beside it, empty when
  // there is none. range is the rule's list, whose entries may be separated by spaces.
  struct {
    std::string peer, forwarded_for, range;
    bool want;
  } cases[] = {
      {"127.0.0.1:5000", "", "127.0.0.1", true},
      {"127.0.0.1:5000", "203.0.113.7", "127.0.0.1", false},
      {"127.0.0.1:5000", "203.0.113.7", "203.0.113.0/24", true},
      {"127.0.0.1:5000", "2001:db8::7", "2001:db8::/32", true},
      {"127.0.0.1:5000", "2001:db8::7", "2001:db8::7", true},
      {"[::1]:5000", "2001:db8::8", "2001:db8::7 ::1", false},
  };
  for (const auto& c : cases) {
    // Builds the minimal request the rule reads: a method, the peer and the forwarded client,
    // passed positionally into RawRequestData.
    request::Request r;
    r.RawRequest = std::make_shared<const request::RawRequestData>(
        request::RawRequestData{"POST", c.peer, c.forwarded_for});
    MatchRule m;
    m.Type = "ip-whitelist";
    m.IPRange = c.range;
    // Evaluate yields whether the rule holds plus an error; every case here must evaluate without
    // error.
    auto [holds, err] = Evaluate(m, r);
    // The last case shows the rule judging the forwarded client, not the peer. ::1 is in the
    // range, but 2001:db8::8 is not, so the rule fails.
    EXPECT_EQ(holds, c.want) << c.forwarded_for << " in " << c.range;
    EXPECT_TRUE(err.ok()) << err.message();
  }
  auto [holds, err] = CheckClientIPWhitelist("203.0.113.7:80", "0.0.0.0/0");
  EXPECT_FALSE(holds);
  EXPECT_EQ(err.message(),
            "invalid IP address found in client address '203.0.113.7:80'");
}

}  // namespace
}  // namespace kestrum::hook
