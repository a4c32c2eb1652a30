// The template parser: recursive descent over the lexer's tokens, with the
// variable scopes and nesting bound checked as it goes.
#include "lang/template_parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "lang/template.h"
#include "lang/template_lexer.h"

namespace kestrum::lang::tmpl {
namespace {

// The value of a hex digit of either case, or -1 for any other byte.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a double-quoted literal (quotes included); false on a bad
// escape.
bool Unquote(std::string_view quoted, std::string* out) {
  // Drops the two quotes, which the lexer guarantees a kString token has.
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out->push_back(s[i]);
      continue;
    }
    // A backslash as the last byte is a bad escape.
    if (++i >= s.size()) return false;
    char e = s[i];
    // The two strings are parallel: the letter's index picks its byte. An escape not listed here,
    // such as \', falls through to the checks below and fails.
    constexpr std::string_view kLetters = "abfnrtv\\\"";
    constexpr std::string_view kValues = "\a\b\f\n\r\t\v\\\"";
    if (size_t at = kLetters.find(e); at != std::string_view::npos) {
      out->push_back(kValues[at]);
      continue;
    }
    // Octal takes exactly three digits, capped at 255: \101 gives 'A', while \400 (256) fails, as
    // does \12 followed by a non-octal byte or the end.
    if (e >= '0' && e <= '7') {
      if (i + 2 >= s.size()) return false;
      int v = 0;
      for (size_t k = i; k < i + 3; ++k) {
        if (s[k] < '0' || s[k] > '7') return false;
        v = v * 8 + (s[k] - '0');
      }
      if (v > 255) return false;
      out->push_back(static_cast<char>(v));
      i += 2;
      continue;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits >= s.size()) return false;
    uint32_t v = 0;
    for (size_t k = i + 1; k <= i + digits; ++k) {
      int d = HexDigit(s[k]);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    i += digits;
    if (e == 'x') {
      out->push_back(static_cast<char>(v));
    } else {
      // Surrogates and values above U+10FFFF have no UTF-8 form and are rejected: \U00110000
      // fails.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      base::AppendRune(*out, static_cast<char32_t>(v));
    }
  }
  return true;
}

// How an integer literal failed to read.
enum class NumberFault { kNone, kSyntax, kRange };

// Reads an integer literal: an optional sign, then decimal digits, hex after
// 0x, octal after 0o or a leading 0, binary after 0b.
NumberFault ParseInteger(std::string_view text, int64_t* out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A leading 0 followed by more bytes picks the base from the next byte, lowered by OR-ing in
  // 0x20: x gives 16, b gives 2, anything else 8. Only a letter prefix is removed along with the
  // 0, so "017" and "0o17" both read octal 17, which is 15.
  if (text.size() > 1 && text[0] == '0') {
    char prefix = static_cast<char>(text[1] | 0x20);
    base = prefix == 'x' ? 16 : prefix == 'b' ? 2 : 8;
    text.remove_prefix(prefix == 'x' || prefix == 'b' || prefix == 'o' ? 2 : 1);
  }
  // A bare sign or prefix, such as "-" or "0x", leaves nothing to read.
  if (text.empty()) return NumberFault::kSyntax;
  uint64_t u = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), u, base);
  // from_chars reads into a uint64_t, so out of range here means the digits need more than 64
  // bits.
  if (ec == std::errc::result_out_of_range) return NumberFault::kRange;
  // Any byte left unread, such as the '.' of "0x1.8" or the 8 of "08", is a syntax fault.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return NumberFault::kSyntax;
  }
  constexpr uint64_t kMaxPositive = uint64_t{1} << 63;  // one past int64 max
  // A negative value may reach 2^63, the magnitude of the int64 minimum, while a positive one must
  // stay below it. The negation is done as ~u + 1 in unsigned arithmetic, which cannot overflow:
  // for u = 5 it gives 2^64 - 5, which converts to -5.
  if (negative ? u > kMaxPositive : u >= kMaxPositive)
    return NumberFault::kRange;
  *out = negative ? static_cast<int64_t>(~u + 1) : static_cast<int64_t>(u);
  return NumberFault::kNone;
}

// How a token is named in "unexpected X in Y".
std::string Describe(const Token& t) {
  // Token text longer than 20 bytes is cut there and marked with "...", to keep error messages
  // short.
  if (t.type == TokenType::kEOF) return "EOF";
  constexpr size_t kMax = 20;
  if (t.text.size() > kMax) return base::Quote(t.text.substr(0, kMax)) + "...";
  return base::Quote(t.text);
}

