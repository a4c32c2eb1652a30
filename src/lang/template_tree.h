// The parse tree of a template: text, actions, control structures and the
// pipelines inside them.
#ifndef KESTRUM_LANG_TEMPLATE_TREE_H_
#define KESTRUM_LANG_TEMPLATE_TREE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lang/template_value.h"

namespace kestrum::lang::tmpl {

struct Pipe;

// One word of a command.
struct Operand {
  enum class Kind {
    kIdentifier,  // a function name
    kField,       // .A.B: fields of dot
    kVariable,    // $x or $x.A.B
    kDot,
    kNil,
    kBool,
    kNumber,
    kString,
    kPipe,  // (pipeline) or (pipeline).A.B
  };
  Kind kind = Kind::kDot;
  size_t pos = 0;
  std::string name;                 // kIdentifier, kVariable ("$x")
  std::vector<std::string> fields;  // kField, kVariable, kPipe: field chain
  TemplateValue constant;           // kBool, kNumber, kString
  std::string text;                 // kNumber, kString: as written
  std::unique_ptr<Pipe> pipe;       // kPipe
};

// A function call (a function name, then its arguments) or one operand.
struct Command {
  size_t pos = 0;
  std::vector<Operand> operands;  // never empty
};

// Commands joined by "|", with the variables the pipeline declares
// (":=") or assigns ("=").
struct Pipe {
  size_t pos = 0;
  bool is_assign = false;
  std::vector<std::string> decl;
  std::vector<Command> commands;  // never empty
};

struct Node;
using NodeList = std::vector<Node>;

// One condition of an if or with ("else if" and "else with" add more) and
// the list it guards; the body of a range.
struct Branch {
  Pipe pipe;
  NodeList list;
};

struct Node {
  enum class Kind { kText, kAction, kIf, kRange, kWith, kBreak, kContinue };
  Kind kind = Kind::kText;
  size_t pos = 0;
  std::string text;                   // kText
  std::unique_ptr<Pipe> pipe;         // kAction
  std::vector<Branch> branches;       // kIf, kWith: one or more; kRange: one
  std::optional<NodeList> else_list;  // kIf, kWith, kRange
};

// A parsed template. Immutable once built.
struct Tree {
  std::string name;
  std::string text;  // the source, for the positions in messages
  NodeList root;
};

// The source form of parts of a tree, for the contexts of messages.
std::string OperandString(const Operand& op);
std::string CommandString(const Command& cmd);
std::string PipeString(const Pipe& pipe);

}  // namespace kestrum::lang::tmpl

#endif  // KESTRUM_LANG_TEMPLATE_TREE_H_
