// Tokens of rule expressions and the lexer that makes them.
#ifndef KESTRUM_LANG_EXPR_LEXER_H_
#define KESTRUM_LANG_EXPR_LEXER_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace kestrum::lang::expr {

// A place in the expression text: 1-based line and column, the column
// counted in code points.
struct Pos {
  int line = 1;
  int column = 1;
};

// An error whose message is `message` followed by " (line:column)".
base::Error ErrorAt(Pos pos, std::string_view message);

enum class TokenType {
  kEnd,     // after the last token
  kError,   // text: the message of a lexical fault, position included
  kName,    // identifiers and the keywords (true, and, in, matches, ...)
  kNumber,  // text: the literal as written
  kString,  // text: the decoded value
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kLBrace,
  kRBrace,
  kComma,
  kColon,
  kDot,
  kSafeDot,      // ?.
  kSafeBracket,  // ?.[
  kQuestion,
  kCoalesce,  // ??
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kBang,
  kAndAnd,
  kOrOr,
};

struct Token {
  TokenType type = TokenType::kEnd;
  std::string text;
  Pos pos;
};

// Makes the tokens of a text one at a time, so that a parser that stops
// early never reads the rest. White space, line breaks included, separates
// tokens. A character that starts no token, an unterminated string, a bad
// escape or a malformed number gives a kError token; after kEnd or kError
// the same token comes again.
class Lexer {
 public:
  // `source` must outlive the lexer.
  explicit Lexer(std::string_view source) : src_(source) {}

  Token Next();

 private:
  char Peek(size_t ahead = 0) const;
  void Step();
  void Punct(Token& token, TokenType type, size_t n);
  base::Error Scan(Token& token);
  base::Error Number(Token& token);
  base::Error String(Token& token);
  int Hex4();

  std::string_view src_;
  size_t i_ = 0;
  Pos pos_;
  bool failed_ = false;
  Token error_;
};

// The token as messages name it: `")"`, `name foo`, `number 1.5`,
// `string "x"`, `end of expression`; for kError its message.
std::string DescribeToken(const Token& token);

}  // namespace kestrum::lang::expr

#endif  // KESTRUM_LANG_EXPR_LEXER_H_
