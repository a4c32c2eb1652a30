// Tests of content-type sniffing.
#include "http/mime.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

namespace kestrum::http {
namespace {

using namespace std::string_literals;

// Plain C strings, compared with EXPECT_EQ against the std::string that DetectContentType returns.
constexpr const char* kHTML = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

// Several rows pin down edge rules. ESC (0x1B) is not a binary byte, so "text with controls" stays
// text. 0x0B is neither skipped before a tag nor allowed in text. "<pre>" fails "<P" because the
// byte after a tag must be a space or '>'. For the MP4 rows, a box size of 0x14 (20) fits the 20
// bytes of data, while 0x18 (24) does not. With a box size of 0x10, only offset 8 is scanned,
// since the brand at 12 is the minor version. Rejected ftyp data then falls to binary through its
// 0x00 bytes.
TEST(DetectContentTypeTest, Table) {
  struct {
    std::string name;
    std::string data;
    std::string want;
  } cases[] = {
      {"empty", "", kText},
      {"OK body", "OK", kText},
      {"not-found body", "Hook not found.", kText},
      {"text with controls", "a\tb\r\nc\x1b[0m", kText},
      {"UTF-8 text", "h\xc3\xa9llo", kText},

      {"doctype", "<!DOCTYPE HTML><html>", kHTML},
      {"leading white space", " \t\r\n\x0c<html>", kHTML},
      {"mixed case", "<HtMl>", kHTML},
      {"tag then space", "<p class=x>", kHTML},
      {"comment", "<!-- note -->", kHTML},
      {"one-letter tag", "<b>bold</b>", kHTML},
      {"tag not terminated", "<html", kText},
      {"longer tag name", "<pre>", kText},
      {"vertical tab is no white space", "\x0b<html>", kBinary},

      {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"xml after white space", "\n <?xml", "text/xml; charset=utf-8"},
      {"xml is case sensitive", "<?XML", kText},

      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xff\xfeh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xef\xbb\xbfhi", kText},
      {"bom too short", "\xfe\xff", kText},

      {"png", "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0\x00\x10JFIF"s, "image/jpeg"},
      {"gif", "GIF89a\x01\x00"s, "image/gif"},
      {"bmp", "BM\x36\x00"s, "image/bmp"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"avi",
       "RIFF\x24\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"aiff",
       "FORM\x00\x00\x00\x10"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3", "ID3\x04\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"au", ".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"webm", "\x1a\x45\xdf\xa3\x9f"s, "video/webm"},
      {"mp4 major brand",
       "\x00\x00\x00\x14"
       "ftypmp42\x00\x00\x00\x00isom"s,
       "video/mp4"},
      {"mp4 compatible brand",
       "\x00\x00\x00\x14"
       "ftypisom\x00\x00\x00\x00mp41"s,
       "video/mp4"},
      {"ftyp without mp4 brand",
       "\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x00\x00qt  "s,
       kBinary},
      {"mp4 box longer than data",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00isom"s,
       kBinary},
      {"mp4 minor version is no brand",
       "\x00\x00\x00\x10"
       "ftypisom"
       "mp42"s,
       kBinary},

      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"otf", "OTTO\x00\x0a"s, "font/otf"},
      {"ttf", "\x00\x01\x00\x00\x00\x0f"s, "font/ttf"},
      {"eot", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},

      {"gzip", "\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1a\x07\x00\xcf"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1a\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"binary", "\x00\x01\x02\x03"s, kBinary},
      {"binary after text", "hello\x00"s, kBinary},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectContentType(c.data), c.want)
        << c.name << ": " << base::Quote(c.data);
  }
}

// Checks that sniffing stops at 512 bytes, both for binary bytes and for HTML tags.
TEST(DetectContentTypeTest, LooksAtFirst512BytesOnly) {
  std::string text(512, 'a');
  // The NUL at index 512 lies outside the window; with one 'a' fewer it sits at 511 and makes the
  // body binary.
  EXPECT_EQ(DetectContentType(text + '\x00'), kText);
  EXPECT_EQ(DetectContentType(text.substr(1) + '\x00'), kBinary);
  // White space that pushes a tag past the window hides it.
  EXPECT_EQ(DetectContentType(std::string(510, ' ') + "<html>"), kText);
  EXPECT_EQ(DetectContentType(std::string(506, ' ') + "<html>"), kHTML);
}

}  // namespace
}  // namespace kestrum::http