// Parses one template text into tree_, pulling tokens from a lexer over tree_.text. Alongside the
// syntax it tracks the variables in scope in vars_, the range bodies that enclose the current
// point in range_depth_, and a nesting depth passed down every recursive call. A breach of any of
// these is reported as a parse error.
class Parser {
 public:
  // The lexer views tree.text, so that string must be set before the parser is built and must stay
  // unchanged while it runs. is_function is held by reference and must outlive the parser.
  Parser(Tree& tree, const std::function<bool(std::string_view)>& is_function)
      : tree_(tree), lexer_(tree.text), is_function_(is_function) {}

  base::Error Parse() {
    // A {{end}} or {{else}} that ends the top-level list has no block to close.
    Stop stop;
    if (base::Error err = ItemList(&tree_.root, &stop, 0); !err.ok()) {
      return err;
    }
    if (stop.type == TokenType::kEnd) {
      return Errorf(stop.pos, "unexpected {{end}}");
    }
    if (stop.type == TokenType::kElse) {
      return Errorf(stop.pos, "unexpected {{else}}");
    }
    return {};
  }

 private:
  // What ended a list: EOF, {{end}} or {{else}} (with "if" or "with"
  // after it in else_kind, else kEOF).
  struct Stop {
    TokenType type = TokenType::kEOF;
    size_t pos = 0;
    // Set only for "else if" or "else with"; the rest of that action is then left unread, for
    // Control to parse as the next branch's condition.
    TokenType else_kind = TokenType::kEOF;
  };

  // Tokens pushed back by Backup are replayed last-in first-out before the lexer is asked again.
  Token Next() {
    if (!lookahead_.empty()) {
      Token t = lookahead_.back();
      lookahead_.pop_back();
      return t;
    }
    return lexer_.Next();
  }
  // To restore A B C in that order, push C, then B, then A.
  void Backup(const Token& t) { lookahead_.push_back(t); }
  Token Peek() {
    Token t = Next();
    Backup(t);
    return t;
  }
  // Skips only kSpace tokens; where adjacency matters the parser reads spaces through Next and
  // Peek instead.
  Token NextNonSpace() {
    Token t = Next();
    while (t.type == TokenType::kSpace) t = Next();
    return t;
  }
  Token PeekNonSpace() {
    Token t = NextNonSpace();
    Backup(t);
    return t;
  }

  base::Error Errorf(size_t pos, std::string_view message) const {
    size_t line =
        1 + static_cast<size_t>(std::count(
                tree_.text.begin(),
                tree_.text.begin() + static_cast<std::ptrdiff_t>(
                                         std::min(pos, tree_.text.size())),
                '\n'));
    return base::Error::New(
        base::Format("template: %s:%d: %s", tree_.name, line, message));
  }
  base::Error Unexpected(const Token& t, std::string_view context) const {
    // A lexer error carries its own message, which is reported as it is.
    if (t.type == TokenType::kError) return Errorf(t.pos, t.text);
    if (t.type == TokenType::kEOF) return Errorf(t.pos, "unexpected EOF");
    return Errorf(t.pos,
                  base::Format("unexpected %s in %s", Describe(t), context));
  }
  base::Error ExpectRightDelim(std::string_view context) {
    Token t = NextNonSpace();
    if (t.type != TokenType::kRightDelim) return Unexpected(t, context);
    return {};
  }
  base::Error CheckNesting(size_t pos, int depth) const {
    // Callers pass the depth of the level they are about to open, so the first level beyond
    // kMaxTemplateNesting fails.
    if (depth > kMaxTemplateNesting) {
      return Errorf(pos, base::Format("nesting deeper than %d levels",
                                      kMaxTemplateNesting));
    }
    return {};
  }
  // A linear search over every open scope. Names keep their '$', as the token text does, and a
  // name declared twice simply appears twice.
  bool Declared(std::string_view name) const {
    return std::find(vars_.begin(), vars_.end(), name) != vars_.end();
  }
  void Declare(const Pipe& pipe) {
    // An assignment adds no names, since its variables must already exist; := adds one, or two for
    // a range.
    if (pipe.is_assign) return;
    vars_.insert(vars_.end(), pipe.decl.begin(), pipe.decl.end());
  }

