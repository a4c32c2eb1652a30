// Tests of the streaming multipart/form-data parser.
#include "request/multipart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kestrum::request {
namespace {

using FormResult = base::Result<std::unique_ptr<MultipartForm>>;

// Every body built by Field, FilePart and kEnd uses the delimiter "--XyZ", so this Content-Type
// must carry boundary XyZ for those bodies to parse.
constexpr char kContentType[] = "multipart/form-data; boundary=XyZ";
// 1 << 20 = 1048576 bytes. It is the default budget of ParseWhole and ParseTrickled and the unit
// in which MemoryLimit states the 10 MiB reserve.
constexpr int64_t kMiB = 1 << 20;

// Runs a coroutine to its end on a fresh io_context.
template <typename T>
T RunToEnd(boost::asio::awaitable<T> task) {
  // The spawned coroutine is the only work on this context, so io.run() returns as soon as it has
  // finished.
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // `out` is only set once the task has completed. If the task throws, the completion
        // handler rethrows and io.run() propagates the exception, so the dereference of `out`
        // below is reached only after this emplace.
        out.emplace(co_await std::move(task));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

// Hands out the body 1 to 7 bytes at a time, so that every delimiter and
// header line end is cut somewhere.
class TrickleReader : public http::BodyReader {
 public:
  explicit TrickleReader(std::string body) : body_(std::move(body)) {}
  boost::asio::awaitable<base::Result<size_t>> Read(char* data,
                                                    size_t size) override {
    // step_ cycles the cap through 1, 2, ..., 7, 1, ..., and the cap is also bounded by the
    // caller's size and by the bytes left. Once offset_ reaches the end, every later read returns
    // 0.
    size_t n = std::min({size, body_.size() - offset_, step_ % 7 + 1});
    ++step_;
    std::copy_n(body_.data() + offset_, n, data);
    offset_ += n;
    co_return n;
  }

 private:
  std::string body_;
  size_t offset_ = 0;
  size_t step_ = 0;
};

// Hands out `body`, then fails.
class FailingReader : public http::BodyReader {
 public:
  explicit FailingReader(std::string body) : inner_(std::move(body)) {}
  boost::asio::awaitable<base::Result<size_t>> Read(char* data,
                                                    size_t size) override {
    base::Result<size_t> n = co_await inner_.Read(data, size);
    // The inner reader returns 0 once its string is used up. That end is turned into an error, so
    // the parser receives every byte of `body` and then a read failure instead of the end of the
    // body.
    if (n.ok() && *n == 0) co_return base::Error::New("connection reset");
    co_return n;
  }

 private:
  http::StringBodyReader inner_;
};

// The trailing CRLF becomes the line end in front of the next delimiter, so the parsed value is
// exactly `value`. `name` is inserted between quotes as it is.
std::string Field(std::string_view name, std::string_view value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" +
         std::string(name) + "\"\r\n\r\n" + std::string(value) + "\r\n";
}

// Each line in `extra_headers` must end in CRLF, because the blank line ending the header block is
// appended right after it. An empty `filename` still produces filename="".
std::string FilePart(std::string_view name, std::string_view filename,
                     std::string_view content,
                     std::string_view extra_headers = "") {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" +
         std::string(name) + "\"; filename=\"" + std::string(filename) +
         "\"\r\n" + std::string(extra_headers) + "\r\n" + std::string(content) +
         "\r\n";
}

// Every helper part already ends in CRLF, so this closing delimiter can follow the last part
// directly.
constexpr char kEnd[] = "--XyZ--\r\n";

// `reader` lives on this frame until RunToEnd returns, which keeps the parser's requirement that
// the body outlive the coroutine. `content_type` is replaced only by
// ContentTypeWithoutBoundaryFails.
FormResult ParseWhole(std::string body, int64_t budget = kMiB,
                      std::string_view content_type = kContentType) {
  http::StringBodyReader reader(std::move(body));
  return RunToEnd(ParseMultipartForm(reader, content_type, budget));
}

// Same as ParseWhole, except that every delimiter and header line end arrives cut over several
// reads.
FormResult ParseTrickled(std::string body, int64_t budget = kMiB) {
  TrickleReader reader(std::move(body));
  return RunToEnd(ParseMultipartForm(reader, kContentType, budget));
}

// Points TMPDIR at a fresh directory for the test, so that the temporary
// files of the parser can be counted.
class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old TMPDIR is saved so TearDown can restore it, or unset it if there was none.
    const char* old = getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    // temp_directory_path consults TMPDIR itself, so the fresh directory is created under whatever
    // was set before this test.
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        "kestrum-multipart-test-XXXXXX")
                           .string();
    // mkdtemp overwrites the trailing XXXXXX inside tmpl's buffer, so tmpl holds the real
    // directory name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The third argument 1 overwrites any existing value. The parser then creates its
    // "multipart-*" files in dir_, where TempFiles can see them.
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    // The directory is removed even when files are left in it, so a failing test does not leave
    // files behind for the next one.
    std::filesystem::remove_all(dir_);
  }

  // Lists the bare names, not full paths, of everything currently in dir_. Tests compare its size
  // against the number of spooled parts they expect.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::string dir_;
  std::optional<std::string> old_tmpdir_;
};

