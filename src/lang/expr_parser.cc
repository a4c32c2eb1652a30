// Recursive-descent parser of rule expressions. Binary operators are parsed
// with an explicit operator stack, and unary operators, members and indexes
// in loops, so that only bracketed sub-expressions recurse; every node's
// height is checked as it is made.
#include "lang/expr_parser.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "lang/expr.h"

namespace kestrum::lang::expr {
namespace {

// The top level plus kMaxExpressionNesting levels below it.
constexpr int kMaxHeight = kMaxExpressionNesting + 1;

// Keywords have no token type of their own; the lexer gives them as kName, so a word is recognised
// by that type plus its exact, case-sensitive text.
bool IsWord(const Token& t, std::string_view word) {
  return t.type == TokenType::kName && t.text == word;
}

// Words that are operators and so cannot stand as names.
bool IsOperatorWord(const Token& t) {
  // true, false, null and nil are absent because ParseName turns them into literals before it asks
  // this. "not" is present, so it can only be a prefix or the first half of "not in".
  for (std::string_view w : {"and", "or", "not", "in", "contains", "startsWith",
                             "endsWith", "matches"}) {
    if (IsWord(t, w)) return true;
  }
  return false;
}

// One entry of ParseBinary's operator stack, filled by PeekBinary before any token is consumed.
struct BinaryOp {
  Op op;
  int precedence;  // higher binds tighter
  Pos pos;
  // How many tokens ParseBinary steps past once the operator is pushed.
  int tokens;  // 2 for "not in"
};

// Leaves the children empty and the height untouched; Seal sets the height once the children are
// attached.
NodePtr MakeNode(NodeType type, Pos pos) {
  auto node = std::make_unique<Node>();
  node->type = type;
  node->pos = pos;
  return node;
}

[[gnu::noinline]] base::Error TooDeep(Pos pos) {
  return ErrorAt(pos, base::Format("expression nested more than %d levels deep",
                                   kMaxExpressionNesting));
}

class Parser {
 public:
  // Reading the first token here makes Cur() valid from the start. For empty input it is kEnd.
  explicit Parser(std::string_view source) : lexer_(source) {
    cur_ = lexer_.Next();
  }

  // A whole expression must use up the text. In "1 2" the parse of "1" succeeds, and the leftover
  // token makes the call fail with "unexpected number 2".
  base::Result<NodePtr> ParseAll() {
    base::Result<NodePtr> root = ParseExpression();
    if (!root.ok()) return root;
    if (Cur().type != TokenType::kEnd) return Unexpected(Cur());
    return root;
  }

 private:
  // Decrements the nesting count when a nested expression is done.
  class NestingGuard {
   public:
    // Tied to scope so that every return out of ParseExpression, the early error returns included,
    // brings depth_ back down.
    explicit NestingGuard(int& depth) : depth_(depth) { ++depth_; }
    ~NestingGuard() { --depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

   private:
    int& depth_;
  };

  // The current token, and the one after it. Advance() replaces the
  // current token, so references to it do not survive it.
  const Token& Cur() const { return cur_; }
  // Fetches the lookahead lazily and caches it in next_, so asking twice reads only one token. It
  // serves "not in" and telling a call from a bare name.
  const Token& Next() {
    if (!next_) next_ = lexer_.Next();
    return *next_;
  }
  // Takes the cached lookahead first when there is one; reading the lexer instead would drop that
  // token.
  void Advance() {
    if (next_) {
      cur_ = std::move(*next_);
      next_.reset();
    } else {
      cur_ = lexer_.Next();
    }
  }

  // A lexical fault surfaces here, where the parser meets its token. Kept
  // out of line, like every message, to keep the recursive frames small.
  [[gnu::noinline]] static base::Error Unexpected(const Token& t) {
    // A kError token's text already ends with its position, so it becomes the error unchanged
    // instead of being reported as an unexpected token.
    if (t.type == TokenType::kError) return base::Error::New(t.text);
    return ErrorAt(t.pos, "unexpected " + DescribeToken(t));
  }
  [[gnu::noinline]] static base::Error Expected(const Token& t,
                                                std::string_view what) {
    if (t.type == TokenType::kError) return base::Error::New(t.text);
    return ErrorAt(t.pos, base::Format("unexpected %s, expected %s",
                                       DescribeToken(t), what));
  }
  // Consumes a token of `type`, else fails naming `what` was expected.
  base::Error Expect(TokenType type, std::string_view what) {
    // Advances only on a match, so after a failure Cur() still holds the token that did not fit.
    if (Cur().type != type) return Expected(Cur(), what);
    Advance();
    return {};
  }

