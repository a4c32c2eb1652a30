// Tests of the self-deleting temporary files.
#include "base/temp_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "base/scratch_dir.h"

namespace kestrum::base {
namespace {

namespace fs = std::filesystem;

// Each test gets its own ScratchDir, and files are made inside it so that no test sees another's
// leftovers.
class OwnedTempFileTest : public ::testing::Test {
 protected:
  // A test is stopped here if the scratch path is empty, before Make could build names such as
  // "/aXXXXXX" from it.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // A new file "<dir>/<name>XXXXXX", completed in place by mkostemp.
  Result<TempFile> Make(const std::string& name,
                        ErrnoForm form = ErrnoForm::kLower) {
    // The trailing six X's are the template that mkostemp overwrites in place, which is why the
    // lambda takes the path by reference. O_CLOEXEC keeps the descriptor out of child processes.
    // The "create" label is what a creation error is prefixed with.
    return TempFile::Create(
        dir_ + "/" + name + "XXXXXX",
        [](std::string& p) { return mkostemp(p.data(), O_CLOEXEC); }, "create",
        form);
  }

  ScratchDir scratch_;
  // dir_ is a reference into scratch_, so it must stay declared after scratch_. Members are built
  // in declaration order, and the other order would bind to an object not yet built.
  const std::string& dir_ = scratch_.path();
};

TEST_F(OwnedTempFileTest, RemovedWhenTheOwnerGoes) {
  std::string path;
  {
    Result<TempFile> f = Make("a");
    ASSERT_TRUE(f.ok()) << f.error().message();
    path = f->path();
    EXPECT_TRUE(path.starts_with(dir_ + "/a")) << path;
    // mkostemp has replaced the X's, so path() reports the completed name and not the template.
    EXPECT_FALSE(path.ends_with("XXXXXX")) << path;
    ASSERT_TRUE(f->Write("hello").ok());
    ASSERT_TRUE(f->Close().ok());
    // Close drops the descriptor to -1 but leaves the file on disk; only the end of the scope
    // deletes it.
    EXPECT_EQ(f->fd(), -1);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(OwnedTempFileTest, OwnershipMovesAndCanBeGivenUp) {
  Result<TempFile> a = Make("a");
  Result<TempFile> b = Make("b");
  ASSERT_TRUE(a.ok() && b.ok());
  std::string a_path = a->path();
  std::string b_path = b->path();
  {
    // Moved out: the empty source deletes nothing; the new owner does.
    TempFile moved(std::move(*a));
    { TempFile gone(std::move(*a)); }
    // The first move already emptied *a, so gone took nothing, and its destruction left a_path in
    // place.
    EXPECT_TRUE(fs::exists(a_path));
    // Assigned over: the file it held is deleted at once.
    moved = std::move(*b);
    EXPECT_FALSE(fs::exists(a_path));
    EXPECT_TRUE(fs::exists(b_path));
    // Release gives up ownership and returns the path. moved's destruction therefore leaves
    // b_path, which the test unlinks by hand.
    EXPECT_EQ(moved.Release(), b_path);
  }
  EXPECT_TRUE(fs::exists(b_path));
  unlink(b_path.c_str());
}

TEST_F(OwnedTempFileTest, Errors) {
  // The same failures are checked in both ErrnoForm values: kLower gives the error text in lower
  // case, and kSystem gives it as the system words it.
  struct {
    ErrnoForm form;
    std::string enoent, ebadf;
  } cases[] = {
      {ErrnoForm::kLower, "no such file or directory", "bad file descriptor"},
      {ErrnoForm::kSystem, "No such file or directory", "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    Result<TempFile> f = Make("e", c.form);
    ASSERT_TRUE(f.ok());
    const std::string path = f->path();
    ASSERT_TRUE(f->Close().ok());
    // A second Close on a closed file fails with EBADF, reported as "<op> <path>: <text>".
    Error e = f->Close();
    EXPECT_EQ(e.message(), "close " + path + ": " + c.ebadf);
    e = f->Write("x");
    EXPECT_EQ(e.message(), "write " + path + ": " + c.ebadf);
    ASSERT_TRUE(f->Remove().ok());
    EXPECT_FALSE(fs::exists(path));
    // Removing an already removed file reports ENOENT and classifies the error as kNotFound.
    e = f->Remove();
    EXPECT_EQ(e.message(), "remove " + path + ": " + c.enoent);
    EXPECT_EQ(e.kind(), ErrorKind::kNotFound);

    // Because this directory does not exist, open fails with ENOENT. Create's error then carries
    // the "open" label and the path as passed.
    std::string dir = dir_ + "/none";
    Result<TempFile> bad = TempFile::Create(
        dir + "/x",
        [](std::string& p) {
          return open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        },
        "open", c.form);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "open " + dir + "/x: " + c.enoent);
    EXPECT_EQ(bad.error().kind(), ErrorKind::kNotFound);
  }
}

TEST_F(OwnedTempFileTest, RemovedFileIsNotRemovedAgain) {
  // A file removed by hand and made anew by someone else at the same path
  // must survive the old owner.
  std::string path;
  {
    Result<TempFile> f = Make("r");
    ASSERT_TRUE(f.ok());
    path = f->path();
    ASSERT_TRUE(f->Remove().ok());
    // O_EXCL succeeding shows the name was free again. The new file must outlive f, so a TempFile
    // that has been removed deletes nothing on destruction.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace kestrum::base
