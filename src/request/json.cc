// JSON decoding: the fast decoder for the common case, and the careful one
// on RapidJSON's iterative SAX reader for everything else.
#include "request/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"
#include "request/json_fast.h"

namespace kestrum::request {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The input stream handed to the reader. It presents `text` unchanged except
// for two rewrites that keep every byte offset valid:
//  - A \u escape naming a surrogate that is not part of a high/low pair is
//    presented as \uFFFD (same length), since the reader rejects a lone high
//    surrogate and would emit a lone low one as ill-formed UTF-8.
//  - Every complete number is presented as the single digit "0" (followed
//    by a blank where the text goes on with '.' or an exponent, which would
//    otherwise read on as part of it) and its real text is queued for the
//    handler, because the reader refuses numbers
//    beyond the range of a double even when it keeps number text, and
//    number text must survive at any size.
// The stream tracks string state from the characters the reader takes, and
// only looks ahead from the reader's position, so nothing after the first
// value is examined beyond a single lexeme.
class JSONSource {
 public:
  using Ch = char;

  explicit JSONSource(std::string_view text) : text_(text) {}

  Ch Peek() {
    if (sub_.empty() && pos_ < text_.size() && pos_ >= raw_until_ &&
        pos_ != checked_) {
      Check();
    }
    if (!sub_.empty()) return sub_[sub_index_];
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  Ch Take() {
    Ch c = Peek();
    if (!sub_.empty()) {
      if (++sub_index_ == sub_.size()) {
        sub_ = {};
        sub_index_ = 0;
        pos_ = sub_end_;
      }
    } else if (pos_ < text_.size()) {
      ++pos_;
    }
    Track(c);
    return c;
  }

  // While a rewrite is presented, pos_ stays at its start.
  size_t Tell() const { return pos_ + sub_index_; }

  // Only used by in-situ parsing, which this stream does not support.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  // The real text of the oldest number presented as "0" and not yet claimed.
  std::optional<std::string_view> PopNumber() {
    if (numbers_.empty()) return std::nullopt;
    std::string_view n = numbers_.front();
    numbers_.pop_front();
    return n;
  }

 private:
  void Track(Ch c) {
    if (!in_string_) {
      if (c == '"') in_string_ = true;
    } else if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
  }

  // Decides how the byte at pos_ is presented; runs once per position.
  void Check() {
    checked_ = pos_;
    char c = text_[pos_];
    if (!in_string_) {
      if (c == '-' || IsDigit(c)) LexNumber();
    } else if (c == '\\' && !escaped_) {
      CheckEscape();
    }
  }

  // Reads the JSON number grammar from pos_. On a fault the bytes up to and
  // including the offending one pass unchanged: the reader follows the same
  // grammar and fails on that byte.
  void LexNumber() {
    const size_t n = text_.size();
    size_t i = pos_;
    auto digit_at = [&](size_t k) { return k < n && IsDigit(text_[k]); };
    auto fail = [&](size_t at) { raw_until_ = at + 1; };
    if (text_[i] == '-') ++i;
    if (!digit_at(i)) return fail(i);
    if (text_[i] == '0') {
      ++i;
    } else {
      while (digit_at(i)) ++i;
    }
    if (i < n && text_[i] == '.') {
      ++i;
      if (!digit_at(i)) return fail(i);
      while (digit_at(i)) ++i;
    }
    if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
      ++i;
      if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
      if (!digit_at(i)) return fail(i);
      while (digit_at(i)) ++i;
    }
    numbers_.push_back(text_.substr(pos_, i - pos_));
    // The reader would take a '.' or an exponent after the stand-in "0" as
    // more of the same number; the blank ends it where the real one ends.
    const bool read_on =
        i < n && (text_[i] == '.' || text_[i] == 'e' || text_[i] == 'E');
    sub_ = read_on ? "0 " : "0";
    sub_end_ = i;
  }

