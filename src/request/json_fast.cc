// The fast JSON decoder: a single pass with SSE2 string scanning that gives
// up on anything the careful decoder would repair or report.
#include "request/json_fast.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/strings.h"
#include "request/json.h"

namespace kestrum::request {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The first byte in [p, end) that a string cannot copy as it stands: a
// quote, a backslash, a control byte or a byte of a multi-byte sequence.
// Returns `end` when there is none.
const char* FindSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare: bytes from 0x80 up count as negative, so one test
    // finds both control bytes and the bytes of multi-byte sequences.
    __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmplt_epi8(v, space));
    if (int mask = _mm_movemask_epi8(hits); mask != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    p += 16;
  }
#endif
  while (p < end && IsPlain(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The first byte in [p, end) that is not JSON white space, or `end`.
// Indented text has runs of it at every line start.
const char* SkipSpaceRun(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i blank = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, newline)),
        _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, cr)));
    unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFF;
    if (other != 0) return p + __builtin_ctz(other);
    p += 16;
  }
#endif
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

// The value of the four hex digits at `p`, or -1.
int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = base::HexDigitValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

class Parser {
 public:
  Parser(std::string_view text, Arena* arena)
      : p_(text.data()), end_(text.data() + text.size()), arena_(arena) {
    members_.reserve(64);
    items_.reserve(32);
    frames_.reserve(16);
  }

  std::optional<DynamicValue> Parse();

 private:
  struct Frame {
    bool map;
    size_t start;  // where the container's members or items start
  };

  void SkipSpace() {
    // Mostly there is none, or a single space.
    if (p_ < end_ && *p_ == ' ') ++p_;
    if (p_<end_&& static_cast<unsigned char>(*p_)> ' ') return;
    p_ = SkipSpaceRun(p_, end_);
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Where the value that starts next goes: the pending member of the
  // innermost map, a new item of the innermost list, or the root.
  DynamicValue& Slot() {
    if (frames_.empty()) return root_;
    if (frames_.back().map) return members_.back().second;
    return items_.emplace_back();
  }

  bool Key();
  bool String(std::string_view* out);
  bool Escape(std::string& out);
  bool Number();
  void Close();

  const char* p_;
  const char* const end_;
  Arena* const arena_;  // where texts and arrays go; null for the heap
  // The members and items of the open containers, innermost last; a
  // closing container takes its own off the end.
  std::vector<ValueMap::Entry> members_;
  std::vector<DynamicValue> items_;
  std::vector<Frame> frames_;
  DynamicValue root_;
  std::string scratch_;  // a string with escapes, decoded so far
};

std::optional<DynamicValue> Parser::Parse() {
  while (true) {
    // A value starts here.
    SkipSpace();
    if (p_ == end_) return std::nullopt;
    switch (*p_) {
      case '{':
      case '[': {
        const bool map = *p_ == '{';
        // Empty containers count towards the depth as well.
        if (frames_.size() >= kMaxJSONDepth) return std::nullopt;
        ++p_;
        SkipSpace();
        if (p_ < end_ && *p_ == (map ? '}' : ']')) {
          ++p_;
          Slot() = map ? DynamicValue::Map(ValueMap::MakeSet())
                       : DynamicValue::List({});
          break;
        }
        frames_.push_back(Frame{map, map ? members_.size() : items_.size()});
        if (map && !Key()) return std::nullopt;
        continue;
      }
      case '"': {
        std::string_view s;
        if (!String(&s)) return std::nullopt;
        Slot() = arena_ != nullptr ? DynamicValue::StringIn(*arena_, s)
                                   : DynamicValue::String(std::string(s));
        break;
      }
      case 't':
        if (!Literal("true")) return std::nullopt;
        Slot() = DynamicValue::Bool(true);
        break;
      case 'f':
        if (!Literal("false")) return std::nullopt;
        Slot() = DynamicValue::Bool(false);
        break;
      case 'n':
        if (!Literal("null")) return std::nullopt;
        Slot() = DynamicValue::Null();
        break;
      default:
        if (!Number()) return std::nullopt;
        break;
    }
    // A value ended: close what it completes, up to the next value. Nothing
    // after the outermost value is looked at.
    while (true) {
      if (frames_.empty()) return std::move(root_);
      SkipSpace();
      if (p_ == end_) return std::nullopt;
      const Frame& top = frames_.back();
      const char c = *p_++;
      if (c == ',') {
        if (top.map && !Key()) return std::nullopt;
        break;
      }
      if (c != (top.map ? '}' : ']')) return std::nullopt;
      Close();
    }
  }
}

// Reads `"key" :` up to the value, into a new pending member.
bool Parser::Key() {
  SkipSpace();
  if (p_ == end_ || *p_ != '"') return false;
  std::string_view key;
  if (!String(&key)) return false;
  members_.emplace_back().first.assign(key);
  SkipSpace();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  return true;
}

// Reads the string at p_ into *out, a view of the input or, when it holds
// escapes, of scratch_ (valid until the next string).
bool Parser::String(std::string_view* out) {
  ++p_;                  // the opening quote
  const char* run = p_;  // start of the bytes not yet copied
  bool escaped = false;
  while (true) {
    const char* q = FindSpecial(p_, end_);
    if (q == end_) return false;
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      if (escaped) {
        scratch_.append(run, q);
        *out = scratch_;
      } else {
        *out = std::string_view(run, static_cast<size_t>(q - run));
      }
      p_ = q + 1;
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(run, q);
      p_ = q;
      if (!Escape(scratch_)) return false;
      run = p_;
      continue;
    }
    if (c < 0x20) return false;
    // A multi-byte sequence, copied as it stands once it is well-formed.
    base::DecodedRune r =
        base::DecodeRune(std::string_view(q, static_cast<size_t>(end_ - q)));
    if (r.rune == base::kRuneError && r.width == 1) return false;
    p_ = q + r.width;
  }
}

