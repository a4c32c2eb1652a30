// The lexer of rule expressions.
#include "lang/expr_lexer.h"

#include <utility>

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"

namespace kestrum::lang::expr {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

}  // namespace

Token Lexer::Next() {
  // Once a scan fails, every later call returns the same error token, so reading cannot continue
  // past a lexing error.
  if (failed_) return error_;
  while (i_ < src_.size() && IsSpace(src_[i_])) Step();
  Token token;
  token.pos = pos_;
  // At the end of input the default token is returned, placed after any trailing whitespace.
  if (i_ == src_.size()) return token;
  base::Error err = Scan(token);
  if (!err.ok()) {
    failed_ = true;
    error_.type = TokenType::kError;
    error_.text = err.message();
    error_.pos = token.pos;
    return error_;
  }
  return token;
}

char Lexer::Peek(size_t ahead) const {
  // Past the end this gives '\0', which no character test accepts, so lookahead near the end needs
  // no length check.
  return i_ + ahead < src_.size() ? src_[i_ + ahead] : '\0';
}

// Consumes one code point, keeping the position up to date.
void Lexer::Step() {
  // Lines and columns count from 1 and columns count code points, not bytes: "é" advances the
  // column by one.
  if (src_[i_] == '\n') {
    ++pos_.line;
    pos_.column = 1;
    ++i_;
    return;
  }
  base::DecodedRune r = base::DecodeRune(src_.substr(i_));
  i_ += static_cast<size_t>(r.width);
  ++pos_.column;
}

// Consumes `n` ASCII characters of an operator.
void Lexer::Punct(Token& token, TokenType type, size_t n) {
  token.type = type;
  token.text = std::string(src_.substr(i_, n));
  // Stepping rather than adding n keeps pos_ current; every operator passed here is single-byte
  // ASCII.
  for (size_t k = 0; k < n; ++k) Step();
}

base::Error Lexer::Scan(Token& token) {
  char c = Peek();
  // Names are ASCII letters, digits and underscores, never starting with a digit; keywords are not
  // told apart here.
  if (IsNameStart(c)) {
    size_t start = i_;
    while (i_ < src_.size() && IsNameChar(src_[i_])) Step();
    token.type = TokenType::kName;
    token.text = std::string(src_.substr(start, i_ - start));
    return {};
  }
  if (IsDigit(c)) return Number(token);
  if (c == '"' || c == '\'') return String(token);
  switch (c) {
    case '(':
      Punct(token, TokenType::kLParen, 1);
      return {};
    case ')':
      Punct(token, TokenType::kRParen, 1);
      return {};
    case '[':
      Punct(token, TokenType::kLBracket, 1);
      return {};
    case ']':
      Punct(token, TokenType::kRBracket, 1);
      return {};
    case '{':
      Punct(token, TokenType::kLBrace, 1);
      return {};
    case '}':
      Punct(token, TokenType::kRBrace, 1);
      return {};
    case ',':
      Punct(token, TokenType::kComma, 1);
      return {};
    case ':':
      Punct(token, TokenType::kColon, 1);
      return {};
    case '.':
      Punct(token, TokenType::kDot, 1);
      return {};
    case '+':
      Punct(token, TokenType::kPlus, 1);
      return {};
    case '-':
      Punct(token, TokenType::kMinus, 1);
      return {};
    case '*':
      Punct(token, TokenType::kStar, 1);
      return {};
    case '/':
      Punct(token, TokenType::kSlash, 1);
      return {};
    case '%':
      Punct(token, TokenType::kPercent, 1);
      return {};
    case '?':
      if (Peek(1) == '?') {
        Punct(token, TokenType::kCoalesce, 2);
      } else if (Peek(1) == '.' && Peek(2) == '[') {
        Punct(token, TokenType::kSafeBracket, 3);
      } else if (Peek(1) == '.') {
        Punct(token, TokenType::kSafeDot, 2);
      } else {
        Punct(token, TokenType::kQuestion, 1);
      }
      return {};
    case '=':
      if (Peek(1) == '=') {
        Punct(token, TokenType::kEq, 2);
        return {};
      }
      // A single "=", "&" or "|" is no operator and falls to the unexpected-character error below.
      break;
    case '!':
      if (Peek(1) == '=') {
        Punct(token, TokenType::kNe, 2);
      } else {
        Punct(token, TokenType::kBang, 1);
      }
      return {};
    case '<':
      if (Peek(1) == '=') {
        Punct(token, TokenType::kLe, 2);
      } else {
        Punct(token, TokenType::kLt, 1);
      }
      return {};
    case '>':
      if (Peek(1) == '=') {
        Punct(token, TokenType::kGe, 2);
      } else {
        Punct(token, TokenType::kGt, 1);
      }
      return {};
    case '&':
      if (Peek(1) == '&') {
        Punct(token, TokenType::kAndAnd, 2);
        return {};
      }
      break;
    case '|':
      if (Peek(1) == '|') {
        Punct(token, TokenType::kOrOr, 2);
        return {};
      }
      break;
    default:
      break;
  }
  // The whole offending code point is quoted, not just its first byte.
  base::DecodedRune r = base::DecodeRune(src_.substr(i_));
  return ErrorAt(pos_,
                 base::Format("unexpected character %q",
                              src_.substr(i_, static_cast<size_t>(r.width))));
}