  // The value of the \uXXXX escape at `at`, or -1.
  int EscapeAt(size_t at) const {
    if (at + 6 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') {
      return -1;
    }
    int v = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      int h = base::HexDigitValue(text_[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  void CheckEscape() {
    int v = EscapeAt(pos_);
    if (v < 0xD800 || v > 0xDFFF) return;
    if (v <= 0xDBFF) {
      int low = EscapeAt(pos_ + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        raw_until_ = pos_ + 12;  // a proper pair
        return;
      }
    }
    sub_ = "\\uFFFD";
    sub_end_ = pos_ + 6;
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t checked_ = SIZE_MAX;
  size_t raw_until_ = 0;  // bytes before this pass unchanged
  std::string_view sub_;  // the rewrite being presented, if any
  size_t sub_index_ = 0;
  size_t sub_end_ = 0;  // where the rewritten bytes end in text_
  bool in_string_ = false;
  bool escaped_ = false;
  std::deque<std::string_view> numbers_;
};

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string SanitizeUTF8(const char* data, size_t size) {
  std::string_view s(data, size);
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(size + 8);
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    if (r.rune == base::kRuneError && r.width == 1) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(s.substr(0, static_cast<size_t>(r.width)));
    }
    s.remove_prefix(static_cast<size_t>(r.width));
  }
  return out;
}

// Builds the DynamicValue tree from the reader's events without recursion.
class TreeBuilder {
 public:
  explicit TreeBuilder(JSONSource& source) : source_(source) {}

  bool Null() { return Add(DynamicValue::Null()); }
  bool Bool(bool b) { return Add(DynamicValue::Bool(b)); }
  // Numbers arrive only through RawNumber; these complete the handler.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char*, rapidjson::SizeType, bool) {
    std::optional<std::string_view> text = source_.PopNumber();
    if (!text) return false;
    return Add(DynamicValue::Number(std::string(*text)));
  }
  bool String(const char* s, rapidjson::SizeType size, bool) {
    return Add(DynamicValue::String(SanitizeUTF8(s, size)));
  }
  bool StartObject() { return Open(DynamicValue::Map(ValueMap::MakeSet())); }
  bool Key(const char* s, rapidjson::SizeType size, bool) {
    stack_.back().key = SanitizeUTF8(s, size);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(DynamicValue::List({})); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool too_deep() const { return too_deep_; }
  std::optional<DynamicValue>& root() { return root_; }

 private:
  struct Frame {
    DynamicValue value;  // a list or a map
    std::string key;     // the pending key of a map
  };

  bool Add(DynamicValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.kind() == DynamicValue::Kind::kList) {
      top.value.list().push_back(std::move(v));
    } else {
      // Insert replaces, so a repeated key keeps its last value.
      top.value.map().Insert(std::move(top.key), std::move(v));
      top.key.clear();
    }
    return true;
  }

  bool Open(DynamicValue container) {
    if (stack_.size() >= kMaxJSONDepth) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool Close() {
    DynamicValue v = std::move(stack_.back().value);
    stack_.pop_back();
    return Add(std::move(v));
  }

  JSONSource& source_;
  std::vector<Frame> stack_;
  std::optional<DynamicValue> root_;
  bool too_deep_ = false;
};

// The byte at `offset` for a message: 'x', or an escape such as '\x85'.
std::string DescribeByte(std::string_view text, size_t offset) {
  unsigned char c = static_cast<unsigned char>(text[offset]);
  switch (c) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F)
    return std::string("'") + static_cast<char>(c) + "'";
  return base::Format("'\\x%02x'", static_cast<unsigned>(c));
}

std::string DescribeError(rapidjson::ParseErrorCode code, size_t offset,
                          std::string_view text) {
  const bool at_end = offset >= text.size();
  if (code == rapidjson::kParseErrorDocumentEmpty && at_end) return "EOF";
  std::string what;
  auto invalid = [&](std::string_view context) {
    what = at_end ? "unexpected end of JSON input"
                  : "invalid character " + DescribeByte(text, offset) + " " +
                        std::string(context);
  };
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
    case rapidjson::kParseErrorValueInvalid:
      invalid("looking for beginning of value");
      break;
    case rapidjson::kParseErrorObjectMissName:
      invalid("looking for beginning of object key string");
      break;
    case rapidjson::kParseErrorObjectMissColon:
      invalid("after object key");
      break;
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      invalid("after object key:value pair");
      break;
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      invalid("after array element");
      break;
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
      invalid("in numeric literal");
      break;
    case rapidjson::kParseErrorStringMissQuotationMark:
      invalid("in string literal");
      break;
    case rapidjson::kParseErrorStringEscapeInvalid:
      // Reported at the backslash of a bad escape, or at a control byte.
      if (!at_end && text[offset] == '\\') {
        what = "invalid escape sequence in string literal";
      } else {
        invalid("in string literal");
      }
      break;
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      what = "invalid \\u escape in string literal";
      break;
    default:
      what = rapidjson::GetParseError_En(code);
      break;
  }
  return base::Format("%s at offset %d", what, offset);
}

}  // namespace

base::Result<DynamicValue> DecodeJSON(std::string_view text, Arena* arena) {
  if (std::optional<DynamicValue> fast = DecodeJSONFast(text, arena)) {
    return std::move(*fast);
  }
  return DecodeJSONCareful(text);
}

base::Result<DynamicValue> DecodeJSONCareful(std::string_view text) {
  JSONSource source(text);
  TreeBuilder builder(source);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseIterativeFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(source, builder);
  if (result.IsError()) {
    if (builder.too_deep()) {
      return base::Error::New(
          base::Format("exceeded maximum nesting depth of %d at offset %d",
                       kMaxJSONDepth, result.Offset()));
    }
    return base::Error::New(
        DescribeError(result.Code(), result.Offset(), text));
  }
  if (!builder.root()) return base::Error::New("EOF");
  return std::move(*builder.root());
}

base::Result<ValueMap> DecodeJSONObject(std::string_view text,
                                        Arena* arena) {
  base::Result<DynamicValue> value = DecodeJSON(text, arena);
  if (!value.ok()) return value.error();
  switch (value->kind()) {
    case DynamicValue::Kind::kMap:
      return std::move(value->map());
    case DynamicValue::Kind::kNull:
      return ValueMap();
    case DynamicValue::Kind::kList:
      return base::Error::New("cannot decode JSON array into an object");
    case DynamicValue::Kind::kString:
      return base::Error::New("cannot decode JSON string into an object");
    case DynamicValue::Kind::kNumber:
      return base::Error::New("cannot decode JSON number into an object");
    case DynamicValue::Kind::kBool:
      return base::Error::New("cannot decode JSON boolean into an object");
  }
  return base::Error::New("cannot decode JSON value into an object");
}

}  // namespace kestrum::request
