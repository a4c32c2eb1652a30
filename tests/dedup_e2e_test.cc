// Repeated deliveries through the real binary: a delivery ID seen again is
// answered as a duplicate without a run, and only deliveries whose rule
// held are remembered.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

constexpr char kDuplicate[] = "Duplicate delivery: already accepted.";
constexpr char kSecret[] = "delivery-secret";

class DeliveryDedupE2E : public SharedServerTest<DeliveryDedupE2E> {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new TempDir();
    // Notes each run, with the payload's n, in the journal.
    const std::string script = scratch_->Write(
        "note.sh", "#!/bin/sh\necho \"ran $1\" >> \"" + Journal() +
                       "\"\necho \"ran $1\"\n",
        0755);
    // Notes its start and holds its slot until released (or 10 s pass).
    const std::string hold = scratch_->Write(
        "hold.sh",
        "#!/bin/sh\necho \"start $1\" >> \"" + Journal() +
            "\"\ni=0\nwhile [ ! -e \"" + scratch_->path() +
            "/release-$1\" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); "
            "done\necho \"end $1\" >> \"" + Journal() + "\"\n",
        0755);
    const std::string hooks = R"(
- id: github
  execute-command: )" + script + R"(
  include-command-output-in-response: true
  pass-arguments-to-command: [{source: payload, name: label}]
  trigger-rule-mismatch-http-response-code: 403
  trigger-rule:
    match:
      type: payload-hmac-sha256
      secret: )" + kSecret + R"(
      parameter: {source: header, name: X-Hub-Signature-256}
  deduplicate: {source: header, name: X-GitHub-Delivery}
- id: one-at-a-time
  execute-command: )" + hold + R"(
  max-concurrent-runs: 1
  when-busy: reject
  pass-arguments-to-command: [{source: payload, name: label}]
  deduplicate: {source: header, name: X-GitHub-Delivery}
  deduplicate-window: 1h
)";
    Share(StartServer(hooks, {"-x-request-id"}, "hooks.yaml"));
  }
  static void TearDownTestSuite() {
    SharedServerTest::TearDownTestSuite();
    delete scratch_;
    scratch_ = nullptr;
  }

  static std::string Journal() { return scratch_->path() + "/journal"; }

  // The runs noted so far.
  static std::vector<std::string> Runs() {
    std::ifstream in(Journal());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // A push with payload label `n`, delivery `delivery` (none when empty),
  // signed with `secret`, under request ID `rid`.
  static HttpResponse Deliver(const std::string& n, const std::string& delivery,
                              const std::string& rid,
                              const std::string& secret = kSecret,
                              const std::string& hook = "github") {
    const std::string body = R"({"label":")" + n + R"("})";
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"},
        {"X-Request-Id", rid},
        {"X-Hub-Signature-256", "sha256=" + HmacHex(EVP_sha256(), secret, body)},
    };
    if (!delivery.empty()) headers.push_back({"X-GitHub-Delivery", delivery});
    return Request(port(), "POST", "/hooks/" + hook, headers, body);
  }

  // Waits until the journal holds `line`; false after ten seconds.
  static bool WaitForRun(const std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::vector<std::string> runs = Runs();
      if (std::find(runs.begin(), runs.end(), line) != runs.end()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static inline TempDir* scratch_ = nullptr;
};

TEST_F(DeliveryDedupE2E, RepeatedDeliveryRunsOnce) {
  HttpResponse first = Deliver("1", "d-repeat", "rid-first");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "ran 1\n");
  // The sender's retry of the same delivery, even with another body.
  for (const char* rid : {"rid-again", "rid-third"}) {
    HttpResponse again = Deliver("2", "d-repeat", rid);
    EXPECT_EQ(again.status, 200) << rid;
    EXPECT_EQ(again.body, kDuplicate) << rid;
    EXPECT_TRUE(server_->process->WaitForOutput(
        std::string("[") + rid +
        "] github got matched, but delivery \"d-repeat\" was already "
        "accepted: answered as a duplicate\n"))
        << server_->process->Stderr();
  }
  std::vector<std::string> runs = Runs();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "ran 1"), 1);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "ran 2"), 0);
  // Another delivery of the same hook still runs.
  EXPECT_EQ(Deliver("3", "d-other", "rid-other").body, "ran 3\n");
}

