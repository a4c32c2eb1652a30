// The template lexer: text runs, trim markers, comments and action tokens.
#include "lang/template_lexer.h"

#include <cctype>
#include <utility>

#include "base/format.h"
#include "base/strings.h"

namespace kestrum::lang::tmpl {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

// Only these four bytes count as space, so a form feed or vertical tab inside an action is an
// unrecognized character.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the identifier character at the front of `s`, or 0: ASCII
// letters, digits and '_', and printable non-ASCII code points.
size_t IdentCharWidth(std::string_view s) {
  // Returning 0 at the end of input is what stops the scanning loops that call this.
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    return (std::isalnum(c) != 0 || c == '_') ? 1 : 0;
  }
  // A sequence that decodes to kRuneError, or an unprintable rune, ends the identifier.
  base::DecodedRune r = base::DecodeRune(s);
  if (r.rune == base::kRuneError || !base::IsPrintRune(r.rune)) return 0;
  return static_cast<size_t>(r.width);
}

// Matching is exact and case-sensitive; "true" and "false" share kBool, and the parser tells them
// apart by the token text. Any other word is an identifier.
TokenType KeywordType(std::string_view word) {
  struct Keyword {
    std::string_view word;
    TokenType type;
  };
  static constexpr Keyword kKeywords[] = {
      {"if", TokenType::kIf},
      {"else", TokenType::kElse},
      {"end", TokenType::kEnd},
      {"range", TokenType::kRange},
      {"with", TokenType::kWith},
      {"break", TokenType::kBreak},
      {"continue", TokenType::kContinue},
      {"nil", TokenType::kNil},
      {"true", TokenType::kBool},
      {"false", TokenType::kBool},
  };
  for (const Keyword& k : kKeywords) {
    if (k.word == word) return k.type;
  }
  return TokenType::kIdentifier;
}

}  // namespace

// The token spans from start up to the current pos_, so callers advance pos_ before calling this.
Token Lexer::Make(TokenType type, size_t start) const {
  return Token{type, start, input_.substr(start, pos_ - start)};
}

// Moving to kDone with pos_ at the end makes every later Next return kEOF. The token's text views
// error_, which nothing changes afterwards, so the view lasts as long as the lexer.
Token Lexer::Fail(size_t pos, std::string message) {
  error_ = std::move(message);
  state_ = State::kDone;
  pos_ = input_.size();
  return Token{TokenType::kError, pos, error_};
}

// Matches one space byte, then '-', then "}}": four bytes, such as " -}}" or "\n-}}". A "-}}" with
// no space before it does not match.
bool Lexer::AtTrimmedRightDelim(size_t at) const {
  return at < input_.size() && IsSpace(input_[at]) &&
         input_.substr(at + 1).starts_with("-") &&
         input_.substr(at + 2).starts_with(kRightDelim);
}

Token Lexer::Next() {
  switch (state_) {
    case State::kText:
      return LexText();
    case State::kAction:
      return LexAction();
    case State::kDone:
      break;
  }
  return Token{TokenType::kEOF, input_.size(), {}};
}

