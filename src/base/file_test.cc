// Tests of the POSIX file helpers.
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "base/scratch_dir.h"

namespace kestrum::base {
namespace {

namespace fs = std::filesystem;

// F_GETFD fails on a number that is not an open descriptor, so this reports whether one is open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Writes a file in the scratch directory; the tests use the returned string as that file's path.
  std::string Put(const std::string& name, const std::string& content) {
    return scratch_.Write(name, content);
  }

  ScratchDir scratch_;
  // A reference into scratch_, which is declared first and so constructed first; swapping the two
  // members would bind it before scratch_ exists.
  const std::string& dir_ = scratch_.path();
};

// In kLower only the first letter drops, and not for a text that opens with an initialism, as
// EDOTDOT's does.
TEST(ErrnoTextTest, Forms) {
  struct {
    int err;
    ErrnoForm form;
    std::string want;
  } cases[] = {
      {ENOENT, ErrnoForm::kLower, "no such file or directory"},
      {ENOENT, ErrnoForm::kSystem, "No such file or directory"},
      {EACCES, ErrnoForm::kLower, "permission denied"},
      {EIO, ErrnoForm::kLower, "input/output error"},
      // An initialism keeps its capitals.
      {EDOTDOT, ErrnoForm::kLower, "RFS specific error"},
      {EDOTDOT, ErrnoForm::kSystem, "RFS specific error"},
      {99999, ErrnoForm::kLower, "unknown error 99999"},
      {99999, ErrnoForm::kSystem, "Unknown error 99999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrnoText(c.err, c.form), c.want) << c.err;
  }
}

// Only ENOENT maps to kNotFound; ENOTDIR and EACCES stay generic whatever the form.
TEST(OSErrorTest, KindAndMessage) {
  struct {
    int err;
    ErrnoForm form;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {ENOENT, ErrnoForm::kLower, ErrorKind::kNotFound,
       "stat /x: no such file or directory"},
      {ENOENT, ErrnoForm::kSystem, ErrorKind::kNotFound,
       "stat /x: No such file or directory"},
      {ENOTDIR, ErrnoForm::kLower, ErrorKind::kGeneric,
       "stat /x: not a directory"},
      {EACCES, ErrnoForm::kSystem, ErrorKind::kGeneric,
       "stat /x: Permission denied"},
  };
  for (const auto& c : cases) {
    Error e = OSError("stat /x", c.err, c.form);
    ASSERT_FALSE(e.ok()) << c.err;
    EXPECT_EQ(e.kind(), c.kind) << c.err;
    EXPECT_EQ(e.message(), c.message) << c.err;
  }
}

// Moves pass the descriptor along and leave the source invalid; it stays open through the moves
// and is closed only when the owners leave the block.
TEST(UniqueFdTest, OwnsOneDescriptor) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    a = std::move(b);
    EXPECT_EQ(a.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  // reset closes the old descriptor; release gives it up unclosed.
  int first = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(second, 0);
  {
    UniqueFd fd(first);
    fd.reset(second);
    EXPECT_FALSE(IsOpen(first));
    EXPECT_EQ(fd.release(), second);
  }
  EXPECT_TRUE(IsOpen(second));
  close(second);
}

// Close empties the owner even on success, so a second Close finds nothing and reports EBADF, as
// an owner of -1 does.
TEST(UniqueFdTest, CloseReportsOnce) {
  UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int raw = fd.get();
  EXPECT_EQ(fd.Close(), 0);
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_EQ(fd.Close(), EBADF);
  EXPECT_EQ(UniqueFd(-1).Close(), EBADF);
}

// The content holds a NUL byte, so it is built with an explicit length and compared byte for byte;
// the kind column matters only in the failing cases.
TEST_F(FileTest, ReadFile) {
  std::string hooks = Put("hooks.json", std::string("[]\0x", 4));
  std::string missing = dir_ + "/missing.json";
  std::string link = dir_ + "/link.json";
  fs::create_symlink(hooks, link);
  // Opening a directory read-only succeeds and the read then fails, so that case names "read";
  // no_follow on the link makes open fail with ELOOP.
  struct {
    std::string name;
    std::string path;
    ReadFileOptions options;
    std::string want;  // the content, or the error message
    ErrorKind kind;    // when failing
  } cases[] = {
      {"content", hooks, {}, std::string("[]\0x", 4), ErrorKind::kGeneric},
      {"through a link",
       link,
       {},
       std::string("[]\0x", 4),
       ErrorKind::kGeneric},
      {"missing",
       missing,
       {},
       "open " + missing + ": no such file or directory",
       ErrorKind::kNotFound},
      {"missing, system text",
       missing,
       {.form = ErrnoForm::kSystem},
       "open " + missing + ": No such file or directory",
       ErrorKind::kNotFound},
      {"directory",
       dir_,
       {},
       "read " + dir_ + ": is a directory",
       ErrorKind::kGeneric},
      {"link refused",
       link,
       {.no_follow = true},
       "open " + link + ": too many levels of symbolic links",
       ErrorKind::kGeneric},
  };
  for (const auto& c : cases) {
    Result<std::string> got = ReadFile(c.path, c.options);
    // Only the content cases start with '[', which is how the loop tells expected successes from
    // expected errors.
    bool want_ok = c.want.starts_with('[');
    ASSERT_EQ(got.ok(), want_ok) << c.name;
    if (want_ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    }
  }
}

// ReadFile checks the limit only before each read of up to 65536 bytes, so with a limit of 65536
// it stops after the read that passes it (131072 bytes with full reads); the test asserts only the
// bounds.
TEST_F(FileTest, ReadFileStopsPastTheLimit) {
  std::string path = Put("big", std::string(300000, '7'));
  Result<std::string> all = ReadFile(path);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 300000u);
  Result<std::string> part = ReadFile(path, {.max_bytes = 1 << 16});
  ASSERT_TRUE(part.ok());
  EXPECT_GT(part->size(), size_t{1} << 16);
  EXPECT_LT(part->size(), 300000u);
}

// The pipe is non-blocking on both ends, so the writer meets EAGAIN and must poll while the reader
// thread drains the pipe.
TEST_F(FileTest, WriteAllWaitsForAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // Several times a pipe's buffer: the writer meets EAGAIN and must wait
  // for the reader instead of failing or dropping the rest.
  const std::string data(1 << 20, 'k');
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    while (got.size() < data.size()) {
      ssize_t n = read(read_end.get(), buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (n == 0) break;
      // A negative read on the non-blocking end means no data yet, so the reader sleeps 1 ms and
      // tries again.
      if (n < 0) usleep(1000);
    }
  });
  Error e = WriteAll(write_end.get(), data, "pipe");
  write_end.reset();  // the reader sees the end even if the write failed
  reader.join();
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(got.size(), data.size());
}