  base::Error ItemList(NodeList* list, Stop* stop, int depth);
  base::Error ActionNode(const Token& first, int depth, Node* node);
  base::Error Control(const Token& keyword, int depth, Node* node);
  base::Error Pipeline(std::string_view context, TokenType end, int depth,
                       Pipe* pipe);
  base::Error Declarations(std::string_view context, Pipe* pipe);
  base::Error ParseCommand(int depth, Command* cmd);
  base::Error ParseOperand(int depth, Operand* op);
  base::Error ParseNumber(const Token& t, Operand* op) const;

  Tree& tree_;
  Lexer lexer_;
  const std::function<bool(std::string_view)>& is_function_;
  std::vector<Token> lookahead_;  // back() comes next
  // The root "$" is always declared: it sits at index 0, and every scope resize goes back to a
  // size taken after it.
  std::vector<std::string> vars_ = {"$"};
  // Counts the range bodies being parsed; break and continue are allowed only while it is above 0.
  int range_depth_ = 0;
};

// Appends nodes until a token ends the list, and records which one in stop. {{end}} is consumed
// with its right delimiter, and so is a plain {{else}}.
base::Error Parser::ItemList(NodeList* list, Stop* stop, int depth) {
  for (;;) {
    Token t = Next();
    switch (t.type) {
      case TokenType::kText:
        list->emplace_back();
        list->back().pos = t.pos;
        list->back().text = std::string(t.text);
        break;
      case TokenType::kLeftDelim: {
        Token first = NextNonSpace();
        if (first.type == TokenType::kEnd) {
          *stop = Stop{TokenType::kEnd, first.pos};
          return ExpectRightDelim("end");
        }
        if (first.type == TokenType::kElse) {
          *stop = Stop{TokenType::kElse, first.pos};
          // For "else if" or "else with" the keyword is consumed, but the condition and "}}" are
          // left for Control.
          Token next = PeekNonSpace();
          if (next.type == TokenType::kIf || next.type == TokenType::kWith) {
            NextNonSpace();
            stop->else_kind = next.type;
            return {};
          }
          return ExpectRightDelim("else");
        }
        Node node;
        if (base::Error err = ActionNode(first, depth, &node); !err.ok()) {
          return err;
        }
        list->push_back(std::move(node));
        break;
      }
      case TokenType::kEOF:
        *stop = Stop{TokenType::kEOF, t.pos};
        return {};
      default:
        // This includes kError tokens from the text lexer, such as an unclosed comment, whose
        // message Unexpected passes on.
        return Unexpected(t, "input");
    }
  }
}

base::Error Parser::ActionNode(const Token& first, int depth, Node* node) {
  node->pos = first.pos;
  switch (first.type) {
    case TokenType::kIf:
    case TokenType::kWith:
    case TokenType::kRange:
      return Control(first, depth, node);
    // break and continue are checked against the enclosing ranges at parse time.
    case TokenType::kBreak:
    case TokenType::kContinue:
      if (range_depth_ == 0) {
        return Errorf(first.pos,
                      base::Format("{{%s}} outside {{range}}", first.text));
      }
      node->kind = first.type == TokenType::kBreak ? Node::Kind::kBreak
                                                   : Node::Kind::kContinue;
      return ExpectRightDelim(first.text);
    default:
      break;
  }
  // The first token goes back so Pipeline sees the whole action, including any leading
  // declaration.
  Backup(first);
  node->kind = Node::Kind::kAction;
  node->pipe = std::make_unique<Pipe>();
  if (base::Error err =
          Pipeline("command", TokenType::kRightDelim, depth, node->pipe.get());
      !err.ok()) {
    return err;
  }
  // Variables declared by a plain action stay in scope until the enclosing block ends, when
  // Control cuts vars_ back.
  Declare(*node->pipe);
  return {};
}

