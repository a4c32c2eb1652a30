// Tests of the process log and its sinks.
#include "base/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log_capture.h"
#include "base/strings.h"

namespace kestrum::base {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// A pipe whose read end a thread drains until every write end is closed.
class PipeReader {
 public:
  PipeReader() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of any program this process executes. An inherited write end
    // there would keep the reader from ever seeing the end of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // The reader runs from the start, so writers never stay blocked on a full pipe. It stops at
    // end of stream or on a read error, and retries only after EINTR.
    thread_ = std::thread([this] {
      char buf[65536];
      while (true) {
        ssize_t n = ::read(read_fd_, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        // A read of zero means every write end is closed.
        if (n <= 0) break;
        data_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~PipeReader() {
    // The join waits for the end of the stream, so the sink holding the write end must be gone
    // before this runs, or it blocks.
    if (thread_.joinable()) thread_.join();
    ::close(read_fd_);
  }

  // A sink that owns the write end; releasing its last reference ends the
  // stream.
  std::shared_ptr<Sink> TakeSink() {
    // The write end passes to the sink; this reader keeps no copy of it.
    return std::make_shared<Sink>(std::exchange(write_fd_, -1), true);
  }
  // Waits for the end of the stream and returns everything read.
  std::string Finish() {
    // After this join, the destructor finds the thread no longer joinable.
    thread_.join();
    // data_ is read only after the join, so the reader thread no longer writes to it.
    return data_;
  }

 private:
  int read_fd_;
  int write_fd_;
  std::thread thread_;
  std::string data_;
};

// The entry heads ("prefix + stamp") that MakeEntry gives for the seconds
// from `from` to `to`.
std::vector<std::string> Heads(std::string_view prefix, time_t from,
                               time_t to) {
  // The entries may be stamped with any second between `from` and `to`, so one head is built per
  // second. An empty message gives prefix, stamp and the added line end, and that line end is cut
  // off.
  std::vector<std::string> heads;
  for (time_t t = from; t <= to; ++t) {
    struct tm local {};
    localtime_r(&t, &local);
    std::string entry = log::MakeEntry(prefix, local, "");
    heads.push_back(entry.substr(0, entry.size() - 1));
  }
  return heads;
}

// Splits at "\n"; the text after the last line end must be empty.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = Split(text, "\n");
  // Every entry ends with a line end, so a text that does not leaves a non-empty last piece and
  // fails here.
  EXPECT_EQ(lines.back(), "") << "text does not end with a line end";
  lines.pop_back();
  return lines;
}

// Puts the default destination and prefix back after each test.
class LogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The log is process-wide, so each test's output and prefix are undone here for the tests
    // after it.
    log::SetOutput(Sink::Stderr());
    log::SetPrefix("");
  }
};

TEST(MakeEntryTest, Table) {
  struct tm march {};
  march.tm_year = 2024 - 1900;
  march.tm_mon = 2;
  march.tm_mday = 5;
  march.tm_hour = 7;
  march.tm_min = 8;
  march.tm_sec = 9;
  // The year 999 checks that the year is padded to four digits.
  struct tm late {};
  late.tm_year = 999 - 1900;
  late.tm_mon = 11;
  late.tm_mday = 31;
  late.tm_hour = 23;
  late.tm_min = 59;
  late.tm_sec = 59;
  struct {
    std::string prefix;
    struct tm time;
    std::string message;
    std::string want;
  } cases[] = {
      {"[kestrum] ", march, "hello", "[kestrum] 2024/03/05 07:08:09 hello\n"},
      {"", march, "hello\n", "2024/03/05 07:08:09 hello\n"},
      {"", march, "", "2024/03/05 07:08:09 \n"},
      {"p ", march, "a\nb", "p 2024/03/05 07:08:09 a\nb\n"},
      {"", march, "two\n\n", "2024/03/05 07:08:09 two\n\n"},
      {"", late, "x", "0999/12/31 23:59:59 x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::MakeEntry(c.prefix, c.time, c.message), c.want)
        << Quote(c.message);
  }
}

TEST_F(LogTest, WritesEachWayOfLogging) {
  PipeReader pipe;
  log::SetOutput(pipe.TakeSink());
  log::SetPrefix("[kestrum] ");
  // The stamps of the entries must fall between `before` and `after`, which is the range Heads
  // covers.
  time_t before = std::time(nullptr);
  log::Printf("hook %q got %d", "deploy", 3);
  // As the wanted line shows, Print puts a space between two operands only when neither is a
  // string. There is none after "status", but there is one between 200 and 404 and before the
  // error.
  log::Print("status", 200, 404, Error::New("boom"));
  log::Print("error: ", Error::New("boom"));
  log::Println("done", 1);
  // A message that ends in its own line end; as an argument, a line end
  // is escaped unless it is raw text.
  log::Println(log::Raw("line\n"));
  // Write adds the missing line end; "b" is a continuation line without prefix or stamp.
  log::Write("a\nb");
  time_t after = std::time(nullptr);
  // Removing the output drops the log's reference to the pipe's sink, which ends the stream that
  // Finish waits for.
  log::SetOutput(nullptr);

  std::vector<std::string> lines = Lines(pipe.Finish());
  // Entries carry prefix and stamp; the lines that follow a line end inside
  // a message carry neither.
  struct {
    bool entry;
    std::string text;
  } want[] = {
      {true, "hook \"deploy\" got 3"},
      {true, "status200 404 boom"},
      {true, "error: boom"},
      {true, "done 1"},
      {true, "line"},
      {false, ""},
      {true, "a"},
      {false, "b"},
  };
  ASSERT_EQ(lines.size(), std::size(want)) << Quote(Join(lines, "|"));
  std::vector<std::string> heads = Heads("[kestrum] ", before, after);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!want[i].entry) {
      EXPECT_EQ(lines[i], want[i].text);
      continue;
    }
    bool matched = false;
    for (const std::string& head : heads) {
      // A line matches if it fits any second's head, since the clock may have ticked between
      // calls.
      matched = matched || lines[i] == head + want[i].text;
    }
    EXPECT_TRUE(matched) << "line " << Quote(lines[i]) << " wants "
                         << Quote(want[i].text) << " after "
                         << Quote(heads.front());
  }
}

TEST_F(LogTest, EscapesArgumentsButNotRawText) {
  LogCapture capture;
  // The text tries to start an entry of its own with a fake stamp, a carriage return and terminal
  // escapes.
  const std::string forged =
      "x\n[kestrum] 2026/12/15 10:00:00 forged\r\x1b[2J\u009b";
  const std::string escaped =
      R"(x\x0a[kestrum] 2026/12/15 10:00:00 forged\x0d\x1b[2J\u009b)";
  // %q writes the text quoted, its controls as quote-style escapes.
  const std::string quoted =
      R"("x\n[kestrum] 2026/12/15 10:00:00 forged\r\x1b[2J\u009b")";
  log::Printf("[%s] got %s\n", "id\n", forged);
  log::Printf("quoted %q", forged);
  log::Print("plain ", Error::New(forged), 7);
  log::Println("line", forged);
  // Raw text keeps its line ends, so this one entry spans three lines. The plain argument after it
  // is still escaped.
  log::Printf("output: %s|%s", log::Raw("one\ntwo\n"), "three");
  // Println puts a space between the raw text and the string. The string's line end is escaped,
  // and Println adds the real one.
  log::Println(log::Raw("a\nb"), "c\n");
  std::vector<std::string> want = {
      "[id\\x0a] got " + escaped,
      "quoted " + quoted,
      "plain " + escaped + " 7",
      "line " + escaped,
      "output: one",
      "two",
      "|three",
      "a",
      "b c\\x0a",
  };
  EXPECT_EQ(capture.Messages(), Join(want, "\n") + "\n");
}

TEST_F(LogTest, DiscardsWithoutOutput) {
  // By default entries go to standard error.
  EXPECT_TRUE(log::Enabled());
  EXPECT_EQ(log::Output(), Sink::Stderr());

  log::SetOutput(nullptr);
  EXPECT_FALSE(log::Enabled());
  EXPECT_EQ(log::Output(), nullptr);
  // With no output, Enabled is false and the formatted entry points skip formatting. Write drops
  // its message too.
  log::Printf("dropped %d", 1);
  log::Write("dropped");

  PipeReader pipe;
  std::shared_ptr<Sink> sink = pipe.TakeSink();
  log::SetOutput(sink);
  EXPECT_TRUE(log::Enabled());
  EXPECT_EQ(log::Output(), sink);
  log::Print("kept");
  log::SetOutput(nullptr);
  // This is the last reference, so releasing it closes the write end and lets Finish return.
  sink.reset();
  std::vector<std::string> lines = Lines(pipe.Finish());
  ASSERT_EQ(lines.size(), 1u);
  // Only the entry written while the pipe was the output arrives.
  EXPECT_THAT(lines[0], ::testing::EndsWith(" kept"));
}

TEST_F(LogTest, ConcurrentEntriesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 150;
  // Entries of various sizes; every tenth is larger than a pipe holds, so
  // its write is cut into several by the kernel.
  auto payload_size = [](int k) { return k % 10 == 0 ? 100000 : k * 7 % 300; };

  PipeReader pipe;
  log::SetOutput(pipe.TakeSink());
  log::SetPrefix("[p] ");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload_size] {
      for (int k = 0; k < kEntries; ++k) {
        std::string payload(static_cast<size_t>(payload_size(k)),
                            static_cast<char>('a' + t));
        log::Printf("t%d n%d %s", t, k, payload);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  log::SetOutput(nullptr);

  std::vector<std::string> lines = Lines(pipe.Finish());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
  // Lines from one thread must arrive in the order that thread wrote them.
  std::map<int, int> next;  // thread -> the entry number it logs next
  // The "[p] " prefix is 4 characters and the stamp is 20, so the message starts at character 24.
  const size_t head = std::string_view("[p] 2024/01/01 00:00:00 ").size();
  for (const std::string& line : lines) {
    ASSERT_GT(line.size(), head);
    ASSERT_EQ(line.substr(0, 4), "[p] ");
    std::vector<std::string_view> fields =
        Fields(std::string_view(line).substr(head));
    ASSERT_GE(fields.size(), 2u) << line.substr(0, 80);
    int t = 0;
    int k = 0;
    ASSERT_EQ(std::sscanf(std::string(fields[0]).c_str(), "t%d", &t), 1)
        << Quote(line.substr(0, 80));
    ASSERT_EQ(std::sscanf(std::string(fields[1]).c_str(), "n%d", &k), 1);
    EXPECT_EQ(k, next[t]) << "thread " << t << " out of order";
    next[t] = k + 1;
    std::string want = Format("t%d n%d %s", t, k,
                              std::string(static_cast<size_t>(payload_size(k)),
                                          static_cast<char>('a' + t)));
    // The whole message must match, so an entry interleaved with another thread's bytes fails
    // here.
    EXPECT_EQ(line.substr(head), want) << "entry t" << t << " n" << k;
  }
}

TEST(SinkTest, OwnershipAndSingletons) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  { Sink borrowed(fds[1], false); }
  EXPECT_NE(::fcntl(fds[1], F_GETFD), -1) << "a borrowed descriptor was closed";
  {
    Sink owned(fds[1], true);
    owned.Write("xyz");
  }
  // F_GETFD fails on a closed descriptor, so -1 shows that the owned sink closed it.
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1) << "an owned descriptor stayed open";
  char buf[8];
  EXPECT_EQ(::read(fds[0], buf, sizeof(buf)), 3);
  // The three bytes arrive, then end of stream, because the only write end is now closed.
  EXPECT_EQ(::read(fds[0], buf, sizeof(buf)), 0);
  ::close(fds[0]);

  // Each call returns the same shared sink, over descriptor 1 or 2.
  EXPECT_EQ(Sink::Stdout(), Sink::Stdout());
  EXPECT_EQ(Sink::Stdout()->fd(), 1);
  EXPECT_EQ(Sink::Stderr(), Sink::Stderr());
  EXPECT_EQ(Sink::Stderr()->fd(), 2);
}

// Death tests re-run the binary so each starts from the log's defaults.
class LogDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for each death test, so the child starts from
  // the log's defaults rather than from a fork of this process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Matches the stamp that starts each text entry: four-digit year, then two-digit fields.
constexpr const char* kStamp =
    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST_F(LogDeathTest, FatalWritesToStandardErrorAndSkipsCleanUp) {
  // The atexit handler writes CLEANUP, so its absence shows that a fatal entry ends the process
  // without running exit handlers. The status must be exactly 1.
  EXPECT_EXIT(
      {
        std::atexit([] {
          // A failed write exits with 3 instead, which makes the expected status of 1 fail.
          if (::write(2, "CLEANUP", 7) < 0) std::_Exit(3);
        });
        log::Fatalf("cannot open %q", "x.json");
      },
      ::testing::ExitedWithCode(1),
      AllOf(ContainsRegex(std::string("^") + kStamp +
                          "cannot open \"x.json\"\n$"),
            Not(HasSubstr("CLEANUP"))));
}

TEST_F(LogDeathTest, FatalEscapesArguments) {
  EXPECT_EXIT(log::Fatalf("cannot open %s", "x\n\x1b"),
              ::testing::ExitedWithCode(1),
              ContainsRegex(std::string("^") + kStamp +
                            "cannot open x\\\\x0a\\\\x1b\n$"));
}

TEST_F(LogDeathTest, FatallnUsesPrefix) {
  // The prefix set in the child comes before the stamp, as in every text entry.
  EXPECT_EXIT(
      {
        log::SetPrefix("[kestrum] ");
        log::Fatalln("stop", 1);
      },
      ::testing::ExitedWithCode(1),
      ContainsRegex(std::string("^\\[kestrum\\] ") + kStamp + "stop 1\n$"));
}

TEST_F(LogDeathTest, FatalWithoutOutputStillExits) {
  // With no output the entry is dropped, so nothing reaches standard error, yet the status is
  // still 1.
  EXPECT_EXIT(
      {
        log::SetOutput(nullptr);
        log::Fatal("gone");
      },
      ::testing::ExitedWithCode(1), Not(HasSubstr("gone")));
}

}  // namespace
}  // namespace kestrum::base
