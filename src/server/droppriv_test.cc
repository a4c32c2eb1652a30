// The user and group names that -setuid and -setgid accept.
#include "server/droppriv.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <string>

namespace kestrum::server {
namespace {

// A name that no system defines by accident.
constexpr const char* kNoSuchName = "kestrum-no-such-account-7f3a";

TEST(AccountLookupTest, NamesAndNumbers) {
  struct {
    AccountID account;
    bool user;           // -setuid (true) or -setgid (false)
    int64_t want;        // when `error` is empty
    std::string error;   // the whole message, when the lookup must fail
  } cases[] = {
      // root is 0 in both databases on every Linux system.
      {{.id = 0, .name = "root"}, true, 0, ""},
      {{.id = 0, .name = "root"}, false, 0, ""},
      // A number is used as given, with no lookup: it need not exist.
      {{.id = 4000000, .name = ""}, true, 4000000, ""},
      {{.id = 4000001, .name = ""}, false, 4000001, ""},
      {{.id = 0, .name = kNoSuchName},
       true,
       0,
       std::string("-setuid: unknown user \"") + kNoSuchName + "\""},
      {{.id = 0, .name = kNoSuchName},
       false,
       0,
       std::string("-setgid: unknown group \"") + kNoSuchName + "\""},
      // A name is looked up as a whole: no prefix or case folding.
      {{.id = 0, .name = "ROOT"}, true, 0, "-setuid: unknown user \"ROOT\""},
      {{.id = 0, .name = "roo"}, false, 0, "-setgid: unknown group \"roo\""},
  };
  for (const auto& c : cases) {
    base::Result<int64_t> got = c.user ? ResolveUserID(c.account)
                                       : ResolveGroupID(c.account);
    const std::string label =
        std::string(c.user ? "user " : "group ") + c.account.name + "/" +
        std::to_string(c.account.id);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << label;
    } else {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error().message(), c.error) << label;
    }
  }
}

// The lookups agree with the databases for an ordinary account, not only
// for root: the ID comes from the entry found, not a default.
TEST(AccountLookupTest, ReadsTheEntryFound) {
  const passwd* user = getpwnam("nobody");
  const group* grp = getgrnam("nogroup");
  if (user == nullptr || grp == nullptr) GTEST_SKIP() << "no nobody/nogroup";
  const int64_t want_uid = user->pw_uid;
  const int64_t want_gid = grp->gr_gid;
  ASSERT_NE(want_uid, 0);
  base::Result<int64_t> uid = LookupUserID("nobody");
  base::Result<int64_t> gid = LookupGroupID("nogroup");
  ASSERT_TRUE(uid.ok()) << uid.error().message();
  ASSERT_TRUE(gid.ok()) << gid.error().message();
  EXPECT_EQ(*uid, want_uid);
  EXPECT_EQ(*gid, want_gid);
}

}  // namespace
}  // namespace kestrum::server