base::Error Parser::Control(const Token& keyword, int depth, Node* node) {
  // A block counts as one nesting level for all its branches.
  if (base::Error err = CheckNesting(keyword.pos, depth + 1); !err.ok()) {
    return err;
  }
  node->kind = keyword.type == TokenType::kIf     ? Node::Kind::kIf
               : keyword.type == TokenType::kWith ? Node::Kind::kWith
                                                  : Node::Kind::kRange;
  const bool is_range = node->kind == Node::Kind::kRange;
  std::string_view context = keyword.text;
  // Everything declared anywhere inside the block is dropped at the end by resizing back to this
  // mark.
  size_t scope = vars_.size();
  for (;;) {
    Branch branch;
    if (base::Error err =
            Pipeline(context, TokenType::kRightDelim, depth, &branch.pipe);
        !err.ok()) {
      return err;
    }
    // A range's variables belong to its body; the conditions of if and
    // with declare for all later branches.
    size_t body_scope = vars_.size();
    Declare(branch.pipe);
    // So {{if $x := .A}}{{else}}{{$x}}{{end}} parses, while {{range $i :=
    // .L}}{{else}}{{$i}}{{end}} fails with undefined variable "$i".
    if (!is_range) body_scope = vars_.size();
    Stop stop;
    // Only the range body is counted, so break and continue in a range's else list are rejected.
    if (is_range) ++range_depth_;
    base::Error err = ItemList(&branch.list, &stop, depth + 1);
    if (is_range) --range_depth_;
    if (!err.ok()) return err;
    vars_.resize(body_scope);
    node->branches.push_back(std::move(branch));
    // A block still open at the end of input.
    if (stop.type == TokenType::kEOF) return Errorf(stop.pos, "unexpected EOF");
    if (stop.type == TokenType::kEnd) break;
    if (stop.else_kind != TokenType::kEOF) {
      // Each "else if" in an if, or "else with" in a with, starts another branch and loops. Any
      // other pairing, including any such else inside a range, is an error.
      if (stop.else_kind == keyword.type) continue;  // else if, else with
      return Errorf(
          stop.pos,
          base::Format("{{else %s}} in {{%s}}",
                       stop.else_kind == TokenType::kIf ? "if" : "with",
                       context));
    }
    // A plain {{else}} opens the final list, which must end with {{end}}; a second {{else}} fails.
    NodeList else_list;
    if (err = ItemList(&else_list, &stop, depth + 1); !err.ok()) return err;
    vars_.resize(body_scope);
    if (stop.type == TokenType::kEOF) return Errorf(stop.pos, "unexpected EOF");
    if (stop.type == TokenType::kElse) {
      return Errorf(stop.pos, "expected {{end}}; found {{else}}");
    }
    node->else_list = std::move(else_list);
    break;
  }
  vars_.resize(scope);
  return {};
}

// Reads an optional "$x :=", "$x =" or, for range only, "$k, $v :=" at the front of a pipeline. It
// looks two or three tokens ahead, and pushes them all back when no := or = follows.
base::Error Parser::Declarations(std::string_view context, Pipe* pipe) {
  Token v = PeekNonSpace();
  if (v.type != TokenType::kVariable) return {};
  NextNonSpace();
  Token after = Next();
  // Any space token is kept so it can be restored exactly. Without it, "$x .A" would come back as
  // the field chain "$x.A".
  Token next = after.type == TokenType::kSpace ? NextNonSpace() : after;
  const bool is_range = context == "range";
  if (next.type == TokenType::kComma) {
    if (!is_range) {
      // if and with take a single variable, so a comma there is an error.
      return Errorf(next.pos,
                    base::Format("too many declarations in %s", context));
    }
    Token second = NextNonSpace();
    if (second.type != TokenType::kVariable) {
      return Errorf(second.pos, "range can only initialize variables");
    }
    pipe->decl.push_back(std::string(v.text));
    v = second;
    next = NextNonSpace();
    if (next.type == TokenType::kComma) {
      return Errorf(next.pos, "too many declarations in range");
    }
    if (next.type != TokenType::kDeclare && next.type != TokenType::kAssign) {
      return Unexpected(next, "range declaration");
    }
  } else if (next.type != TokenType::kDeclare &&
             next.type != TokenType::kAssign) {
    // Not a declaration: the variable starts the first command.
    Backup(next);
    // Pushed in reverse so they replay as the variable, the space if there was one, then next.
    if (after.type == TokenType::kSpace) Backup(after);
    Backup(v);
    return {};
  }
  pipe->decl.push_back(std::string(v.text));
  pipe->is_assign = next.type == TokenType::kAssign;
  if (pipe->is_assign) {
    // With =, every name must already be declared; with :=, a name already in scope is simply
    // declared again.
    for (const std::string& name : pipe->decl) {
      if (!Declared(name)) {
        return Errorf(v.pos, base::Format("undefined variable %q", name));
      }
    }
  }
  return {};
}

