// The PID file.
#include "pidfile/pidfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kestrum::pidfile {
namespace {

// Each test gets its own temporary directory, made in SetUp and removed with everything inside it
// in TearDown, so files written by one test never reach another.
class PIDFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() /
                         "kestrum-pidfile-XXXXXX")
                            .string();
    // mkdtemp fills in the trailing XXXXXX in place, which is why the template's own buffer is
    // passed rather than a copy.
    dir_ = mkdtemp(templ.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The stream truncates an existing file, so writing the same name again replaces the earlier
  // content; the full path comes back for passing to New.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  // The whole file as a string; a file that cannot be opened reads as empty.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

// Sets the file-creation mask for one scope.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor puts back. With 022 set, the 0644 and
  // 0755 that the code asks for come out unchanged (0644 & ~022 = 0644), whatever mask the test
  // runner had.
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// lstat, so a symbolic link reports its own mode and not its target's; 0 for a missing path. The
// 07777 mask drops the file-type bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Both missing parents, a and a/b, are created by New; the second Remove fails because the file is
// already gone, and its message must still name the path.
TEST_F(PIDFileTest, CreatesFileWithPID) {
  ScopedUmask mask(022);
  std::string path = dir_ + "/a/b/kestrum.pid";
  base::Result<PIDFile> f = New(path);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(Read(path), std::to_string(getpid()));
  // Readable by everyone: other users' tools look the process up.
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ModeOf(dir_ + "/a"), 0755u);
  EXPECT_EQ(ModeOf(dir_ + "/a/b"), 0755u);

  EXPECT_TRUE(f->Remove().ok());
  base::Error again = f->Remove();
  EXPECT_FALSE(again.ok());
  EXPECT_NE(again.message().find(path), std::string::npos);
}

// Each case rewrites k.pid. Refused cases must leave the content as written; accepted ones must
// find it replaced by this process's ID. For example, "-5" parses, but /proc/-5 does not exist;
// "12abc" fails the digit check; the twenty-digit value passes it but overflows int64_t in
// from_chars; all three are accepted.
TEST_F(PIDFileTest, ExistingContent) {
  struct Case {
    std::string content;
    bool refused;
  } cases[] = {
      // This process is alive, whatever wrote the file.
      {" " + std::to_string(getpid()) + " \n", true},
      {"+" + std::to_string(getpid()), true},
      {"1", true},  // init always exists
      {"0", false},
      {"-5", false},
      {"999999999", false},
      {"", false},
      {"abc", false},
      {"12abc", false},
      {"99999999999999999999", false},
  };
  for (const Case& c : cases) {
    std::string path = Write("k.pid", c.content);
    base::Result<PIDFile> f = New(path);
    if (c.refused) {
      ASSERT_FALSE(f.ok()) << c.content;
      EXPECT_EQ(f.error().message(),
                "pid file found, ensure kestrum is not running or delete " + path);
      EXPECT_EQ(Read(path), c.content) << "left untouched";
    } else {
      ASSERT_TRUE(f.ok()) << c.content << ": " << f.error().message();
      EXPECT_EQ(Read(path), std::to_string(getpid()));
    }
  }
}

// The 0644 given to open applies only to a file it creates, so an existing file must come out with
// the mode set here; 999999999 is taken as naming no running process.
TEST_F(PIDFileTest, ExistingFileKeepsItsMode) {
  ScopedUmask mask(022);
  for (mode_t mode : {0600, 0640, 0664}) {
    std::string path = Write("k.pid", "999999999\n");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    base::Result<PIDFile> f = New(path);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(Read(path), std::to_string(getpid()));
    EXPECT_EQ(ModeOf(path), mode) << std::oct << mode;
  }
}

// Every link kind must be refused with the symbolic-link message and left as a link, with targets
// unchanged. The dangling targets must not be created by the open, and the no-follow read makes
// the existence check raise no objection.
TEST_F(PIDFileTest, SymbolicLinkIsRefusedNotFollowed) {
  std::string victim = Write("victim", "precious");
  // The link's target names this process: read through the link, the live
  // check would refuse with its own message instead.
  std::string live = Write("live", std::to_string(getpid()));
  struct Case {
    std::string name;
    std::string target;
  } cases[] = {
      {"to a file", victim},
      {"to a live PID file", live},
      {"dangling", dir_ + "/not-there"},
      {"relative, dangling", "not-there-either"},
  };
  for (const Case& c : cases) {
    std::string path = dir_ + "/link.pid";
    // symlink fails when the path exists, so the previous case's link is removed first.
    std::filesystem::remove(path);
    ASSERT_EQ(symlink(c.target.c_str(), path.c_str()), 0) << c.name;
    base::Result<PIDFile> f = New(path);
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_EQ(f.error().message(), "open " + path + ": is a symbolic link")
        << c.name;
    EXPECT_TRUE(std::filesystem::is_symlink(path)) << c.name;
    EXPECT_TRUE(checkPIDFileAlreadyExists(path).ok()) << c.name;
  }
  EXPECT_EQ(Read(victim), "precious");
  EXPECT_EQ(Read(live), std::to_string(getpid()));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/not-there"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/not-there-either"));
}

// A regular file as the parent makes MkdirAll fail with ENOTDIR. A trailing slash is trimmed
// before the parent is looked for, and an existing directory counts as success.
TEST_F(PIDFileTest, ParentIsAFile) {
  std::string file = Write("file", "x");
  base::Result<PIDFile> f = New(file + "/x.pid");
  EXPECT_FALSE(f.ok());
  EXPECT_FALSE(MkdirAll(file + "/sub", 0755).ok());
  EXPECT_TRUE(MkdirAll(dir_ + "/new/deeper/", 0755).ok());
  EXPECT_TRUE(MkdirAll(dir_, 0755).ok());
}

// -1 yields /proc/-1, which never exists; 0x7fffffff is taken to be above any PID in use.
TEST(ProcessExistsTest, Proc) {
  EXPECT_TRUE(processExists(getpid()));
  EXPECT_TRUE(processExists(1));
  EXPECT_FALSE(processExists(-1));
  EXPECT_FALSE(processExists(0x7fffffff));
}

}  // namespace
}  // namespace kestrum::pidfile
