// What a hook command inherits from the real binary: standard input, output
// and error only, never a client's connection, so that a command outliving
// the server cannot keep a connection open.
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

std::string Fixture(const std::string& name) {
  return std::string(KESTRUM_SOURCE_DIR) + "/tests/fixtures/" + name;
}

TEST(CommandDescriptorsE2E, CommandSeesOnlyStandardDescriptors) {
  auto server = StartServer(R"([{"id": "fds", "execute-command": ")" +
                            Fixture("list_fds.sh") + R"(",
      "include-command-output-in-response": true}])");
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();

  // Idle keep-alive connections, each answered once so that the server has
  // surely accepted it.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>(server->port));
    ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::optional<HttpResponse> r = idle.back()->Read();
    ASSERT_TRUE(r && r->status == 200);
  }
  // One connection in the middle of its second request's header block.
  Client partial(server->port);
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(partial.Read());
  ASSERT_TRUE(partial.Send("POST /hooks/fds HTTP/1.1\r\nHost: x\r\n"));

  // Twice: on a fresh connection and on one of the idle ones.
  HttpResponse fresh = Request(server->port, "GET", "/hooks/fds");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, "0\n1\n2\n");
  ASSERT_TRUE(idle[0]->Send("GET /hooks/fds HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<HttpResponse> reused = idle[0]->Read();
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->body, "0\n1\n2\n");
}

TEST(CommandDescriptorsE2E, TermClosesTheConnectionOfARunningCommand) {
  TempDir markers;
  StrayCommand sleeper(markers.path() + "/pid");
  auto server = StartServer(R"([{"id": "sleep", "execute-command": ")" +
                            Fixture("sleep_pid.sh") + R"(",
      "include-command-output-in-response": true,
      "pass-arguments-to-command": [
        {"source": "string", "name": ")" + markers.path() + R"(/pid"},
        {"source": "string", "name": "30"}]}])");
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();

  // The client waits for the command's answer, which never comes: the
  // server ends first, and with it the connection, though the command
  // sleeps on.
  RawExchange exchange;
  std::thread client([&] {
    exchange = ExchangeRaw(server->port,
                           "GET /hooks/sleep HTTP/1.1\r\nHost: x\r\n\r\n",
                           false, std::chrono::seconds(10));
  });
  bool started = sleeper.WaitStarted();
  server->process->Signal(SIGTERM);
  int status = server->process->Wait();
  client.join();
  ASSERT_TRUE(started) << server->process->Stderr();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(sleeper.Running());
  EXPECT_TRUE(exchange.connected);
  EXPECT_TRUE(exchange.ended) << "the connection stayed open";
  EXPECT_EQ(exchange.received, "");
}

}  // namespace
}  // namespace kestrum::e2e
