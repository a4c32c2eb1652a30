// Content-type sniffing: signature tables tried in order over the first
// bytes of a body.
#include "http/mime.h"

#include <cstdint>

namespace kestrum::http {
namespace {

using namespace std::string_view_literals;

// Only this many leading bytes are looked at.
constexpr size_t kSniffLength = 512;

constexpr std::string_view kTextUTF8 = "text/plain; charset=utf-8";

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that do not occur in text.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) ||
         (c >= 0x1C && c <= 0x1F);
}

std::string_view SkipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) {
    ++i;
  }
  return data.substr(i);
}

// A fixed byte pattern at the start of the data. Where `mask` is given it has
// the pattern's length and only the bits set in it are compared; the data
// must still be as long as the pattern.
struct Signature {
  std::string_view pattern;
  std::string_view type;
  std::string_view mask = {};
  bool skip_whitespace = false;
};

bool Matches(const Signature& sig, std::string_view data) {
  if (sig.skip_whitespace) data = SkipWhitespace(data);
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    if (!sig.mask.empty()) b &= static_cast<unsigned char>(sig.mask[i]);
    if (b != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

// Tags that mark HTML when they open the data (after white space), in any
// letter case, followed by a space or '>'.
constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML",
    "<HTML",
    "<HEAD",
    "<SCRIPT",
    "<IFRAME",
    "<H1",
    "<DIV",
    "<FONT",
    "<TABLE",
    "<A",
    "<STYLE",
    "<TITLE",
    "<B",
    "<BODY",
    "<BR",
    "<P",
    "<!--",
};

bool MatchesHTMLTag(std::string_view tag, std::string_view data) {
  data = SkipWhitespace(data);
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char got = static_cast<unsigned char>(data[i]);
    // Tags are written upper case; clearing bit 5 upper-cases a letter.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (got != want) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

constexpr std::string_view kRIFFMask =
    "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// Signatures tried after the HTML tags, in order; the audio and video group
// keeps the order the sniffing rules prescribe.
constexpr Signature kSignatures[] = {
    {"<?xml", "text/xml; charset=utf-8", {}, true},
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    // Byte order marks.
    {"\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be",
     "\xFF\xFF\x00\x00"sv},
    {"\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le",
     "\xFF\xFF\x00\x00"sv},
    {"\xEF\xBB\xBF\x00"sv, kTextUTF8, "\xFF\xFF\xFF\x00"sv},
    // Images.
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp",
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    // Audio and video; MP4 and WebM follow in DetectContentType.
    {".snd", "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "audio/aiff", kRIFFMask},
    {"ID3", "audio/mpeg"},
    {"OggS\x00"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "video/avi", kRIFFMask},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave", kRIFFMask},
};

constexpr Signature kWebM = {"\x1A\x45\xDF\xA3", "video/webm"};

constexpr Signature kFontsAndArchives[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO", "font/otf"},
    {"ttcf", "font/collection"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

uint32_t BigEndian32(std::string_view b) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
}

// An ISO base media file whose first box is an "ftyp" box that names an
// "mp4" brand, as major brand or among the compatible brands.
bool IsMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box_size = BigEndian32(data);
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t at = 8; at < box_size; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// An Embedded OpenType font: "LP" at offset 34.
bool IsEOT(std::string_view data) {
  return data.size() >= 36 && data.substr(34, 2) == "LP";
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  for (std::string_view tag : kHTMLTags) {
    if (MatchesHTMLTag(tag, data)) return "text/html; charset=utf-8";
  }
  for (const Signature& sig : kSignatures) {
    if (Matches(sig, data)) return std::string(sig.type);
  }
  if (IsMP4(data)) return "video/mp4";
  if (Matches(kWebM, data)) return std::string(kWebM.type);
  if (IsEOT(data)) return "application/vnd.ms-fontobject";
  for (const Signature& sig : kFontsAndArchives) {
    if (Matches(sig, data)) return std::string(sig.type);
  }
  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) {
      return "application/octet-stream";
    }
  }
  return std::string(kTextUTF8);
}

}  // namespace kestrum::http
