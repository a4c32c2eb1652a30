// The hook handler's method check and configured status codes.
#include "server/hook_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/response.h"

namespace kestrum::server {
namespace {

TEST(HookHandlerTest, MethodAllowed) {
  struct Case {
    std::vector<std::string> hook_methods;
    std::string server_methods;
    std::string method;
    bool want;
  } cases[] = {
      {{}, "", "PATCH", true},
      {{}, "", "OPTIONS", true},
      {{" post "}, "", "POST", true},
      {{" post "}, "", "GET", false},
      {{"post"}, "", "post", false},
      {{}, "POST,GET", "GET", true},
      {{}, "POST,GET", "PUT", false},
      {{}, "POST,", "", false},
      {{"PUT"}, "POST,GET", "POST", false},
      {{"PUT"}, "POST,GET", "PUT", true},
      {{}, "\tPOST", "POST", false},
  };
  for (const Case& c : cases) {
    hook::Hook h;
    h.HTTPMethods = c.hook_methods;
    EXPECT_EQ(HookHandler::MethodAllowed(h, c.server_methods, c.method), c.want)
        << c.server_methods << " " << c.method;
  }
}

TEST(HookHandlerTest, WriteHttpResponseCode) {
  struct Case {
    int64_t code;
    int want;
  } cases[] = {{201, 201}, {299, 0}, {306, 0}, {-1, 0}, {418, 418}, {100, 100}};
  for (const Case& c : cases) {
    http::BufferedResponse r(false);
    writeHttpResponseCode(r, "id", "hook", c.code);
    EXPECT_EQ(r.status(), c.want) << c.code;
  }
}

}  // namespace
}  // namespace kestrum::server
