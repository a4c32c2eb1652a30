// Source forms of template tree parts, used in execution messages.
#include "lang/template_tree.h"

namespace kestrum::lang::tmpl {
namespace {

// Prefixes each field with a dot, so the chain {"A", "B"} appends ".A.B" after whatever out
// already holds.
void AppendFields(std::string& out, const std::vector<std::string>& fields) {
  for (const std::string& f : fields) out.append(".").append(f);
}

}  // namespace

// Rebuilds an operand's source from its kind: a field chain alone for kField, and the name then
// the chain for kVariable, so "$x" with {"A"} gives "$x.A".
std::string OperandString(const Operand& op) {
  std::string out;
  switch (op.kind) {
    case Operand::Kind::kIdentifier:
      out = op.name;
      break;
    case Operand::Kind::kField:
      AppendFields(out, op.fields);
      break;
    case Operand::Kind::kVariable:
      out = op.name;
      AppendFields(out, op.fields);
      break;
    case Operand::Kind::kDot:
      out = ".";
      break;
    case Operand::Kind::kNil:
      out = "nil";
      break;
    case Operand::Kind::kBool:
      out = op.constant.boolean() ? "true" : "false";
      break;
    // Numbers and strings reuse the text as written, keeping the source's quotes and spelling
    // rather than reprinting the constant.
    case Operand::Kind::kNumber:
    case Operand::Kind::kString:
      out = op.text;
      break;
    case Operand::Kind::kPipe:
      // Recurses through PipeString, so nested pipelines print fully parenthesized, with any
      // trailing fields after the closing parenthesis.
      out = "(" + PipeString(*op.pipe) + ")";
      AppendFields(out, op.fields);
      break;
  }
  return out;
}

std::string CommandString(const Command& cmd) {
  std::string out;
  for (const Operand& op : cmd.operands) {
    if (!out.empty()) out.push_back(' ');
    out.append(OperandString(op));
  }
  return out;
}

std::string PipeString(const Pipe& pipe) {
  std::string out;
  for (size_t i = 0; i < pipe.decl.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(pipe.decl[i]);
  }
  // The separator follows is_assign: decl {"$a", "$b"} with is_assign false gives "$a, $b := "
  // before the commands.
  if (!pipe.decl.empty()) out.append(pipe.is_assign ? " = " : " := ");
  for (size_t i = 0; i < pipe.commands.size(); ++i) {
    if (i > 0) out.append(" | ");
    out.append(CommandString(pipe.commands[i]));
  }
  return out;
}

}  // namespace kestrum::lang::tmpl