Token Lexer::LexText() {
  // Loops only past comments, which yield no token of their own.
  for (;;) {
    // After " -}}", all leading white space of the next text run is dropped, so a run of only
    // white space can end up empty.
    if (trim_next_text_) {
      while (pos_ < input_.size() && IsSpace(input_[pos_])) ++pos_;
      trim_next_text_ = false;
    }
    size_t start = pos_;
    size_t delim = input_.find(kLeftDelim, pos_);
    // With no further "{{", the rest of the input is one text run; an empty rest gives kEOF at
    // once.
    if (delim == std::string_view::npos) {
      pos_ = input_.size();
      state_ = State::kDone;
      if (start < pos_) return Make(TokenType::kText, start);
      return Token{TokenType::kEOF, pos_, {}};
    }
    // "{{- " trims the white space before it; "{{-3" is a number.
    bool trim = delim + 3 < input_.size() && input_[delim + 2] == '-' &&
                IsSpace(input_[delim + 3]);
    // With a trim marker the run loses its trailing white space: "a \n{{- x}}" leaves the text
    // "a".
    size_t text_end = delim;
    if (trim) {
      while (text_end > start && IsSpace(input_[text_end - 1])) --text_end;
    }
    // Skips "{{" and, with a trim marker, the '-' and the space after it: for "{{- x" at offset 5,
    // after is 9.
    size_t after = delim + kLeftDelim.size() + (trim ? 2 : 0);
    // Built before it is known whether a comment or an action follows, so both paths below can
    // return it.
    Token text{TokenType::kText, start, input_.substr(start, text_end - start)};
    if (input_.substr(after).starts_with(kLeftComment)) {
      size_t close = input_.find(kRightComment, after + kLeftComment.size());
      if (close == std::string_view::npos) {
        return Fail(delim, "unclosed comment");
      }
      size_t end = close + kRightComment.size();
      if (AtTrimmedRightDelim(end)) {
        end += 2 + kRightDelim.size();
        trim_next_text_ = true;
      } else if (input_.substr(end).starts_with(kRightDelim)) {
        end += kRightDelim.size();
      } else {
        return Fail(delim, "comment ends before closing delimiter");
      }
      // A comment yields no token: the text before it is returned if non-empty, else the loop goes
      // on lexing after it. Text on the two sides of a comment comes out as separate kText tokens.
      pos_ = end;
      if (!text.text.empty()) return text;
      continue;
    }
    // The state moves to kAction even when a text token goes out first; pending_left_delim_ then
    // makes the next LexAction call emit the left delimiter before any action token.
    pos_ = after;
    state_ = State::kAction;
    action_start_ = delim;
    paren_depth_ = 0;
    if (!text.text.empty()) {
      pending_left_delim_ = true;
      return text;
    }
    // Its text is "{{", or "{{- " with the space included.
    return Token{TokenType::kLeftDelim, delim,
                 input_.substr(delim, after - delim)};
  }
}

Token Lexer::LexAction() {
  if (pending_left_delim_) {
    pending_left_delim_ = false;
    return Token{TokenType::kLeftDelim, action_start_,
                 input_.substr(action_start_, pos_ - action_start_)};
  }
  // Running out of input inside an action is reported at the action's "{{".
  if (pos_ >= input_.size()) return Fail(action_start_, "unclosed action");
  size_t start = pos_;
  // Checked before the space run, so " -}}" is taken as a trimmed delimiter, not as a space
  // followed by a number starting with '-'.
  bool trimmed = AtTrimmedRightDelim(pos_);
  if (trimmed || input_.substr(pos_).starts_with(kRightDelim)) {
    // A paren still open at "}}" fails here, at the delimiter.
    if (paren_depth_ > 0) return Fail(pos_, "unclosed left paren");
    pos_ += kRightDelim.size() + (trimmed ? 2 : 0);
    trim_next_text_ = trimmed;
    state_ = State::kText;
    return Make(TokenType::kRightDelim, start);
  }
  char c = input_[pos_];
  if (IsSpace(c)) {
    // The run stops short of a " -}}", so the next call still finds the trimmed delimiter: in "x
    // \t -}}" the run is " \t".
    while (pos_ < input_.size() && IsSpace(input_[pos_]) &&
           !AtTrimmedRightDelim(pos_)) {
      ++pos_;
    }
    return Make(TokenType::kSpace, start);
  }
  switch (c) {
    case '=':
      ++pos_;
      return Make(TokenType::kAssign, start);
    case ':':
      // A lone ':' is an error; only ":=" is a token.
      if (!input_.substr(pos_).starts_with(":=")) {
        return Fail(pos_, "expected :=");
      }
      pos_ += 2;
      return Make(TokenType::kDeclare, start);
    case '|':
      ++pos_;
      return Make(TokenType::kPipe, start);
    case ',':
      ++pos_;
      return Make(TokenType::kComma, start);
    case '(':
      ++pos_;
      ++paren_depth_;
      return Make(TokenType::kLeftParen, start);
    case ')':
      // Unbalanced right parens are caught here, so the parser never sees one without an open
      // paren.
      if (paren_depth_ == 0) return Fail(pos_, "unexpected right paren");
      ++pos_;
      --paren_depth_;
      return Make(TokenType::kRightParen, start);
    case '"':
      return LexQuote();
    case '`':
      return LexRawQuote();
    case '$':
      // A bare "$" is a valid variable token, and digits may follow, as in "$1".
      ++pos_;
      while (size_t w = IdentCharWidth(input_.substr(pos_))) pos_ += w;
      return Make(TokenType::kVariable, start);
    case '.':
      if (pos_ + 1 < input_.size() && IsDigit(input_[pos_ + 1])) {
        return LexNumber();
      }
      ++pos_;
      // Since '.' is not an identifier character, ".a.b" lexes as two kField tokens, which the
      // parser chains.
      if (IdentCharWidth(input_.substr(pos_)) == 0) {
        return Make(TokenType::kDot, start);
      }
      while (size_t w = IdentCharWidth(input_.substr(pos_))) pos_ += w;
      return Make(TokenType::kField, start);
    default:
      break;
  }
  // A sign always starts a number, even with no digits after it: "-" alone becomes a kNumber token
  // that the parser rejects as bad syntax.
  if (c == '+' || c == '-' || IsDigit(c)) return LexNumber();
  if (IdentCharWidth(input_.substr(pos_)) > 0) {
    while (size_t w = IdentCharWidth(input_.substr(pos_))) pos_ += w;
    Token t = Make(TokenType::kIdentifier, start);
    t.type = KeywordType(t.text);
    return t;
  }
  // Anything else fails, with the offending code point decoded from UTF-8 in the message.
  base::DecodedRune r = base::DecodeRune(input_.substr(pos_));
  return Fail(pos_, base::Format("unrecognized character in action: %#U",
                                 static_cast<uint32_t>(r.rune)));
}