// A read-only descriptor and -1 both fail with EBADF; the message names the given path, not the
// descriptor.
TEST_F(FileTest, WriteAllErrors) {
  std::string path = Put("ro", "");
  UniqueFd ro(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct {
    int fd;
    ErrnoForm form;
    std::string want;
  } cases[] = {
      {ro.get(), ErrnoForm::kLower, "write " + path + ": bad file descriptor"},
      {ro.get(), ErrnoForm::kSystem, "write " + path + ": Bad file descriptor"},
      {-1, ErrnoForm::kLower, "write " + path + ": bad file descriptor"},
  };
  for (const auto& c : cases) {
    Error e = WriteAll(c.fd, "x", path, c.form);
    EXPECT_EQ(e.message(), c.want) << c.fd;
  }
  // Nothing to write is no write at all.
  EXPECT_TRUE(WriteAll(-1, "", path).ok());
}

// O_EXCL requires a fresh file; the i * 7 pattern, cut to a char, puts every byte value including
// NUL in the data.
TEST_F(FileTest, WriteAllThenReadFileRoundTrips) {
  std::string path = dir_ + "/out";
  UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(WriteAll(fd.get(), data, path).ok());
  // Close is checked because a write error may only show up when the descriptor is closed.
  ASSERT_EQ(fd.Close(), 0);
  Result<std::string> back = ReadFile(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, data);
}

}  // namespace
}  // namespace kestrum::base