// Decodes the escape at p_ onto `out`. Lone surrogates are left to the
// careful decoder.
bool Parser::Escape(std::string& out) {
  if (end_ - p_ < 2) return false;
  char c = p_[1];
  p_ += 2;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out.push_back(c);
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  if (end_ - p_ < 4) return false;
  int v = Hex4(p_);
  if (v < 0) return false;
  p_ += 4;
  char32_t rune = static_cast<char32_t>(v);
  if (v >= 0xD800 && v <= 0xDFFF) {
    if (v > 0xDBFF || end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') {
      return false;
    }
    int low = Hex4(p_ + 2);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    p_ += 6;
    rune =
        0x10000 + ((rune - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
  }
  base::AppendRune(out, rune);
  return true;
}

bool Parser::Number() {
  const char* start = p_;
  auto digits = [&] {
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ < end_ && IsDigit(*p_)) ++p_;
    return true;
  };
  if (*p_ == '-') ++p_;
  if (p_ < end_ && *p_ == '0') {
    ++p_;
  } else if (!digits()) {
    return false;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (!digits()) return false;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits()) return false;
  }
  // The careful decoder reads a fraction or exponent that follows as more
  // of the number, even after a complete one: "1e5.5" is not "1e5" there.
  if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  const std::string_view literal(start, static_cast<size_t>(p_ - start));
  Slot() = arena_ != nullptr ? DynamicValue::NumberIn(*arena_, literal)
                             : DynamicValue::Number(std::string(literal));
  return true;
}

void Parser::Close() {
  const Frame f = frames_.back();
  frames_.pop_back();
  DynamicValue container;
  if (f.map) {
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(f.start);
    container = DynamicValue::Map(ValueMap::MakeSet(
        &*first, members_.data() + members_.size(), arena_));
    members_.erase(first, members_.end());
  } else {
    auto first = items_.begin() + static_cast<std::ptrdiff_t>(f.start);
    DynamicList list{ArenaAllocator<DynamicValue>(arena_)};
    list.reserve(static_cast<size_t>(items_.end() - first));
    list.insert(list.end(), std::make_move_iterator(first),
                std::make_move_iterator(items_.end()));
    container = DynamicValue::List(std::move(list));
    items_.erase(first, items_.end());
  }
  Slot() = std::move(container);
}

}  // namespace

std::optional<DynamicValue> DecodeJSONFast(std::string_view text,
                                           Arena* arena) {
  return Parser(text, arena).Parse();
}

}  // namespace kestrum::request