// These cases show ASCII case is ignored in both the type and the parameter name. A trailing ';'
// and spaces around '=' are allowed, an unquoted boundary may contain ' and . characters, and a
// backslash escape inside quotes yields the escaped character.
TEST(MultipartBoundaryTest, AcceptsFormDataWithBoundary) {
  struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
      {"multipart/form-data;boundary=abc;", "abc"},
      {"multipart/form-data; charset=utf-8; boundary = a'b.c", "a'b.c"},
      {"multipart/form-data; boundary=\"a b:c/d\"", "a b:c/d"},
      {"multipart/form-data; boundary=\"x\\\"y\"", "x\"y"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = MultipartBoundary(c.input);
    // ASSERT stops the test at the first rejected case, because the next line would dereference a
    // failed Result.
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

TEST(MultipartBoundaryTest, RefusesOtherTypesAndBadBoundaries) {
  // Among the refused inputs are a second boundary parameter, an empty parameter between two
  // semicolons, an unterminated quoted string, and a space inside the media type.
  const char* cases[] = {
      "",
      "application/json",
      "multipart/mixed; boundary=abc",
      "multipart/form-data",
      "multipart/form-data;",
      "multipart/form-data; boundary=",
      "multipart/form-data; boundary=\"\"",
      "multipart/form-data; boundary=\"abc",
      "multipart/form-data; boundary=a; boundary=b",
      "multipart/form-data; ; boundary=abc",
      "multipart/form-data; boundary",
      "multipart/ form-data; boundary=abc",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(MultipartBoundary(c).ok()) << c;
  }
}

TEST_F(MultipartTest, TextFieldsKeepOrderAndSkipUnnamedParts) {
  // The preamble and "--XyZ-lookalike" come before the first real delimiter and are dropped. The
  // first header is written in lower case. Everything after "--XyZ--", including a later "--XyZ",
  // is epilogue.
  std::string body =
      "preamble line\r\n--XyZ-lookalike\r\n"
      "--XyZ\r\ncontent-disposition: form-data; name=\"a\"\r\n\r\n1\r\n" +
      Field("b", "x\r\ny") + Field("a", "3") +
      // No form name, a disposition other than form-data, no disposition:
      // all skipped.
      FilePart("", "f.txt", "skipped") +
      "--XyZ\r\nContent-Disposition: attachment; name=\"z\"\r\n\r\nz\r\n" +
      "--XyZ\r\nContent-Type: text/plain\r\n\r\nnone\r\n" +
      // An empty file name makes a text field.
      FilePart("e", "", "plain") +
      "--XyZ\r\nContent-Disposition: form-data; name=q\r\n\r\n\r\n" +
      "--XyZ--\r\nepilogue\r\n--XyZ\r\nignored";
  // Each body is parsed whole and trickled, so the result must not depend on where reads split the
  // delimiters.
  for (bool trickle : {false, true}) {
    FormResult form = trickle ? ParseTrickled(body) : ParseWhole(body);
    ASSERT_TRUE(form.ok()) << trickle << ": " << form.error().message();
    // Repeated names keep send order ("1" then "3"), a CRLF inside a value stays, and an unquoted
    // name with no content gives a single empty string.
    MultiMap want = {
        {"a", {"1", "3"}}, {"b", {"x\r\ny"}}, {"e", {"plain"}}, {"q", {""}}};
    EXPECT_EQ((*form)->values, want) << trickle;
    EXPECT_TRUE((*form)->files.empty()) << trickle;
  }
  // No part here has a non-empty file name, so nothing may be spooled.
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MultipartTest, DelimiterLookalikesStayInContent) {
  const std::string cases[] = {
      "",
      "plain",
      "a--XyZ b",
      "--XyZx",
      "--XyZ-",
      "line\r\n--XyZx",
      "line\r\n--XyZ-x",
      "line\r\n--XyZ \tx\r\n",
      "line\r\n--Xy\r\n--X",
      "\r\n",
      "\r\n\r\n",
      "ends with a line end\r\n",
      "\r\r\n-\r\n--\r\n--XyY",
      // Padding too long to be taken for a delimiter line.
      "x\r\n--XyZ" + std::string(2000, ' ') + "\r\ny",
  };
  for (const std::string& c : cases) {
    // Each case sits just before the CRLF of the next delimiter, so it is tested both as a text
    // value and as file content. A case ending in CRLF thus puts "\r\n\r\n--XyZ" into the body.
    std::string body = Field("f", c) + FilePart("g", "g.bin", c) + kEnd;
    for (bool trickle : {false, true}) {
      FormResult form = trickle ? ParseTrickled(body) : ParseWhole(body);
      ASSERT_TRUE(form.ok()) << c << ": " << form.error().message();
      EXPECT_EQ((*form)->values["f"], std::vector<std::string>{c}) << c;
      ASSERT_EQ((*form)->files["g"].size(), 1u) << c;
      EXPECT_EQ((*form)->files["g"][0].content, c) << c;
    }
  }
}

TEST_F(MultipartTest, DelimiterLinesAndEmptyParts) {
  struct {
    std::string input;
    MultiMap want;
  } cases[] = {
      // Transport padding after a boundary.
      {"--XyZ \t\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n"
       "--XyZ\t\r\nContent-Disposition: form-data; name=b\r\n\r\n2\r\n"
       "--XyZ--",
       {{"a", {"1"}}, {"b", {"2"}}}},
      // Headers directly followed by the next delimiter: an empty part.
      {"--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n--XyZ--",
       {{"a", {""}}}},
      // No headers at all: skipped.
      {"--XyZ\r\n\r\n--XyZ\r\nContent-Disposition: form-data; name=a\r\n"
       "\r\nv\r\n--XyZ--",
       {{"a", {"v"}}}},
      // Only the closing delimiter.
      {"--XyZ--", {}},
      {"preamble\r\n--XyZ--\r\n", {}},
      // A folded header line continues the one before.
      {"--XyZ\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\nv\r\n"
       "--XyZ--",
       {{"a", {"v"}}}},
  };
  for (const auto& c : cases) {
    for (bool trickle : {false, true}) {
      FormResult form = trickle ? ParseTrickled(c.input) : ParseWhole(c.input);
      ASSERT_TRUE(form.ok()) << c.input << ": " << form.error().message();
      EXPECT_EQ((*form)->values, c.want) << c.input;
    }
  }
}

// The file name is kept literally, with backslashes, a drive prefix or ".." intact. A filename*
// parameter alone does not count as a file name, so that part becomes a text field.
TEST_F(MultipartTest, DispositionParameters) {
  struct {
    std::string disposition;
    std::string want_name;
    std::string want_filename;  // empty: a text field
  } cases[] = {
      {"form-data; name=\"a\"; filename=\"f.txt\"", "a", "f.txt"},
      {"Form-Data; NAME=a; FILENAME=f.txt", "a", "f.txt"},
      {"form-data; name=\"a\\\"b\"; filename=\"x\\\\y\"", "a\"b", "x\\y"},
      {"form-data; name=\"a\"; filename=\"C:\\dir\\f.txt\"", "a",
       "C:\\dir\\f.txt"},
      {"form-data; name=\"a\"; filename=\"../../etc/passwd\"", "a",
       "../../etc/passwd"},
      {"form-data; name=\"a\"; filename*=UTF-8''f.txt", "a", ""},
  };
  for (const auto& c : cases) {
    // The closing delimiter here has no CRLF after it, and the parse still succeeds.
    std::string body = "--XyZ\r\nContent-Disposition: " + c.disposition +
                       "\r\n\r\ndata\r\n--XyZ--";
    FormResult form = ParseWhole(body);
    ASSERT_TRUE(form.ok()) << c.disposition << ": " << form.error().message();
    if (c.want_filename.empty()) {
      EXPECT_EQ((*form)->values[c.want_name], std::vector<std::string>{"data"})
          << c.disposition;
      continue;
    }
    ASSERT_EQ((*form)->files[c.want_name].size(), 1u) << c.disposition;
    const MultipartFile& f = (*form)->files[c.want_name][0];
    EXPECT_EQ(f.filename, c.want_filename) << c.disposition;
    EXPECT_EQ(f.content, "data") << c.disposition;
  }
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MultipartTest, FilePartsGoToDiskWhenTheBudgetRunsOut) {
  // Budget 10: 6 bytes fit, the next 5 do not (4 left), 4 more fit.
  std::string body = FilePart("f", "one.json", "abcdef",
                              "content-type: application/json\r\n"
                              "X-Extra: 1\r\nx-extra: 2\r\n") +
                     FilePart("f", "two.bin", "12345") +
                     FilePart("g", "three.bin", "wxyz") +
                     Field("t", std::string(1000, 't')) + kEnd;
  {
    // Worked budget of 10: "abcdef" takes 6, leaving 4. "12345" needs 5, so it is spooled and
    // takes nothing from the 4. "wxyz" uses exactly the 4 left. The 1000-byte text field is never
    // spooled and is charged against the budget plus the reserve.
    FormResult form = ParseWhole(body, 10);
    ASSERT_TRUE(form.ok()) << form.error().message();
    const std::vector<MultipartFile>& f = (*form)->files["f"];
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].filename, "one.json");
    EXPECT_EQ(f[0].content, "abcdef");
    EXPECT_EQ(f[0].temp_path, "");
    // The header names are canonicalised: "content-type" becomes "Content-Type", and "X-Extra" and
    // "x-extra" merge under one key with their values in send order.
    MultiMap want_headers = {{"Content-Disposition",
                              {"form-data; name=\"f\"; filename=\"one.json\""}},
                             {"Content-Type", {"application/json"}},
                             {"X-Extra", {"1", "2"}}};
    EXPECT_EQ(f[0].headers, want_headers);

    EXPECT_EQ(f[1].filename, "two.bin");
    EXPECT_EQ(f[1].content, "");
    // Only two.bin went to disk, so exactly one file exists, and its full path is dir_ joined with
    // that name.
    ASSERT_EQ(TempFiles().size(), 1u);
    EXPECT_EQ(f[1].temp_path, dir_ + "/" + TempFiles()[0]);
    EXPECT_TRUE(TempFiles()[0].starts_with("multipart-")) << TempFiles()[0];
    struct stat st;
    ASSERT_EQ(stat(f[1].temp_path.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    base::Result<std::string> spooled = f[1].Open();
    ASSERT_TRUE(spooled.ok()) << spooled.error().message();
    EXPECT_EQ(*spooled, "12345");

    ASSERT_EQ((*form)->files["g"].size(), 1u);
    EXPECT_EQ((*form)->files["g"][0].content, "wxyz");
    base::Result<std::string> in_memory = (*form)->files["g"][0].Open();
    ASSERT_TRUE(in_memory.ok());
    EXPECT_EQ(*in_memory, "wxyz");
    EXPECT_EQ((*form)->values["t"][0].size(), 1000u);
  }
  // At the end of the block the form is destroyed, and its owned temporary file is removed with
  // it.
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MultipartTest, LargeFileIsSpooledAcrossReads) {
  std::string content;
  // Lines of counting numbers with a "--XyZ-" lookalike after every seventh, up to about 300000
  // bytes. With a budget of 1000 the part must be spooled across many reads.
  for (int i = 0; content.size() < 300000; ++i) {
    content += std::to_string(i) + (i % 7 == 0 ? "\r\n--XyZ-" : "\r\n");
  }
  std::string body = FilePart("big", "big.txt", content) + kEnd;
  for (bool trickle : {false, true}) {
    FormResult form =
        trickle ? ParseTrickled(body, 1000) : ParseWhole(body, 1000);
    ASSERT_TRUE(form.ok()) << form.error().message();
    const MultipartFile& f = (*form)->files["big"].at(0);
    EXPECT_FALSE(f.temp_path.empty());
    base::Result<std::string> got = f.Open();
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The strings are compared with == rather than EXPECT_EQ, so a failure prints two sizes
    // instead of 300 KB of text.
    EXPECT_TRUE(*got == content) << "spooled content differs, size "
                                 << got->size() << " want " << content.size();
  }
}

TEST_F(MultipartTest, MemoryLimit) {
  std::string under = std::string(10 * kMiB - 1000, 'a');
  std::string six = std::string(6 * kMiB, 'b');
  struct {
    std::string name;
    int64_t budget;
    std::string body;
    bool want_ok;
  } cases[] = {
      {"text just under the reserve", 0, Field("t", under) + kEnd, true},
      {"text over the reserve", 0, Field("t", six) + Field("u", six) + kEnd,
       false},
      {"text within budget plus reserve", 3 * kMiB,
       Field("t", six) + Field("u", six) + kEnd, true},
      {"a negative budget still has the reserve", -5, Field("t", under) + kEnd,
       true},
      {"files never exceed the limit", 0,
       FilePart("f", "f", six) + FilePart("f", "g", six) + kEnd, true},
      {"in-memory files count", 3 * kMiB,
       FilePart("f", "f", std::string(3 * kMiB, 'c')) + Field("t", under) +
           Field("u", std::string(2000, 'd')) + kEnd,
       false},
      {"every kept part costs some memory", -9 * kMiB,
       [] {
         // The limit here is 1 MiB (-9 + 10). 11000 parts with empty values fail only if each kept
         // part is charged more than about 95 bytes (1048576 / 11000).
         std::string many;
         for (int i = 0; i < 11000; ++i) many += Field("a", "");
         return many + kEnd;
       }(),
       false},
      {"a spooled part returns its memory", 3 * kMiB,
       FilePart("f", "f", std::string(3 * kMiB + 1, 'c')) +
           Field("t", std::string(11 * kMiB, 'e')) + kEnd,
       true},
  };
  for (const auto& c : cases) {
    FormResult form = ParseWhole(c.body, c.budget);
    EXPECT_EQ(form.ok(), c.want_ok) << c.name;
    if (!form.ok()) {
      // Exceeding the limit always reports this exact message, whichever case triggered it.
      EXPECT_EQ(form.error().message(), "multipart: message too large")
          << c.name;
    }
  }
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MultipartTest, TooLargeRemovesFilesAlreadyWritten) {
  // With budget 0 the file part is already on disk when the 10 MiB + 1 text field goes over the
  // reserve. The failure must also remove that earlier file.
  std::string body = FilePart("f", "f", "spooled") +
                     Field("t", std::string(10 * kMiB + 1, 'a')) + kEnd;
  FormResult form = ParseWhole(body, 0);
  EXPECT_FALSE(form.ok());
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MultipartTest, MalformedBodiesFail) {
  std::string header = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n";
  // Truncations are cut at every stage: before any delimiter, in the headers, in content, inside
  // padding, and after "--XyZ-". The header errors are a line with no colon, an empty name, a name
  // containing a space, a bare LF, and a continuation line with no header before it.
  const std::string cases[] = {
      "",
      "no boundary here at all",
      "--XyZ",
      "--XyZ\r\n",
      header,
      header + "\r\nabc",
      header + "\r\nabc\r\n",
      header + "\r\nabc\r\n--XyZ",
      header + "\r\nabc\r\n--XyZ \t",
      header + "\r\nabc\r\n--XyZ-",
      header + "No colon here\r\n\r\nabc\r\n--XyZ--",
      header + ": empty name\r\n\r\nabc\r\n--XyZ--",
      header + "Bad Name: x\r\n\r\nabc\r\n--XyZ--",
      header + "Bare: lf\ninside\r\n\r\nabc\r\n--XyZ--",
      "--XyZ\r\n continued first line\r\n\r\nabc\r\n--XyZ--",
  };
  for (const std::string& c : cases) {
    for (bool trickle : {false, true}) {
      FormResult form = trickle ? ParseTrickled(c) : ParseWhole(c);
      EXPECT_FALSE(form.ok()) << c;
    }
  }
  // A body that ends inside a part's content reports this specific message.
  EXPECT_EQ(ParseWhole(header + "\r\nabc").error().message(),
            "multipart: unexpected EOF in body");
}

TEST_F(MultipartTest, HeaderBlockLimit) {
  std::string disposition = "Content-Disposition: form-data; name=a\r\n";
  struct {
    size_t block_size;  // header lines plus the blank line
    bool want_ok;
  } cases[] = {{10000, true}, {10001, false}, {200000, false}};
  for (const auto& c : cases) {
    // "X-Pad: ", the pad, its line end and the blank line.
    size_t pad = c.block_size - disposition.size() - 11;
    std::string block =
        disposition + "X-Pad: " + std::string(pad, 'p') + "\r\n" + "\r\n";
    ASSERT_EQ(block.size(), c.block_size);
    std::string body = "--XyZ\r\n" + block + "v\r\n--XyZ--";
    FormResult form = ParseWhole(body);
    EXPECT_EQ(form.ok(), c.want_ok) << c.block_size;
  }
}

TEST_F(MultipartTest, FailuresLeaveNoTemporaryFile) {
  // With budget 0 both file parts are spooled. The second has no delimiter after its 100000 bytes,
  // so the body ends while that part is being written to disk.
  std::string spooling = FilePart("f", "a", "first") +
                         "--XyZ\r\nContent-Disposition: form-data; name=g; "
                         "filename=b\r\n\r\n" +
                         std::string(100000, 'x');
  {
    // Truncated in the middle of a spooled part.
    FormResult form = ParseWhole(spooling, 0);
    EXPECT_FALSE(form.ok());
    EXPECT_TRUE(TempFiles().empty());
  }
  {
    // The body read fails: its error comes back as it is.
    FailingReader reader(spooling);
    // FailingReader delivers all of `spooling` and then fails. The reader's own message must come
    // back unchanged, with no "multipart:" prefix.
    FormResult form = RunToEnd(ParseMultipartForm(reader, kContentType, 0));
    ASSERT_FALSE(form.ok());
    EXPECT_EQ(form.error().message(), "connection reset");
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(MultipartTest, ContentTypeWithoutBoundaryFails) {
  const char* cases[] = {"multipart/form-data", "multipart/form-data;",
                         "text/plain; boundary=XyZ"};
  for (const char* c : cases) {
    // A missing boundary or a non-form-data type fails before any part counts, even with a
    // well-formed body. A quoted boundary parameter, by contrast, is accepted.
    EXPECT_FALSE(ParseWhole(Field("a", "1") + kEnd, kMiB, c).ok()) << c;
  }
  EXPECT_TRUE(ParseWhole(Field("a", "1") + kEnd, kMiB,
                         "multipart/form-data; boundary=\"XyZ\"")
                  .ok());
}

TEST_F(MultipartTest, MovedFormOwnsTheFiles) {
  FormResult parsed = ParseWhole(FilePart("f", "f", "data") + kEnd, 0);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  std::string path = (*parsed)->files["f"].at(0).temp_path;
  ASSERT_FALSE(path.empty());
  {
    // Move-constructs the form out of the unique_ptr. Ownership of the temporary file must travel
    // with it.
    MultipartForm moved = std::move(**parsed);
    // Destroys the moved-from form. Because it no longer owns the file, the file must still be
    // there afterwards.
    parsed->reset();  // the moved-from form must not remove the file
    ASSERT_EQ(TempFiles().size(), 1u);
    MultipartForm other;
    other = std::move(moved);
    ASSERT_EQ(TempFiles().size(), 1u);
    // Two moves later the path stored in the part still names the same file, whose owner is now
    // `other`.
    base::Result<std::string> got = other.files["f"].at(0).Open();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "data");
  }
  // `other` has left scope, and with it the last owner of the file.
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MultipartTest, OpenFailsWhenTheFileIsGone) {
  FormResult form = ParseWhole(FilePart("f", "f", "data") + kEnd, 0);
  ASSERT_TRUE(form.ok()) << form.error().message();
  const MultipartFile& f = (*form)->files["f"].at(0);
  // Removes the spooled file behind the form's back, so Open must fail to open it.
  ASSERT_EQ(unlink(f.temp_path.c_str()), 0);
  EXPECT_FALSE(f.Open().ok());
}

// A file part kept in memory is read straight into its string; its
// delimiter may be cut anywhere by the reads, and lookalikes at its end
// must stay content.
TEST_F(MultipartTest, FilePartsReadInPlace) {
  // Each ending is a delimiter lookalike or a partial line end placed right before the real CRLF
  // and delimiter. The sizes lie just below, at and above 64 KiB and 256 KiB.
  const std::string endings[] = {"", "\r\n--XyZx", "\r\n--Xy", "\r", "\r\n",
                                 "\r\n--XyZ-"};
  const size_t sizes[] = {0, 1, 65400, 65530, 65536, 65600, 262100, 262144,
                          300000};
  for (size_t size : sizes) {
    for (const std::string& ending : endings) {
      std::string content(size, 'c');
      // A '\r' every 997 bytes gives the delimiter search many false starts of a line end.
      for (size_t i = 0; i < size; i += 997) content[i] = '\r';
      content += ending;
      std::string body = FilePart("f", "f.bin", content) + Field("t", "v") +
                         FilePart("g", "g.bin", ending) + kEnd;
      // The budget of 1 MiB exceeds every size here, so part f must stay in memory.
      FormResult form = ParseWhole(body, kMiB);
      ASSERT_TRUE(form.ok()) << size << ending << form.error().message();
      const MultipartFile& f = (*form)->files["f"].at(0);
      EXPECT_TRUE(f.temp_path.empty()) << size << ending;
      EXPECT_TRUE(f.content == content) << size << " " << ending;
      EXPECT_EQ((*form)->files["g"].at(0).content, ending) << size;
      EXPECT_EQ((*form)->values["t"], std::vector<std::string>{"v"}) << size;
      // Cut short inside the part.
      body.resize(FilePart("f", "f.bin", "").size() + size / 2);
      FormResult cut = ParseWhole(body, kMiB);
      ASSERT_FALSE(cut.ok()) << size << ending;
      EXPECT_EQ(cut.error().message(), "multipart: unexpected EOF in body")
          << size << ending;
    }
  }
  // The room (the budget) runs out before, inside or after the delimiter:
  // the part stays whole, in memory when it fits.
  const std::string content(100000, 'c');
  const std::string body = FilePart("f", "f.bin", content) + kEnd;
  // Budgets from 99998 to 100012 make the room run out just before, inside and just after the
  // delimiter. Only budgets of at least 100000 keep the part in memory.
  for (int64_t budget = 100000 - 2; budget <= 100000 + 12; ++budget) {
    FormResult form = ParseWhole(body, budget);
    ASSERT_TRUE(form.ok()) << budget << ": " << form.error().message();
    const MultipartFile& f = (*form)->files["f"].at(0);
    EXPECT_EQ(f.temp_path.empty(), budget >= 100000) << budget;
    base::Result<std::string> got = f.Open();
    ASSERT_TRUE(got.ok()) << budget;
    EXPECT_TRUE(*got == content) << budget;
  }
}

// Hands out the body in pieces of random size, and reports as remaining
// the exact rest, nothing, or less than the rest (as a reader that caps its
// hint does for a very long body).
class PieceReader : public http::BodyReader {
 public:
  // kExact reports the true rest, kNone reports nothing, and kShort reports half the rest.
  enum class Hint { kExact, kNone, kShort };
  PieceReader(std::string body, uint32_t seed, Hint hint)
      : body_(std::move(body)), rng_(seed), hint_(hint) {}
  boost::asio::awaitable<base::Result<size_t>> Read(char* data,
                                                    size_t size) override {
    // Half of the reads take 1 to 16 bytes and half up to 70000, so both tiny cuts and reads
    // longer than 64 KiB occur. The same seed replays the same sequence of sizes.
    size_t most = rng_() % 2 == 0 ? rng_() % 16 + 1 : rng_() % 70000 + 1;
    size_t n = std::min({size, body_.size() - offset_, most});
    std::copy_n(body_.data() + offset_, n, data);
    offset_ += n;
    co_return n;
  }
  std::optional<uint64_t> Remaining() const override {
    const size_t rest = body_.size() - offset_;
    switch (hint_) {
      case Hint::kExact:
        return rest;
      case Hint::kNone:
        return std::nullopt;
      case Hint::kShort:
        // Half the true rest: a parser must treat this as a hint, never as the exact length.
        return rest / 2;
    }
    return std::nullopt;
  }

 private:
  std::string body_;
  size_t offset_ = 0;
  std::mt19937 rng_;
  Hint hint_;
};

// All that a caller sees of a parse, as text: the error's message, or the
// values and, for each file part, its name, headers, whether it went to
// disk, and its content's size and hash.
std::string Describe(const FormResult& form) {
  // A failed parse is described by its message alone, so two parsers must fail with the same text.
  if (!form.ok()) return "error: " + form.error().message();
  std::string out;
  // std::map iterates in name order and each vector keeps send order, so equal forms always
  // produce equal text.
  for (const auto& [name, values] : (*form)->values) {
    out += "value " + name + ":";
    for (const std::string& v : values) out += " [" + v + "]";
    out += "\n";
  }
  for (const auto& [name, parts] : (*form)->files) {
    for (const MultipartFile& f : parts) {
      // Whether a part went to disk is part of the text, so both parsers must spool the same
      // parts.
      out += "file " + name + " " + f.filename + (f.temp_path.empty() ? " memory" : " disk");
      for (const auto& [key, values] : f.headers) {
        for (const std::string& v : values) out += " " + key + "=" + v;
      }
      base::Result<std::string> content = f.Open();
      // A file that cannot be read ends the description right there, which shows up as a
      // difference.
      if (!content.ok()) return out + " cannot open";
      // The size and a std::hash of the content stand in for content that may be hundreds of KB.
      out += " " + std::to_string(content->size()) + " " +
             std::to_string(std::hash<std::string>()(*content)) + "\n";
    }
  }
  return out;
}

// Content over the delimiter's own bytes, with delimiter lines and near
// misses planted; long enough at times to cross many reads.
std::string RandomContent(std::mt19937& rng) {
  size_t size = 0;
  // One quarter of contents are 0 to 7 bytes, one quarter 0 to 2999, and half 60000 to 209999.
  switch (rng() % 4) {
    case 0:
      size = rng() % 8;
      break;
    case 1:
      size = rng() % 3000;
      break;
    default:
      size = 60000 + rng() % 150000;
  }
  // The length 11 is given explicitly because the literal contains a NUL, where a C-string
  // constructor would stop.
  static const std::string alphabet = std::string("\r\n-XyZ \t\0\xffq", 11);
  std::string s(size, 'q');
  // Overwrites one byte every 1 to 64 positions with a random byte from the alphabet.
  for (size_t i = 0; i < size; i += 1 + rng() % 64) {
    s[i] = alphabet[rng() % alphabet.size()];
  }
  static const std::string plants[] = {"\r\n--XyZ", "\r\n--XyZ-", "\r\n--XyZ ",
                                       "\r\n--XyZx", "\r\n--Xy", "\r\n--XyZ\r\n"};
  // Inserts 0 to 3 plants at random offsets. replace with a count of 0 inserts without removing,
  // so the content grows.
  for (int n = rng() % 4; n > 0 && size > 0; --n) {
    const std::string& p = plants[rng() % std::size(plants)];
    s.replace(rng() % size, 0, p);
  }
  return s;
}

std::string RandomBody(std::mt19937& rng) {
  std::string body = rng() % 4 == 0 ? "preamble\r\n" : "";
  for (int parts = rng() % 5; parts > 0; --parts) {
    // The names come from only a, b and c, so repeated names, and names shared by text and file
    // parts, are common.
    std::string name(1, static_cast<char>('a' + rng() % 3));
    std::string content = RandomContent(rng);
    switch (rng() % 3) {
      case 0:
        body += Field(name, content);
        break;
      case 1:
        body += FilePart(name, "f.bin", content);
        break;
      default:
        body += FilePart(name, "g.json", content,
                         "Content-Type: application/json\r\n");
    }
  }
  body += kEnd;
  // About one body in five is truncated at a random point, and about one in five gets an epilogue
  // holding a delimiter that must be ignored.
  switch (rng() % 5) {
    case 0:
      body.resize(rng() % (body.size() + 1));  // truncated
      break;
    case 1:
      body += "epilogue\r\n--XyZ\r\n";
      break;
  }
  return body;
}

// The form parsed with file parts read in place and the fast delimiter
// search against the plain way, over generated bodies, budgets and ways of
// reading: same values, same files kept in the same places, same errors.
TEST_F(MultipartTest, InPlaceReadingMatchesThePlainWay) {
  // A fixed seed makes every round, and so every failure, reproducible.
  std::mt19937 rng(1717);
  const int64_t budgets[] = {0, 300, 100000, kMiB, 64 * kMiB};
  const PieceReader::Hint hints[] = {PieceReader::Hint::kExact,
                                     PieceReader::Hint::kNone,
                                     PieceReader::Hint::kShort};
  for (int round = 0; round < 300; ++round) {
    std::string body = RandomBody(rng);
    const int64_t budget = budgets[rng() % std::size(budgets)];
    const PieceReader::Hint hint = hints[rng() % std::size(hints)];
    const uint32_t seed = rng();
    // In a quarter of rounds max_files is 2, so bodies with three or more file parts must fail the
    // same way in both parsers.
    const int64_t max_files = rng() % 4 == 0 ? 2 : 0;
    auto parse = [&](bool fast, bool whole) {
      // Fresh readers on every call. The same seed and hint give identical piece sizes and hints
      // for the fast and the plain parse.
      PieceReader pieces(body, seed, hint);
      http::StringBodyReader all(body);
      http::BodyReader& reader =
          whole ? static_cast<http::BodyReader&>(all) : pieces;
      return Describe(RunToEnd(
          fast ? ParseMultipartForm(reader, kContentType, budget, max_files)
               : ParseMultipartFormPlain(reader, kContentType, budget,
                                         max_files)));
    };
    // The plain parser fed in pieces is the reference. The fast parser in pieces, and both parsers
    // fed the whole body, must match it.
    const std::string want = parse(false, false);
    EXPECT_EQ(parse(true, false), want) << "round " << round;
    EXPECT_EQ(parse(true, true), want) << "round " << round;
    EXPECT_EQ(parse(false, true), want) << "round " << round;
    // Each FormResult is destroyed inside Describe's full expression, so every spooled file must
    // already be gone before the next round.
    ASSERT_TRUE(TempFiles().empty()) << "round " << round;
  }
}

}  // namespace
}  // namespace kestrum::request
