// The template lexer: splits template text into text runs, delimiters and
// the tokens of actions, one token at a time.
#ifndef KESTRUM_LANG_TEMPLATE_LEXER_H_
#define KESTRUM_LANG_TEMPLATE_LEXER_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrum::lang::tmpl {

enum class TokenType {
  kError,  // text is the message
  kEOF,
  kText,        // plain text, already trimmed by neighbouring trim markers
  kLeftDelim,   // {{ or {{- with its space
  kRightDelim,  // }} or the space, - and }}
  kSpace,       // a run of white space inside an action
  kIdentifier,  // a function name
  kField,       // .Name
  kVariable,    // $ or $name
  kDot,         // .
  kNil,
  kBool,       // true or false
  kNumber,     // the literal as written
  kString,     // a double-quoted literal, quotes included
  kRawString,  // a back-quoted literal, quotes included
  kLeftParen,
  kRightParen,
  kPipe,
  kDeclare,  // :=
  kAssign,   // =
  kComma,
  kIf,
  kElse,
  kEnd,
  kRange,
  kWith,
  kBreak,
  kContinue,
};

struct Token {
  TokenType type = TokenType::kEOF;
  size_t pos = 0;         // byte offset of the token in the template
  std::string_view text;  // a view of the template, or of the lexer's error
};

// Yields the tokens of `input`, which must outlive the lexer. After a kError
// or kEOF token every further call yields kEOF. Comments yield nothing.
class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}
  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;

  Token Next();

 private:
  enum class State { kText, kAction, kDone };

  Token LexText();
  Token LexAction();
  Token LexNumber();
  Token LexQuote();
  Token LexRawQuote();
  Token Make(TokenType type, size_t start) const;
  Token Fail(size_t pos, std::string message);
  // True when input_ at `at` holds a right delimiter with a trim marker.
  bool AtTrimmedRightDelim(size_t at) const;

  std::string_view input_;
  size_t pos_ = 0;
  State state_ = State::kText;
  bool trim_next_text_ = false;  // the last action ended with " -}}"
  int paren_depth_ = 0;
  bool pending_left_delim_ = false;  // a text token went out before it
  size_t action_start_ = 0;          // where the current action's {{ is
  std::string error_;
};

}  // namespace kestrum::lang::tmpl

#endif  // KESTRUM_LANG_TEMPLATE_LEXER_H_