// Accepts a loose shape and leaves the value to the parser: a 0x, 0o or 0b prefix picks the digit
// set, a fraction uses the same set, and an exponent is taken only with decimal digits. So "08"
// and "0x1.8" lex as numbers and fail later, and in "0x1e5" the 'e' is a hex digit.
Token Lexer::LexNumber() {
  size_t start = pos_;
  auto accept = [this](std::string_view set) {
    if (pos_ < input_.size() &&
        set.find(input_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  };
  auto accept_run = [&accept](std::string_view set) {
    while (accept(set)) {
    }
  };
  constexpr std::string_view kDecimal = "0123456789";
  accept("+-");
  std::string_view digits = kDecimal;
  if (accept("0")) {
    if (accept("xX")) {
      digits = "0123456789abcdefABCDEF";
    } else if (accept("oO")) {
      digits = "01234567";
    } else if (accept("bB")) {
      digits = "01";
    }
  }
  accept_run(digits);
  if (accept(".")) accept_run(digits);
  if (digits == kDecimal && accept("eE")) {
    accept("+-");
    accept_run(kDecimal);
  }
  // Identifier characters right after the number make the whole run one error: "12ab" fails as bad
  // number syntax, reported at the number's start.
  if (IdentCharWidth(input_.substr(pos_)) > 0) {
    while (size_t w = IdentCharWidth(input_.substr(pos_))) pos_ += w;
    return Fail(start, base::Format("bad number syntax: %q",
                                    input_.substr(start, pos_ - start)));
  }
  return Make(TokenType::kNumber, start);
}

// A backslash skips the byte after it, so \" does not end the string, unless that byte is a line
// feed. An unescaped line feed or the end of input leaves the string unterminated. The parser's
// Unquote checks the escapes later.
Token Lexer::LexQuote() {
  size_t start = pos_++;
  while (pos_ < input_.size()) {
    char c = input_[pos_++];
    if (c == '\\' && pos_ < input_.size() && input_[pos_] != '\n') {
      ++pos_;
    } else if (c == '\n') {
      break;
    } else if (c == '"') {
      return Make(TokenType::kString, start);
    }
  }
  return Fail(start, "unterminated quoted string");
}

// A raw string may span lines and has no escapes; it ends at the next back quote.
Token Lexer::LexRawQuote() {
  size_t start = pos_;
  size_t close = input_.find('`', pos_ + 1);
  if (close == std::string_view::npos) {
    return Fail(start, "unterminated raw quoted string");
  }
  pos_ = close + 1;
  return Make(TokenType::kRawString, start);
}

}  // namespace kestrum::lang::tmpl