  // Sets the node's height from its children; fails when it is too high.
  static base::Result<NodePtr> Seal(NodePtr node) {
    // Height is 1 for a node with no children, otherwise one more than its highest child, using
    // the heights already stored in those children. A child of height 2 makes its parent 3.
    int height = 1;
    for (const NodePtr& child : node->children) {
      height = std::max(height, child->height + 1);
    }
    node->height = height;
    // With kMaxExpressionNesting at N, a node of height N + 1 is accepted and one of N + 2 fails.
    if (height > kMaxHeight) return TooDeep(node->pos);
    return node;
  }

  // expr := coalesce [ "?" expr ":" expr ]
  base::Result<NodePtr> ParseExpression() {
    // Every bracketed sub-expression, call argument, list item, map value, index and ?: branch
    // comes back through here. This check therefore bounds the parser's recursion before another
    // frame is taken.
    if (depth_ >= kMaxHeight) return TooDeep(Cur().pos);
    NestingGuard guard(depth_);
    base::Result<NodePtr> cond = ParseBinary();
    // Without a "?" the binary chain is the whole expression and no conditional node is made.
    if (!cond.ok() || Cur().type != TokenType::kQuestion) return cond;
    NodePtr node = MakeNode(NodeType::kConditional, Cur().pos);
    Advance();
    // Both branches are full expressions, so ?: is right-associative. "a ? b : c ? d : e" parses
    // as a ? b : (c ? d : e), and a conditional in the middle branch needs no brackets.
    base::Result<NodePtr> then = ParseExpression();
    if (!then.ok()) return then;
    if (base::Error err = Expect(TokenType::kColon, "\":\""); !err.ok()) {
      return err;
    }
    base::Result<NodePtr> otherwise = ParseExpression();
    if (!otherwise.ok()) return otherwise;
    // Children are kept in the order condition, then-branch, else-branch.
    node->children.push_back(std::move(*cond));
    node->children.push_back(std::move(*then));
    node->children.push_back(std::move(*otherwise));
    return Seal(std::move(node));
  }