// digits [. digits] [(e|E) [+|-] digits]
base::Error Lexer::Number(Token& token) {
  // Numbers carry no sign, a leading minus being its own token, and the text is kept as written.
  size_t start = i_;
  Pos start_pos = pos_;
  while (IsDigit(Peek())) Step();
  // A dot not followed by a digit is member access, not a fraction.
  if (Peek() == '.' && IsDigit(Peek(1))) {
    Step();
    while (IsDigit(Peek())) Step();
  }
  if (Peek() == 'e' || Peek() == 'E') {
    Step();
    if (Peek() == '+' || Peek() == '-') Step();
    // An exponent without digits swallows following name characters, so "2ex" fails as one
    // malformed number "2ex" reported at its start.
    if (!IsDigit(Peek())) {
      while (IsNameChar(Peek())) Step();
      return ErrorAt(start_pos, base::Format("malformed number %s",
                                             src_.substr(start, i_ - start)));
    }
    while (IsDigit(Peek())) Step();
  }
  token.type = TokenType::kNumber;
  token.text = std::string(src_.substr(start, i_ - start));
  return {};
}

// Reads the four hex digits of a \u escape; -1 when they are missing.
int Lexer::Hex4() {
  // All four characters are checked before any is consumed, so failure leaves the position
  // unchanged; success gives 0 to 0xFFFF.
  if (i_ + 4 > src_.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = base::HexDigitValue(src_[i_ + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  for (int k = 0; k < 4; ++k) Step();
  return v;
}

base::Error Lexer::String(Token& token) {
  Pos start_pos = pos_;
  // Only the opening quote closes the string, so 'a"b' needs no escape.
  char quote = Peek();
  Step();
  std::string value;
  while (true) {
    // Running out of input, even just after a backslash, reports the opening quote's position.
    if (i_ >= src_.size()) return ErrorAt(start_pos, "unterminated string");
    char c = src_[i_];
    if (c == quote) {
      Step();
      break;
    }
    if (c != '\\') {
      // Ordinary characters are copied raw, a whole code point at a time.
      size_t start = i_;
      Step();
      value.append(src_.substr(start, i_ - start));
      continue;
    }
    Pos escape_pos = pos_;
    Step();
    if (i_ >= src_.size()) return ErrorAt(start_pos, "unterminated string");
    char e = src_[i_];
    switch (e) {
      case '"':
      case '\'':
      case '\\':
        value.push_back(e);
        Step();
        break;
      case 'n':
        value.push_back('\n');
        Step();
        break;
      case 'r':
        value.push_back('\r');
        Step();
        break;
      case 't':
        value.push_back('\t');
        Step();
        break;
      case 'u': {
        Step();
        int cp = Hex4();
        if (cp < 0) return ErrorAt(escape_pos, "malformed \\u escape");
        // A surrogate pair written as two escapes is one code point; a
        // lone surrogate becomes U+FFFD.
        if (cp >= 0xD800 && cp < 0xDC00 && Peek() == '\\' && Peek(1) == 'u') {
          size_t save_i = i_;
          Pos save_pos = pos_;
          Step();
          Step();
          int low = Hex4();
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            // When the second escape is no low surrogate, the position is rewound so it is read
            // again as an escape of its own.
            i_ = save_i;
            pos_ = save_pos;
          }
        }
        base::AppendRune(value, static_cast<char32_t>(cp));
        break;
      }
      default: {
        base::DecodedRune r = base::DecodeRune(src_.substr(i_));
        // Escape errors point at the backslash, not the string's start.
        return ErrorAt(
            escape_pos,
            base::Format("invalid escape \\%s in string",
                         src_.substr(i_, static_cast<size_t>(r.width))));
      }
    }
  }
  token.type = TokenType::kString;
  token.text = std::move(value);
  return {};
}

base::Error ErrorAt(Pos pos, std::string_view message) {
  // For example "unterminated string (1:5)".
  return base::Error::New(
      base::Format("%s (%d:%d)", message, pos.line, pos.column));
}

std::string DescribeToken(const Token& token) {
  switch (token.type) {
    case TokenType::kEnd:
      return "end of expression";
    case TokenType::kError:
      // An error token's text is already the full message, so no prefix is added.
      return token.text;
    case TokenType::kName:
      return "name " + token.text;
    case TokenType::kNumber:
      return "number " + token.text;
    case TokenType::kString:
      return "string " + base::Quote(token.text);
    default:
      // Operators are described by their quoted source text.
      return base::Quote(token.text);
  }
}

}  // namespace kestrum::lang::expr