// Parses the declarations, then commands separated by '|', up to the end token, which it consumes:
// "}}" for actions and block conditions, ")" for parenthesized pipelines.
base::Error Parser::Pipeline(std::string_view context, TokenType end, int depth,
                             Pipe* pipe) {
  // The pipe's position is that of its first non-space token.
  pipe->pos = PeekNonSpace().pos;
  if (base::Error err = Declarations(context, pipe); !err.ok()) return err;
  for (;;) {
    Token t = PeekNonSpace();
    if (t.type == end) {
      if (pipe->commands.empty()) {
        return Errorf(t.pos, base::Format("missing value for %s", context));
      }
      NextNonSpace();
      break;
    }
    // A '|' with no command before it, as in "{{| f}}" or "{{f | | g}}", is an error.
    if (t.type == TokenType::kPipe) return Unexpected(t, context);
    Command cmd;
    if (base::Error err = ParseCommand(depth, &cmd); !err.ok()) return err;
    pipe->commands.push_back(std::move(cmd));
    // A '|' right before the end token would leave its stage empty.
    if (PeekNonSpace().type == TokenType::kPipe) {
      NextNonSpace();
      Token n = PeekNonSpace();
      if (n.type == end) return Errorf(n.pos, "missing command after |");
    }
  }
  // Only a command that can take an argument may receive the value of the
  // stage before it.
  for (size_t i = 1; i < pipe->commands.size(); ++i) {
    const Operand& op = pipe->commands[i].operands.front();
    // For example "{{.A | 3}}" fails as a non executable command in pipeline stage 2, since stages
    // are counted from 1; "(f).X" passes because of its field chain.
    bool executable = op.kind == Operand::Kind::kIdentifier ||
                      op.kind == Operand::Kind::kField ||
                      op.kind == Operand::Kind::kVariable ||
                      (op.kind == Operand::Kind::kPipe && !op.fields.empty());
    if (!executable) {
      return Errorf(
          pipe->commands[i].pos,
          base::Format("non executable command in pipeline stage %d", i + 1));
    }
  }
  return {};
}

// Collects operands up to "}}", ")" or "|". After each operand it uses Peek, not PeekNonSpace, so
// operands must be separated by space: "f(x)" fails with an unexpected "(" in operand.
base::Error Parser::ParseCommand(int depth, Command* cmd) {
  cmd->pos = PeekNonSpace().pos;
  for (;;) {
    Token t = PeekNonSpace();
    if (t.type == TokenType::kRightDelim || t.type == TokenType::kRightParen ||
        t.type == TokenType::kPipe) {
      return {};
    }
    Operand op;
    if (base::Error err = ParseOperand(depth, &op); !err.ok()) return err;
    cmd->operands.push_back(std::move(op));
    Token next = Peek();
    switch (next.type) {
      case TokenType::kSpace:
      case TokenType::kRightDelim:
      case TokenType::kRightParen:
      case TokenType::kPipe:
        break;
      default:
        return Unexpected(next, "operand");
    }
  }
}