  std::optional<BinaryOp> PeekBinary() {
    const Token& t = Cur();
    auto op = [&](Op o, int precedence) {
      return BinaryOp{o, precedence, t.pos, 1};
    };
    switch (t.type) {
      case TokenType::kCoalesce:
        return op(Op::kCoalesce, 1);
      case TokenType::kOrOr:
        return op(Op::kOr, 2);
      case TokenType::kAndAnd:
        return op(Op::kAnd, 3);
      case TokenType::kEq:
        return op(Op::kEq, 4);
      case TokenType::kNe:
        return op(Op::kNe, 4);
      case TokenType::kLt:
        return op(Op::kLt, 5);
      case TokenType::kLe:
        return op(Op::kLe, 5);
      case TokenType::kGt:
        return op(Op::kGt, 5);
      case TokenType::kGe:
        return op(Op::kGe, 5);
      case TokenType::kPlus:
        return op(Op::kAdd, 7);
      case TokenType::kMinus:
        return op(Op::kSub, 7);
      case TokenType::kStar:
        return op(Op::kMul, 8);
      case TokenType::kSlash:
        return op(Op::kDiv, 8);
      case TokenType::kPercent:
        return op(Op::kMod, 8);
      case TokenType::kName:
        if (t.text == "or") return op(Op::kOr, 2);
        if (t.text == "and") return op(Op::kAnd, 3);
        if (t.text == "in") return op(Op::kIn, 6);
        if (t.text == "contains") return op(Op::kContains, 6);
        if (t.text == "startsWith") return op(Op::kStartsWith, 6);
        if (t.text == "endsWith") return op(Op::kEndsWith, 6);
        if (t.text == "matches") return op(Op::kMatches, 6);
        // "not" is binary only before "in". Anything else ends the chain here, and "a not b" then
        // fails in ParseAll at the unconsumed "not".
        if (t.text == "not" && IsWord(Next(), "in")) {
          return BinaryOp{Op::kNotIn, 6, t.pos, 2};
        }
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  // All binary levels from coalesce down to multiplicative; every operator
  // is left-associative.
  base::Result<NodePtr> ParseBinary() {
    // Operator-precedence parsing with two stacks. After each operand is pushed, operands holds
    // exactly one more entry than ops; reduce relies on this when it takes two operands for one
    // operator.
    std::vector<NodePtr> operands;
    std::vector<BinaryOp> ops;
    // Pops the top operator and the top two operands, with the earlier operand as left child, and
    // puts the sealed node back in their place. Sealing each new node is what stops a long flat
    // chain like 1+1+1+... from growing past the height limit.
    auto reduce = [&]() -> base::Error {
      BinaryOp bin = ops.back();
      ops.pop_back();
      NodePtr node = MakeNode(NodeType::kBinary, bin.pos);
      node->op = bin.op;
      NodePtr rhs = std::move(operands.back());
      operands.pop_back();
      node->children.push_back(std::move(operands.back()));
      node->children.push_back(std::move(rhs));
      base::Result<NodePtr> sealed = Seal(std::move(node));
      if (!sealed.ok()) return sealed.error();
      operands.back() = std::move(*sealed);
      return {};
    };

    base::Result<NodePtr> first = ParseUnary();
    if (!first.ok()) return first;
    operands.push_back(std::move(*first));
    while (std::optional<BinaryOp> bin = PeekBinary()) {
      // Reducing while the stacked operator binds at least as tightly gives left associativity. In
      // "1 - 2 - 3" the second "-" (7 >= 7) first reduces 1 - 2, giving (1 - 2) - 3. In "1 + 2 *
      // 3", "*" (8) ranks above "+" (7), so nothing reduces and the final loop builds 1 + (2 * 3).
      while (!ops.empty() && ops.back().precedence >= bin->precedence) {
        if (base::Error err = reduce(); !err.ok()) return err;
      }
      ops.push_back(*bin);
      // Steps past both words of "not in", and past one token for every other operator.
      for (int k = 0; k < bin->tokens; ++k) Advance();
      base::Result<NodePtr> rhs = ParseUnary();
      if (!rhs.ok()) return rhs;
      operands.push_back(std::move(*rhs));
    }
    // Operators left on the stack are in rising precedence, so reducing from the top completes the
    // tree.
    while (!ops.empty()) {
      if (base::Error err = reduce(); !err.ok()) return err;
    }
    return std::move(operands.back());
  }

  // unary := ("!" | "not" | "-") unary | postfix
  base::Result<NodePtr> ParseUnary() {
    // Prefix operators are gathered in a loop instead of by recursion. A run longer than
    // kMaxExpressionNesting fails right away, before any node is made.
    std::vector<std::pair<Op, Pos>> prefix;
    while (true) {
      const Token& t = Cur();
      Op op;
      // "!" and "not" are two spellings of one operator.
      if (t.type == TokenType::kBang || IsWord(t, "not")) {
        op = Op::kNot;
      } else if (t.type == TokenType::kMinus) {
        op = Op::kNeg;
      } else {
        break;
      }
      if (prefix.size() >= static_cast<size_t>(kMaxExpressionNesting)) {
        return TooDeep(t.pos);
      }
      prefix.emplace_back(op, t.pos);
      Advance();
    }
    base::Result<NodePtr> operand = ParsePostfix();
    if (!operand.ok()) return operand;
    NodePtr node = std::move(*operand);
    // Prefixes apply innermost first, so the walk goes in reverse: in "-!x" the "!" wraps x and
    // the "-" wraps that.
    for (auto it = prefix.rbegin(); it != prefix.rend(); ++it) {
      // A minus sign before a number literal makes a negative literal, so
      // that -9223372036854775808 is the smallest integer.
      if (it->first == Op::kNeg && node->type == NodeType::kLiteral &&
          node->literal.kind() == Kind::kNumber && !node->name.empty() &&
          node->name.front() != '-') {
        // The literal's written text is kept in name. Negating the text rather than the value lets
        // 9223372036854775808, which alone is not an integer, come out as the exact integer
        // -9223372036854775808. The leading '-' check means "- -1" folds only the inner sign, and
        // the outer one becomes a unary node.
        std::optional<Num> negated = ParseNumber("-" + node->name);
        // When the signed text does not parse, the sign falls through to an ordinary unary node.
        if (negated) {
          node->name = "-" + node->name;
          node->literal = Value::FromNum(*negated);
          // The folded literal now starts at the minus sign.
          node->pos = it->second;
          continue;
        }
      }
      NodePtr unary = MakeNode(NodeType::kUnary, it->second);
      unary->op = it->first;
      unary->children.push_back(std::move(node));
      // Each unary wrapper adds a level and is checked against the height limit.
      base::Result<NodePtr> sealed = Seal(std::move(unary));
      if (!sealed.ok()) return sealed;
      node = std::move(*sealed);
    }
    return node;
  }

  // postfix := primary { "." NAME | "?." NAME | "[" expr "]" | "?.[" expr "]" }
  base::Result<NodePtr> ParsePostfix() {
    // Each member or index step wraps the node built so far as its first child. "a.b[0]" becomes
    // an index whose first child is member b of a.
    base::Result<NodePtr> primary = ParsePrimary();
    if (!primary.ok()) return primary;
    NodePtr node = std::move(*primary);
    while (true) {
      const Token& t = Cur();
      NodePtr next;
      if (t.type == TokenType::kDot || t.type == TokenType::kSafeDot) {
        next = MakeNode(NodeType::kMember, t.pos);
        // The flag only records that the ?. form was written; the parser builds both forms alike.
        next->safe = t.type == TokenType::kSafeDot;
        Advance();
        // Keywords are fine as member names: Payload.in, Payload.true.
        if (Cur().type != TokenType::kName) {
          return Expected(Cur(), "a member name");
        }
        next->name = Cur().text;
        Advance();
        next->children.push_back(std::move(node));
      } else if (t.type == TokenType::kLBracket ||
                 t.type == TokenType::kSafeBracket) {
        next = MakeNode(NodeType::kIndex, t.pos);
        next->safe = t.type == TokenType::kSafeBracket;
        Advance();
        // The index is a full expression, so unlike the loop around it, it recurses through
        // ParseExpression and its depth check.
        base::Result<NodePtr> index = ParseExpression();
        if (!index.ok()) return index;
        if (base::Error err = Expect(TokenType::kRBracket, "\"]\"");
            !err.ok()) {
          return err;
        }
        next->children.push_back(std::move(node));
        next->children.push_back(std::move(*index));
      } else {
        return node;
      }
      // Sealing each step keeps a chain such as a.a.a... within the height limit, though the loop
      // itself never recurses.
      base::Result<NodePtr> sealed = Seal(std::move(next));
      if (!sealed.ok()) return sealed;
      node = std::move(*sealed);
    }
  }

  // Parses expressions separated by commas up to `close`, which it consumes.
  base::Error ParseList(TokenType close, std::string_view close_text,
                        std::vector<NodePtr>& out) {
    // A closing token straight away gives an empty list. After a comma another expression is
    // required, so "[1,]" fails at the closing bracket.
    if (Cur().type == close) {
      Advance();
      return {};
    }
    while (true) {
      base::Result<NodePtr> item = ParseExpression();
      if (!item.ok()) return item.error();
      out.push_back(std::move(*item));
      if (Cur().type == TokenType::kComma) {
        Advance();
        continue;
      }
      // The message offers both ways on, as in expected "," or "]".
      return Expect(close, base::Format("\",\" or %s", close_text));
    }
  }

  base::Result<NodePtr> ParsePrimary() {
    const Token& t = Cur();
    switch (t.type) {
      case TokenType::kNumber: {
        // When ParseNumber returns nothing, the literal is rejected at its own position.
        std::optional<Num> n = ParseNumber(t.text);
        if (!n) return ErrorAt(t.pos, "malformed number " + t.text);
        NodePtr node = MakeNode(NodeType::kLiteral, t.pos);
        node->literal = Value::FromNum(*n);
        // The text as written is kept for ParseUnary, which may fold a leading minus into it.
        node->name = t.text;
        Advance();
        return node;
      }
      case TokenType::kString: {
        NodePtr node = MakeNode(NodeType::kLiteral, t.pos);
        // The lexer has already decoded the escapes, so the token text is the value.
        node->literal = Value::String(t.text);
        Advance();
        return node;
      }
      case TokenType::kName:
        return ParseName();
      case TokenType::kLParen: {
        Advance();
        // Parentheses make no node of their own. They only group, yet still count as nesting
        // through ParseExpression's depth check.
        base::Result<NodePtr> inner = ParseExpression();
        if (!inner.ok()) return inner;
        if (base::Error err = Expect(TokenType::kRParen, "\")\""); !err.ok()) {
          return err;
        }
        return inner;
      }
      case TokenType::kLBracket: {
        NodePtr node = MakeNode(NodeType::kList, t.pos);
        Advance();
        if (base::Error err =
                ParseList(TokenType::kRBracket, "\"]\"", node->children);
            !err.ok()) {
          return err;
        }
        // The items are the list's children, so the list is sealed like any other parent.
        return Seal(std::move(node));
      }
      case TokenType::kLBrace:
        return ParseMap();
      default:
        // This also catches kError tokens, whose message Unexpected passes through unchanged.
        return Unexpected(t);
    }
  }

  // A literal word, a name, or a call.
  base::Result<NodePtr> ParseName() {
    // The node starts as a literal and becomes a name or a call only once the reserved words are
    // ruled out.
    const Token& t = Cur();
    NodePtr node = MakeNode(NodeType::kLiteral, t.pos);
    if (t.text == "true" || t.text == "false") {
      node->literal = Value::Bool(t.text == "true");
      Advance();
      return node;
    }
    // "null" and "nil" both leave the literal at its default value, so the two spellings build
    // identical nodes.
    if (t.text == "null" || t.text == "nil") {
      Advance();
      return node;
    }
    // An operator word cannot begin an operand: "in x" fails as "unexpected name in".
    if (IsOperatorWord(t)) return Unexpected(t);
    node->name = t.text;
    // A name directly followed by "(" is a call. Only the lookahead is read here, so a bare name
    // still consumes just one token.
    if (Next().type != TokenType::kLParen) {
      node->type = NodeType::kName;
      Advance();
      return node;
    }
    node->type = NodeType::kCall;
    // The first Advance consumes the name, the second the "(" already cached as lookahead.
    Advance();
    Advance();
    if (base::Error err =
            ParseList(TokenType::kRParen, "\")\"", node->children);
        !err.ok()) {
      return err;
    }
    return Seal(std::move(node));
  }

  // "{" [ STRING ":" expr { "," STRING ":" expr } ] "}"
  base::Result<NodePtr> ParseMap() {
    // Keys and values are kept side by side, keys[i] belonging to children[i]. Only string tokens
    // may be keys, and a repeated key is kept here in written order.
    NodePtr node = MakeNode(NodeType::kMap, Cur().pos);
    Advance();
    // "{}" is an empty map, sealed like the rest.
    if (Cur().type == TokenType::kRBrace) {
      Advance();
      return Seal(std::move(node));
    }
    while (true) {
      if (Cur().type != TokenType::kString) {
        return Expected(Cur(), "a string key");
      }
      node->keys.push_back(Cur().text);
      Advance();
      if (base::Error err = Expect(TokenType::kColon, "\":\""); !err.ok()) {
        return err;
      }
      base::Result<NodePtr> value = ParseExpression();
      if (!value.ok()) return value;
      node->children.push_back(std::move(*value));
      if (Cur().type == TokenType::kComma) {
        Advance();
        continue;
      }
      // Without a comma the map must close here.
      if (base::Error err = Expect(TokenType::kRBrace, "\",\" or \"}\"");
          !err.ok()) {
        return err;
      }
      return Seal(std::move(node));
    }
  }

  // cur_ is always the token under inspection, and next_ holds at most one token read ahead.
  // NestingGuard keeps depth_ in step with the ParseExpression frames.
  Lexer lexer_;
  Token cur_;
  std::optional<Token> next_;
  int depth_ = 0;  // ParseExpression calls under way
};

}  // namespace

// Each call gets a fresh parser, so no state carries from one source to the next.
base::Result<NodePtr> Parse(std::string_view source) {
  return Parser(source).ParseAll();
}

}  // namespace kestrum::lang::expr