TEST_F(DeliveryDedupE2E, ForgedDeliveryDoesNotBlockTheGenuineOne) {
  HttpResponse forged = Deliver("forged", "d-target", "rid-forged", "guess");
  // A signature that does not match fails the rule's evaluation.
  EXPECT_EQ(forged.status, 500);
  EXPECT_EQ(forged.body, "Error occurred while evaluating hook rules.");
  HttpResponse genuine = Deliver("genuine", "d-target", "rid-genuine");
  EXPECT_EQ(genuine.status, 200);
  EXPECT_EQ(genuine.body, "ran genuine\n");
  // Once accepted, a forged copy is refused by the rule, not answered as a
  // duplicate: only a delivery whose rule holds learns it was seen.
  EXPECT_EQ(Deliver("forged", "d-target", "rid-forged-2", "guess").status, 500);
  EXPECT_EQ(Deliver("genuine", "d-target", "rid-genuine-2").body, kDuplicate);
  std::vector<std::string> runs = Runs();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "ran genuine"), 1);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "ran forged"), 0);
}

TEST_F(DeliveryDedupE2E, LongIDsStayApart) {
  // Kept as digests: IDs that differ only at their end stay two deliveries.
  const std::string id_a = std::string(8000, 'a') + "1";
  const std::string id_b = std::string(8000, 'a') + "2";
  EXPECT_EQ(Deliver("long-a", id_a, "rid-long-a").body, "ran long-a\n");
  EXPECT_EQ(Deliver("long-b", id_b, "rid-long-b").body, "ran long-b\n");
  EXPECT_EQ(Deliver("long-a", id_a, "rid-long-a2").body, kDuplicate);
  // The log line shows the ID's head only.
  EXPECT_TRUE(server_->process->WaitForOutput(
      "[rid-long-a2] github got matched, but delivery \"" +
      std::string(64, 'a') + "...\" was already accepted"))
      << server_->process->Stderr().substr(0, 4000);
}

TEST_F(DeliveryDedupE2E, DeliveryWithoutIDRunsEachTime) {
  EXPECT_EQ(Deliver("no-id", "", "rid-no-id-1").body, "ran no-id\n");
  EXPECT_EQ(Deliver("no-id", "", "rid-no-id-2").body, "ran no-id\n");
  std::vector<std::string> runs = Runs();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "ran no-id"), 2);
}

TEST_F(DeliveryDedupE2E, RefusedDeliveryRunsWhenSentAgain) {
  auto deliver = [](const std::string& n, const std::string& delivery) {
    return Deliver(n, delivery, "rid-" + n, kSecret, "one-at-a-time");
  };
  // The holder takes the hook's one slot; the delivery after it is refused.
  ASSERT_EQ(deliver("holder", "d-holder").status, 200);
  ASSERT_TRUE(WaitForRun("start holder"));
  scratch_->Write("release-busy", "");
  HttpResponse refused = deliver("busy", "d-busy");
  EXPECT_EQ(refused.status, 503);
  scratch_->Write("release-holder", "");
  ASSERT_TRUE(WaitForRun("end holder"));
  // The sender's retry runs once the slot is free (the holder's run may
  // take a moment to let it go after its last line).
  HttpResponse retried;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    retried = deliver("busy", "d-busy");
  } while (retried.status == 503 &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(retried.status, 200);
  EXPECT_NE(retried.body, kDuplicate);
  EXPECT_TRUE(WaitForRun("end busy"));
  EXPECT_EQ(deliver("busy", "d-busy").body, kDuplicate);
  std::vector<std::string> runs = Runs();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "start busy"), 1);
}

}  // namespace
}  // namespace kestrum::e2e
