// The sender recipes under examples/recipes/: each file, served as it is,
// runs its command for the signed delivery its own shell lines send, and
// answers 403 without running anything once the delivery is tampered with.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

struct Recipe {
  const char* file;
  // What the good delivery's answer holds (status line and body).
  const char* answer;
  // The command's output, as the log shows it.
  const char* ran;
  // Text of the shell lines changed to forge the delivery.
  const char* from;
  const char* to;
};

const Recipe kRecipes[] = {
    {"github-deploy", "HTTP/1.1 202 Accepted\r\n", "deploying 5d1c3e0a9b7f",
     "-d \"$BODY\"", "-d \"$BODY \""},
    {"github-form", "github-form push of a1b2c3d4\n",
     "github-form push of a1b2c3d4", "-d \"$BODY\"", "-d \"$BODY&x=1\""},
    {"gitlab", "gitlab push of 9f8e7d6c5b4a\n", "gitlab push of 9f8e7d6c5b4a",
     "X-Gitlab-Token: change-me-gitlab", "X-Gitlab-Token: change-me-gitlab2"},
    {"gitea", "gitea push of 77aa88bb99cc\n", "gitea push of 77aa88bb99cc",
     "-d \"$BODY\"", "-d \"$BODY \""},
    {"bitbucket", "bitbucket push of c0ffee123456\n",
     "bitbucket push of c0ffee123456", "-d \"$BODY\"", "-d \"$BODY \""},
};

// The curl lines of a recipe, aimed at `port`.
std::string Script(const std::string& text, int port) {
  std::string script;
  size_t at = 0;
  while ((at = text.find("\n#   ", at)) != std::string::npos) {
    const size_t end = text.find('\n', at + 1);
    script += text.substr(at + 5, end - at - 5) + "\n";
    at = end;
  }
  const std::string here = "127.0.0.1:" + std::to_string(port);
  for (size_t i = script.find("localhost:9000"); i != std::string::npos;
       i = script.find("localhost:9000", i)) {
    script.replace(i, 14, here);
  }
  return script;
}

TEST(RecipesE2E, SignedDeliveryRunsForgedOneGets403) {
  for (const Recipe& recipe : kRecipes) {
    SCOPED_TRACE(recipe.file);
    const std::string text = ReadText(std::string(KESTRUM_SOURCE_DIR) +
                                      "/examples/recipes/" + recipe.file +
                                      ".yaml");
    ASSERT_FALSE(text.empty());
    auto server = StartServer(text, {}, "hooks.yaml");
    ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
    const std::string script = Script(text, server->port);
    ASSERT_NE(script.find("curl"), std::string::npos);

    // The forged delivery first: nothing may have run before the good one.
    std::string forged = script;
    const size_t at = forged.find(recipe.from, forged.find("curl"));
    ASSERT_NE(at, std::string::npos);
    forged.replace(at, std::string(recipe.from).size(), recipe.to);
    const std::string refused = RunShell(forged);
    EXPECT_EQ(refused.rfind("HTTP/1.1 403 ", 0), 0u) << refused;
    EXPECT_EQ(server->process->Stderr().find("command output"),
              std::string::npos)
        << server->process->Stderr();

    const std::string out = RunShell(script);
    EXPECT_NE(out.find(recipe.answer), std::string::npos) << out;
    EXPECT_TRUE(server->process->WaitForOutput(recipe.ran))
        << server->process->Stderr();
  }
}

}  // namespace
}  // namespace kestrum::e2e
