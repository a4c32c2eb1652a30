// Tests of the rule-expression lexer: token kinds, texts and positions.
#include "lang/expr_lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum::lang::expr {
namespace {

// All tokens of `source` as "text@line:column" ("<end>" for the end, the
// message for an error).
std::vector<std::string> Tokens(std::string_view source) {
  // `source` is viewed, not copied, so its text has to stay alive while the loop runs; the
  // caller's argument does.
  Lexer lexer(source);
  std::vector<std::string> out;
  while (true) {
    Token t = lexer.Next();
    // A kEnd token carries no text, so it is written as "<end>". A kError entry shows two
    // positions: the one ending its message and the token's own. In "invalid escape \z in string
    // (1:3)@1:1" the token starts at the quote, but the message names the escape.
    std::string text = t.type == TokenType::kEnd ? "<end>" : t.text;
    out.push_back(text + "@" + std::to_string(t.pos.line) + ":" +
                  std::to_string(t.pos.column));
    // The lexer hands back kEnd or kError again on every later call, so the loop must stop at the
    // first one or it would never end.
    if (t.type == TokenType::kEnd || t.type == TokenType::kError) return out;
  }
}

TEST(ExprLexerTest, TokensAndPositions) {
  struct {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"a.b?.c?.[0]",
       {"a@1:1", ".@1:2", "b@1:3", "?.@1:4", "c@1:6", "?.[@1:7", "0@1:10",
        "]@1:11", "<end>@1:12"}},
      {"x ?? y ? 1 : 2",
       {"x@1:1", "??@1:3", "y@1:6", "?@1:8", "1@1:10", ":@1:12", "2@1:14",
        "<end>@1:15"}},
      {"==!=<=>=<>!&&||+-*/%",
       {"==@1:1", "!=@1:3", "<=@1:5", ">=@1:7", "<@1:9", ">@1:10", "!@1:11",
        "&&@1:12", "||@1:14", "+@1:16", "-@1:17", "*@1:18", "/@1:19", "%@1:20",
        "<end>@1:21"}},
      {"({[,]})",
       {"(@1:1", "{@1:2", "[@1:3", ",@1:4", "]@1:5", "}@1:6", ")@1:7",
        "<end>@1:8"}},
      // Numbers: a dot needs a digit after it to be a fraction.
      {"42 1.5 2e3 1E-2 3.x",
       {"42@1:1", "1.5@1:4", "2e3@1:8", "1E-2@1:12", "3@1:17", ".@1:18",
        "x@1:19", "<end>@1:20"}},
      {"_a1 not in", {"_a1@1:1", "not@1:5", "in@1:9", "<end>@1:11"}},
      // Lines and columns; columns count code points.
      {"a\n  b\r\n\tc", {"a@1:1", "b@2:3", "c@3:2", "<end>@3:3"}},
      {"'\xC3\xA9\xE2\x82\xAC' x",
       {"\xC3\xA9\xE2\x82\xAC@1:1", "x@1:6", "<end>@1:7"}},
      {"'a\nb' c", {"a\nb@1:1", "c@2:4", "<end>@2:5"}},
      {"", {"<end>@1:1"}},
      // A fault ends the tokens; it names its own position.
      {"a # b", {"a@1:1", "unexpected character \"#\" (1:3)@1:3"}},
      {"a 'b", {"a@1:1", "unterminated string (1:3)@1:3"}},
      {"'x\\zy'", {"invalid escape \\z in string (1:3)@1:1"}},
      {"'\\u00g0'", {"malformed \\u escape (1:2)@1:1"}},
      {"1e+", {"malformed number 1e+ (1:1)@1:1"}},
      {"a | b", {"a@1:1", "unexpected character \"|\" (1:3)@1:3"}},
  };
  // Streaming the input with a failure names which row of the table broke.
  for (const auto& c : cases) {
    EXPECT_EQ(Tokens(c.input), c.want) << c.input;
  }
}

// "@" starts no token, so the first call fails. The second call must repeat that same message
// rather than skip ahead and lex "x".
TEST(ExprLexerTest, ErrorTokenRepeats) {
  Lexer lexer("@ x");
  Token first = lexer.Next();
  Token second = lexer.Next();
  EXPECT_EQ(first.type, TokenType::kError);
  EXPECT_EQ(second.type, TokenType::kError);
  EXPECT_EQ(second.text, first.text);
}

// Each input must be exactly one token followed by kEnd. So "?.[" is a single kSafeBracket and not
// kSafeDot then kLBracket, and "and" is a plain kName like any other word.
TEST(ExprLexerTest, TokenTypes) {
  struct {
    std::string input;
    TokenType want;
  } cases[] = {
      {"name", TokenType::kName},       {"and", TokenType::kName},
      {"12", TokenType::kNumber},       {"\"s\"", TokenType::kString},
      {"'s'", TokenType::kString},      {"?.", TokenType::kSafeDot},
      {"?.[", TokenType::kSafeBracket}, {"??", TokenType::kCoalesce},
      {"?", TokenType::kQuestion},      {":", TokenType::kColon},
  };
  for (const auto& c : cases) {
    Lexer lexer(c.input);
    EXPECT_EQ(lexer.Next().type, c.want) << c.input;
    EXPECT_EQ(lexer.Next().type, TokenType::kEnd) << c.input;
  }
}

}  // namespace
}  // namespace kestrum::lang::expr