base::Error Parser::ParseOperand(int depth, Operand* op) {
  Token t = NextNonSpace();
  op->pos = t.pos;
  switch (t.type) {
    case TokenType::kIdentifier:
      // Function names are checked at parse time, against the caller's is_function.
      if (!is_function_(t.text)) {
        return Errorf(t.pos, base::Format("function %q not defined", t.text));
      }
      op->kind = Operand::Kind::kIdentifier;
      op->name = std::string(t.text);
      break;
    case TokenType::kDot:
      op->kind = Operand::Kind::kDot;
      break;
    case TokenType::kNil:
      op->kind = Operand::Kind::kNil;
      break;
    case TokenType::kVariable:
      if (!Declared(t.text)) {
        return Errorf(t.pos, base::Format("undefined variable %q", t.text));
      }
      op->kind = Operand::Kind::kVariable;
      op->name = std::string(t.text);
      break;
    case TokenType::kField:
      op->kind = Operand::Kind::kField;
      // The leading '.' is dropped: ".Name" stores "Name".
      op->fields.push_back(std::string(t.text.substr(1)));
      break;
    case TokenType::kBool:
      op->kind = Operand::Kind::kBool;
      op->constant = TemplateValue::Bool(t.text == "true");
      break;
    case TokenType::kNumber:
      if (base::Error err = ParseNumber(t, op); !err.ok()) return err;
      break;
    case TokenType::kString: {
      std::string value;
      if (!Unquote(t.text, &value)) {
        return Errorf(t.pos,
                      base::Format("bad escape in quoted string %s", t.text));
      }
      op->kind = Operand::Kind::kString;
      // text keeps the literal as written, quotes included, while constant holds its value.
      op->text = std::string(t.text);
      op->constant = TemplateValue::String(std::move(value));
      break;
    }
    case TokenType::kRawString:
      op->kind = Operand::Kind::kString;
      op->text = std::string(t.text);
      // A raw string's value is its text between the back quotes, with no unescaping.
      op->constant = TemplateValue::String(
          std::string(t.text.substr(1, t.text.size() - 2)));
      break;
    case TokenType::kLeftParen: {
      // A parenthesized pipeline is one more nesting level.
      if (base::Error err = CheckNesting(t.pos, depth + 1); !err.ok()) {
        return err;
      }
      op->kind = Operand::Kind::kPipe;
      op->pipe = std::make_unique<Pipe>();
      if (base::Error err =
              Pipeline("parenthesized pipeline", TokenType::kRightParen,
                       depth + 1, op->pipe.get());
          !err.ok()) {
        return err;
      }
      // Variables declared inside the parens stay visible after the closing paren, in the
      // enclosing scope.
      Declare(*op->pipe);
      break;
    }
    default:
      return Unexpected(t, "operand");
  }
  // Peek, not PeekNonSpace: only fields written directly after the operand join its chain.
  // "$x.A.B" gives fields A and B, and "(f).A" a field on the pipe's result. A field after a
  // function, '.', nil, bool, number or string is an error.
  while (Peek().type == TokenType::kField) {
    Token field = Next();
    if (op->kind != Operand::Kind::kField &&
        op->kind != Operand::Kind::kVariable &&
        op->kind != Operand::Kind::kPipe) {
      return Errorf(field.pos, base::Format("unexpected . after term %q",
                                            OperandString(*op)));
    }
    op->fields.push_back(std::string(field.text.substr(1)));
  }
  return {};
}

// A literal is read as a float only when it has '.', 'e' or 'E' and is not hex, where e and E are
// digits: "1e3" is 1000.0, "0x1e5" is the integer 485, and "0x1.8" fails as an integer.
base::Error Parser::ParseNumber(const Token& t, Operand* op) const {
  std::string_view text = t.text;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    digits.remove_prefix(1);
  }
  bool hex = digits.size() > 1 && digits[0] == '0' &&
             (digits[1] == 'x' || digits[1] == 'X');
  op->kind = Operand::Kind::kNumber;
  op->text = std::string(text);
  if (!hex && digits.find_first_of(".eE") != std::string_view::npos) {
    // from_chars takes no '+'.
    std::string_view unsigned_text = text[0] == '+' ? text.substr(1) : text;
    double v = 0;
    auto [end, ec] = std::from_chars(
        unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), v);
    // from_chars reports an overflowing literal such as "1e999" as out of range; the finiteness
    // check keeps any infinity out of the constant.
    if (ec == std::errc() &&
        end == unsigned_text.data() + unsigned_text.size() &&
        std::isfinite(v)) {
      op->constant = TemplateValue::Float(v);
      return {};
    }
    if (ec == std::errc::result_out_of_range) {
      return Errorf(t.pos, base::Format("number out of range: %s", text));
    }
    return Errorf(t.pos, base::Format("bad number syntax: %q", text));
  }
  int64_t v = 0;
  switch (ParseInteger(text, &v)) {
    case NumberFault::kNone:
      op->constant = TemplateValue::Int(v);
      return {};
    case NumberFault::kRange:
      return Errorf(t.pos, base::Format("number out of range: %s", text));
    case NumberFault::kSyntax:
      break;
  }
  return Errorf(t.pos, base::Format("bad number syntax: %q", text));
}

}  // namespace

// The text is copied into the tree before parsing, so the tokens that view it stay valid
// throughout. On an error the partly built tree is dropped and only the error is returned.
base::Result<std::shared_ptr<const Tree>> ParseTree(
    std::string name, std::string_view text,
    const std::function<bool(std::string_view)>& is_function) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::move(name);
  tree->text = std::string(text);
  Parser parser(*tree, is_function);
  if (base::Error err = parser.Parse(); !err.ok()) return err;
  return std::shared_ptr<const Tree>(std::move(tree));
}

}  // namespace kestrum::lang::tmpl
