// The response writer and its wire form.
#include "http/response.h"

#include <gtest/gtest.h>

namespace kestrum::http {
namespace {

// Serializes without keep_alive10 and with the Date line removed, so the expected strings can be
// fixed text.
std::string Wire(const BufferedResponse& r, bool http10 = false,
                 bool close = false) {
  std::string out;
  r.Serialize(out, http10, close, false);
  // Drop the Date line, which changes every second.
  size_t date = out.find("Date: ");
  // The erased span runs from "Date: " through its CRLF, so the lines on either side join up
  // cleanly.
  if (date != std::string::npos) out.erase(date, out.find("\r\n", date) + 2 - date);
  return out;
}

TEST(ResponseTest, WireForm) {
  BufferedResponse plain(false);
  // With no Content-Type set, "OK" is sniffed as text/plain.
  plain.Write("OK");
  EXPECT_EQ(Wire(plain),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 2\r\n\r\nOK");

  BufferedResponse created(false);
  // The name given in lower case comes out on the wire as "X-Test".
  created.SetHeader("x-test", "a");
  created.WriteHeader(201);
  created.SetHeader("X-Late", "ignored");  // after the status: no effect
  created.WriteHeader(500);                // a second status: ignored
  created.Write("<html>");
  EXPECT_EQ(Wire(created, false, true),
            "HTTP/1.1 201 Created\r\nX-Test: a\r\n"
            "Content-Type: text/html; charset=utf-8\r\nContent-Length: 6\r\n"
            "Connection: close\r\n\r\n<html>");

  BufferedResponse none(false);
  none.WriteHeader(204);
  EXPECT_EQ(none.Write("dropped"), 0u);
  // A 204 in HTTP/1.0 gets neither Content-Length nor Content-Type, and no Connection header
  // because close is false.
  EXPECT_EQ(Wire(none, true), "HTTP/1.0 204 No Content\r\n\r\n");

  BufferedResponse empty(false);
  // An empty body still gets Content-Length: 0 but no sniffed Content-Type.
  EXPECT_EQ(Wire(empty), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

TEST(ResponseTest, ServerOwnsFraming) {
  BufferedResponse r(false);
  r.SetHeader("Content-Length", "1");
  r.SetHeader("Transfer-Encoding", "chunked");
  r.SetHeader("X-Split", "a\r\nInjected: yes");
  r.Write("hello");
  std::string wire = Wire(r);
  // The handler's framing headers are dropped and the server's own Content-Length 5 is used. The
  // CRLF inside X-Split is turned into spaces.
  EXPECT_EQ(wire,
            "HTTP/1.1 200 OK\r\nX-Split: a  Injected: yes\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"
            "\r\nhello");
}

TEST(ResponseTest, HeadCountsButSendsNoBody) {
  BufferedResponse r(true);
  EXPECT_EQ(r.Write("hello"), 5u);
  // No Content-Type appears because a HEAD response stores no bytes to sniff.
  EXPECT_EQ(Wire(r), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
}

// A body handed over whole is taken as it is; what follows is appended, and
// the limits of HEAD and of statuses without a body hold as for Write.
TEST(ResponseTest, OwnedBodies) {
  BufferedResponse taken(false);
  EXPECT_EQ(taken.WriteOwned(std::string(20000, 'a')), 20000u);
  EXPECT_EQ(taken.Write("b"), 1u);
  EXPECT_EQ(taken.WriteOwned("c"), 1u);
  EXPECT_EQ(taken.body(), std::string(20000, 'a') + "bc");
  std::string head;
  std::string_view body = taken.SerializeHead(head, false, false, false);
  // 20000 taken bytes, plus "b" and "c", make 20002.
  EXPECT_TRUE(head.ends_with("Content-Length: 20002\r\n\r\n")) << head;
  EXPECT_EQ(body, taken.body());
  std::string whole;
  taken.Serialize(whole, false, false, false);
  // Serialize must equal the head followed by the returned body view.
  EXPECT_EQ(whole, head + taken.body());

  BufferedResponse appended(false);
  appended.Write("x");
  appended.WriteOwned("yz");
  EXPECT_EQ(appended.body(), "xyz");

  BufferedResponse head_only(true);
  EXPECT_EQ(head_only.WriteOwned("hello"), 5u);
  EXPECT_EQ(Wire(head_only), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  std::string out;
  // HEAD returns an empty body view even though a length was counted.
  EXPECT_EQ(head_only.SerializeHead(out, false, false, false), "");

  BufferedResponse none(false);
  none.WriteHeader(304);
  EXPECT_EQ(none.WriteOwned("dropped"), 0u);
  EXPECT_EQ(none.body(), "");
}

}  // namespace
}  // namespace kestrum::http
