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

class PIDFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() /
                         "kestrum-pidfile-XXXXXX")
                            .string();
    dir_ = mkdtemp(templ.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

TEST_F(PIDFileTest, CreatesFileWithPID) {
  std::string path = dir_ + "/a/b/kestrum.pid";
  base::Result<PIDFile> f = New(path);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(Read(path), std::to_string(getpid()));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask);
  ASSERT_EQ(stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  EXPECT_TRUE(f->Remove().ok());
  base::Error again = f->Remove();
  EXPECT_FALSE(again.ok());
  EXPECT_NE(again.message().find(path), std::string::npos);
}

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

TEST_F(PIDFileTest, ParentIsAFile) {
  std::string file = Write("file", "x");
  base::Result<PIDFile> f = New(file + "/x.pid");
  EXPECT_FALSE(f.ok());
  EXPECT_FALSE(MkdirAll(file + "/sub", 0755).ok());
  EXPECT_TRUE(MkdirAll(dir_ + "/new/deeper/", 0755).ok());
  EXPECT_TRUE(MkdirAll(dir_, 0755).ok());
}

TEST(ProcessExistsTest, Proc) {
  EXPECT_TRUE(processExists(getpid()));
  EXPECT_TRUE(processExists(1));
  EXPECT_FALSE(processExists(-1));
  EXPECT_FALSE(processExists(0x7fffffff));
}

}  // namespace
}  // namespace kestrum::pidfile
