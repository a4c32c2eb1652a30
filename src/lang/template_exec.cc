// The template executor: control flow, variables, pipelines, function calls
// and the bounds on output, function results and steps.
#include "lang/template_exec.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "lang/template_funcs.h"

namespace kestrum::lang::tmpl {
namespace {

using Kind = TemplateValue::Kind;

// How a list ended: normally, or by {{break}} or {{continue}} inside it.
enum class Flow { kNormal, kBreak, kContinue };

// `s` cut to `max` code points, with "..." when it was longer.
std::string Shorten(std::string_view s, size_t max) {
  // Advances by each code point's byte width, so `at` ends on a character boundary; for example
  // "abcdef" with max 3 stops at byte 3.
  size_t at = 0;
  for (size_t n = 0; n < max && at < s.size(); ++n) {
    at += static_cast<size_t>(base::DecodeRune(s.substr(at)).width);
  }
  // A string of exactly `max` code points or fewer comes back whole; only a longer one is cut and
  // gets "...", so "abcdef" with max 3 becomes "abc...".
  if (at >= s.size()) return std::string(s);
  return std::string(s.substr(0, at)) + "...";
}

// Builds the <ACTION> text of an error from a node: text nodes give their text, actions give their
// pipeline, and if, with and range give their keyword and first condition.
std::string NodeContext(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kText:
      return node.text;
    case Node::Kind::kAction:
      return PipeString(*node.pipe);
    case Node::Kind::kIf:
      return "if " + PipeString(node.branches.front().pipe);
    case Node::Kind::kWith:
      return "with " + PipeString(node.branches.front().pipe);
    case Node::Kind::kRange:
      return "range " + PipeString(node.branches.front().pipe);
    case Node::Kind::kBreak:
      return "break";
    case Node::Kind::kContinue:
      return "continue";
  }
  return "";
}

// Holds the mutable state of one execution: the variable stack, the output so far and the step and
// function-byte counters. One State is made per ExecuteTree call, so concurrent executions of a
// tree share none of this.
class State {
 public:
  State(const Tree& tree, const TemplateFuncMap& funcs,
        const ExecLimits& limits)
      : tree_(tree), funcs_(funcs), limits_(limits) {}

  base::Result<std::string> Run(const TemplateValue& data) {
    // $ is the bottom entry of the stack, so it can be shadowed but is never removed by the scope
    // resizes.
    vars_.emplace_back("$", data);
    Flow flow = Flow::kNormal;
    if (base::Error err = WalkList(tree_.root, data, &flow); !err.ok()) {
      return err;
    }
    return std::move(out_);
  }

 private:
  // Turns a byte offset into a line and column. For example, with text "a\nbc{{x}}" and pos 4,
  // `before` is "a\nbc`, line is 2, the last newline is at 1 and column is 4-1-1 = 2.
  base::Error Fail(size_t pos, std::string_view context,
                   std::string_view message) const {
    std::string_view before = std::string_view(tree_.text)
                                  .substr(0, std::min(pos, tree_.text.size()));
    size_t line =
        1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    size_t newline = before.rfind('\n');
    // On the first line the column is the offset itself, counting from 0.
    size_t column = newline == std::string_view::npos ? pos : pos - newline - 1;
    return base::Error::New(
        base::Format("template: %s:%d:%d: executing %q at <%s>: %s", tree_.name,
                     line, column, tree_.name, Shorten(context, 20), message));
  }

  // `context` is a callable so that the action text is only built when the step bound is actually
  // exceeded. Every node, command and range iteration counts against the same counter.
  base::Error Step(size_t pos, const auto& context) {
    if (++steps_ > limits_.steps) {
      return Fail(
          pos, context(),
          base::Format("execution takes more than %d steps", limits_.steps));
    }
    return {};
  }

  base::Error Write(std::string_view s, const Node& node) {
    // Written as a subtraction because out_ is only ever grown here and so never exceeds
    // limits_.output, which keeps the right side from wrapping.
    if (s.size() > limits_.output - out_.size()) {
      return Fail(node.pos, NodeContext(node),
                  base::Format("output larger than %d bytes", limits_.output));
    }
    out_.append(s);
    return {};
  }

  // Searches from the innermost entry, so a later declaration of the same name shadows an earlier
  // one.
  const TemplateValue* Lookup(std::string_view name) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }
  // Assignment changes the innermost variable of that name in place rather than pushing a new one,
  // so the new value outlives the scope in which the assignment appears.
  void SetVar(std::string_view name, TemplateValue value) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        it->second = std::move(value);
        return;
      }
    }
    // The parser refuses assignments to undeclared variables.
    vars_.emplace_back(name, std::move(value));
  }

  base::Error WalkList(const NodeList& list, const TemplateValue& dot,
                       Flow* flow) {
    for (const Node& node : list) {
      if (base::Error err = Walk(node, dot, flow); !err.ok()) return err;
      // A break or continue stops the rest of this list and leaves `flow` set, so it travels up
      // through enclosing if and with lists to the range that handles it.
      if (*flow != Flow::kNormal) return {};
    }
    return {};
  }

  base::Error Walk(const Node& node, const TemplateValue& dot, Flow* flow) {
    if (base::Error err = Step(node.pos, [&node] { return NodeContext(node); });
        !err.ok()) {
      return err;
    }
    switch (node.kind) {
      case Node::Kind::kText:
        return Write(node.text, node);
      case Node::Kind::kAction: {
        TemplateValue value;
        if (base::Error err = EvalPipe(*node.pipe, dot, true, &value);
            !err.ok()) {
          return err;
        }
        // A pipeline that declares or assigns variables prints nothing, as in {{$x := 1}}.
        if (!node.pipe->decl.empty()) return {};
        return Print(value, node);
      }
      case Node::Kind::kIf:
      case Node::Kind::kWith:
        return WalkIfOrWith(node, dot, flow);
      case Node::Kind::kRange:
        return WalkRange(node, dot, flow);
      case Node::Kind::kBreak:
        *flow = Flow::kBreak;
        return {};
      case Node::Kind::kContinue:
        *flow = Flow::kContinue;
        return {};
    }
    return {};
  }

  // Nil prints "<no value>" and strings are written raw; every other kind is formatted with the
  // default spec.
  base::Error Print(const TemplateValue& value, const Node& node) {
    switch (value.kind()) {
      case Kind::kNil:
        return Write("<no value>", node);
      case Kind::kString:
        return Write(value.str(), node);
      default: {
        std::string text;
        AppendTemplateValue(text, value, base::FormatSpec{});
        return Write(text, node);
      }
    }
  }

  // Evaluates the branch conditions in order, from if to each else if, and walks the first list
  // whose value is true, or else the else list. Variables declared in a condition stay visible to
  // later conditions and to the chosen body.
  base::Error WalkIfOrWith(const Node& node, const TemplateValue& dot,
                           Flow* flow) {
    size_t scope = vars_.size();
    const NodeList* chosen = nullptr;
    TemplateValue value;
    for (const Branch& branch : node.branches) {
      if (base::Error err = EvalPipe(branch.pipe, dot, true, &value);
          !err.ok()) {
        return err;
      }
      if (value.Truth()) {
        chosen = &branch.list;
        break;
      }
    }
    base::Error err;
    if (chosen != nullptr) {
      err =
          WalkList(*chosen, node.kind == Node::Kind::kWith ? value : dot, flow);
    } else if (node.else_list) {
      err = WalkList(*node.else_list, dot, flow);
    }
    // Drops every variable declared by the conditions or the bodies, so none of them leaks past
    // {{end}}.
    vars_.resize(scope);
    return err;
  }

  // Evaluates the pipeline once and then walks the body for each element, with dot set to the
  // element, then walks the else list only if there were no iterations at all.
  base::Error WalkRange(const Node& node, const TemplateValue& dot,
                        Flow* flow) {
    const Branch& body = node.branches.front();
    const Pipe& pipe = body.pipe;
    TemplateValue value;
    // Evaluated without binding, because the range variables take each key and element rather than
    // the pipeline's value.
    if (base::Error err = EvalPipe(pipe, dot, false, &value); !err.ok()) {
      return err;
    }
    size_t scope = vars_.size();
    // Declared variables get fresh slots here so that SetVar finds and overwrites them on each
    // iteration. With "=", SetVar updates the outer variables instead.
    if (!pipe.is_assign) {
      for (const std::string& name : pipe.decl)
        vars_.emplace_back(name, TemplateValue());
    }
    // Anything the body declares sits above this mark and is dropped after each iteration.
    size_t body_scope = vars_.size();
    bool stopped = false;
    int64_t iterations = 0;
    auto iterate = [&](TemplateValue key, const TemplateValue& elem) {
      ++iterations;
      if (base::Error err =
              Step(pipe.pos, [&node] { return NodeContext(node); });
          !err.ok()) {
        return err;
      }
      // One variable receives the element. Two variables receive the index or key and then the
      // element, as in {{range $i, $e := .}}.
      if (pipe.decl.size() == 1) {
        SetVar(pipe.decl[0], elem);
      } else if (pipe.decl.size() == 2) {
        SetVar(pipe.decl[0], std::move(key));
        SetVar(pipe.decl[1], elem);
      }
      Flow body_flow = Flow::kNormal;
      base::Error err = WalkList(body.list, elem, &body_flow);
      vars_.resize(body_scope);
      // A break is consumed here and ends the loop without reaching the outer `flow`. A continue
      // needs nothing more, since body_flow is local to this iteration.
      stopped = body_flow == Flow::kBreak;
      return err;
    };
    switch (value.kind()) {
      case Kind::kNil:
        break;
      case Kind::kList:
        for (size_t i = 0; i < value.list().size() && !stopped; ++i) {
          base::Error err = iterate(TemplateValue::Int(static_cast<int64_t>(i)),
                                    value.list()[i]);
          if (!err.ok()) return err;
        }
        break;
      case Kind::kMap:
        for (auto it = value.map().begin(); it != value.map().end() && !stopped;
             ++it) {
          base::Error err =
              iterate(TemplateValue::String(it->first), it->second);
          if (!err.ok()) return err;
        }
        break;
      case Kind::kInt: {
        int64_t n = value.integer();
        if (n > limits_.range_count) {
          return Fail(pipe.pos, PipeString(pipe),
                      base::Format("range can't iterate over %d: more than %d "
                                   "iterations",
                                   n, limits_.range_count));
        }
        // An integer range yields only one value per step, which serves as both key and element,
        // so a second variable is refused. This is checked even when n is 0.
        if (pipe.decl.size() > 1) {
          return Fail(pipe.pos, PipeString(pipe),
                      base::Format("can't use %d to iterate over more than one "
                                   "variable",
                                   n));
        }
        // Zero or a negative count yields no iterations and so falls through to the else list. For
        // example, range 3 sets dot to 0, 1 and 2 in turn.
        for (int64_t i = 0; i < n && !stopped; ++i) {
          TemplateValue index = TemplateValue::Int(i);
          if (base::Error err = iterate(index, index); !err.ok()) return err;
        }
        break;
      }
      default: {
        std::string printed;
        AppendTemplateValue(printed, value, base::FormatSpec{});
        return Fail(
            pipe.pos, PipeString(pipe),
            base::Format("range can't iterate over %s", Shorten(printed, 20)));
      }
    }
    base::Error err;
    // The else list runs for nil, an empty list or map, and an integer at or below zero. It is
    // walked with the outer dot and sees the range's declared variables until the resize below.
    if (iterations == 0 && node.else_list) {
      err = WalkList(*node.else_list, dot, flow);
    }
    vars_.resize(scope);
    return err;
  }

  // Evaluates `pipe`; with `bind`, declares or assigns its variables.
  base::Error EvalPipe(const Pipe& pipe, const TemplateValue& dot, bool bind,
                       TemplateValue* out) {
    TemplateValue value;
    // Each command after the first receives the previous command's value as its last argument. For
    // example, {{.x | printf "%d"}} calls printf("%d", .x).
    for (size_t i = 0; i < pipe.commands.size(); ++i) {
      TemplateValue next;
      if (base::Error err = EvalCommand(pipe.commands[i], dot,
                                        i == 0 ? nullptr : &value, &next);
          !err.ok()) {
        return err;
      }
      value = std::move(next);
    }
    // Every declared name receives the same final value. A declaration pushes a new entry that
    // shadows older ones, while an assignment overwrites an existing entry.
    if (bind) {
      for (const std::string& name : pipe.decl) {
        if (pipe.is_assign) {
          SetVar(name, value);
        } else {
          vars_.emplace_back(name, value);
        }
      }
    }
    *out = std::move(value);
    return {};
  }

  // `final` is the value of the previous pipeline stage, or null.
  base::Error EvalCommand(const Command& cmd, const TemplateValue& dot,
                          const TemplateValue* final, TemplateValue* out) {
    if (base::Error err = Step(cmd.pos, [&cmd] { return CommandString(cmd); });
        !err.ok()) {
      return err;
    }
    const Operand& first = cmd.operands.front();
    std::span<const Operand> args = std::span(cmd.operands).subspan(1);
    // An identifier heading a command is a function call that takes the remaining operands and any
    // piped value as its arguments.
    if (first.kind == Operand::Kind::kIdentifier) {
      return CallFunction(first, args, final, &cmd, dot, out);
    }
    if (first.kind == Operand::Kind::kNil) {
      return Fail(first.pos, CommandString(cmd), "nil is not a command");
    }
    // A field, variable, constant or dot can only stand alone, so {{.x 1}} and {{1 | .x}} both
    // fail here.
    if (!args.empty() || final != nullptr) {
      return Fail(first.pos, CommandString(cmd),
                  base::Format("can't give argument to non-function %s",
                               OperandString(first)));
    }
    return EvalOperand(first, dot, out);
  }

  base::Error EvalOperand(const Operand& op, const TemplateValue& dot,
                          TemplateValue* out) {
    switch (op.kind) {
      case Operand::Kind::kIdentifier:
        // A function name used as an argument is called with no arguments, and with no command, so
        // an error message shows just its name.
        return CallFunction(op, {}, nullptr, nullptr, dot, out);
      case Operand::Kind::kField:
        return EvalFields(dot, op, out);
      case Operand::Kind::kVariable: {
        const TemplateValue* value = Lookup(op.name);
        if (value == nullptr) {
          return Fail(op.pos, op.name,
                      base::Format("undefined variable: %s", op.name));
        }
        return EvalFields(*value, op, out);
      }
      case Operand::Kind::kDot:
        *out = dot;
        return {};
      case Operand::Kind::kNil:
        *out = TemplateValue();
        return {};
      case Operand::Kind::kBool:
      case Operand::Kind::kNumber:
      case Operand::Kind::kString:
        *out = op.constant;
        return {};
      // Declarations inside parentheses are bound in the current scope and stay visible after the
      // closing parenthesis. Fields then apply to the result, as in (f).a.
      case Operand::Kind::kPipe: {
        TemplateValue value;
        if (base::Error err = EvalPipe(*op.pipe, dot, true, &value);
            !err.ok()) {
          return err;
        }
        return EvalFields(value, op, out);
      }
    }
    return {};
  }

  // The fields of `op` looked up from `value`: map entries; nil (and a
  // missing entry) gives nil.
  base::Error EvalFields(TemplateValue value, const Operand& op,
                         TemplateValue* out) {
    // For example, .a.b with no entry "a" yields nil from the first step, and the second step
    // leaves nil as it is.
    for (const std::string& field : op.fields) {
      if (value.kind() == Kind::kMap) {
        auto it = value.map().find(field);
        value = it == value.map().end() ? TemplateValue() : it->second;
      } else if (!value.is_nil()) {
        return Fail(op.pos, OperandString(op),
                    base::Format("can't evaluate field %s in type %s", field,
                                 value.KindName()));
      }
    }
    *out = std::move(value);
    return {};
  }

  // Calls the function `fn` names with `args` and then `final`. Messages
  // point at `cmd`, or at `fn` when it stands alone as an argument.
  base::Error CallFunction(const Operand& fn, std::span<const Operand> args,
                           const TemplateValue* final, const Command* cmd,
                           const TemplateValue& dot, TemplateValue* out) {
    // A standalone argument has no command, so the error position and text fall back to the
    // function operand itself.
    size_t pos = cmd ? cmd->pos : fn.pos;
    auto context = [&] { return cmd ? CommandString(*cmd) : fn.name; };
    const size_t count = args.size() + (final ? 1 : 0);
    // The caller's functions are looked up first, so they hide and and or as well as the other
    // built-ins.
    auto user = funcs_.find(fn.name);
    const TemplateFunction* function = nullptr;
    if (user != funcs_.end()) {
      function = &user->second;
    } else if (IsLazyBuiltin(fn.name)) {
      // And and or are never in Builtins(), so their minimum of one argument is checked here. A
      // piped value counts toward that one.
      if (count == 0) {
        return Fail(pos, context(),
                    base::Format("wrong number of args for %s: want at least 1 "
                                 "got 0",
                                 fn.name));
      }
      return CallAndOr(fn.name == "and", args, final, dot, out);
    } else if (auto builtin = Builtins().find(fn.name);
               builtin != Builtins().end()) {
      function = &builtin->second;
    } else {
      return Fail(pos, context(),
                  base::Format("function %q not defined", fn.name));
    }
    // For a fixed function `want` is the exact count. For example, ne given 1 argument reports
    // "want 2 got 1".
    size_t want = static_cast<size_t>(function->min_args);
    if (function->variadic ? count < want : count != want) {
      return Fail(
          pos, context(),
          base::Format("wrong number of args for %s: want %s%d got %d", fn.name,
                       function->variadic ? "at least " : "", want, count));
    }
    // Arguments are evaluated left to right before the call, and the first failure stops the rest
    // from being evaluated.
    std::vector<TemplateValue> values(count);
    for (size_t i = 0; i < args.size(); ++i) {
      if (base::Error err = EvalOperand(args[i], dot, &values[i]); !err.ok()) {
        return err;
      }
    }
    if (final != nullptr) values.back() = *final;
    base::Result<TemplateValue> result = function->call(values);
    if (!result.ok()) {
      return Fail(pos, context(),
                  base::Format("error calling %s: %s", fn.name,
                               result.error().message()));
    }
    // Only string results count, and the sum covers the whole execution, so text held in variables
    // and never printed still counts toward the bound.
    if (result->kind() == Kind::kString) {
      function_bytes_ += result->str().size();
      if (function_bytes_ > limits_.function_bytes) {
        return Fail(pos, context(),
                    base::Format("function results larger than %d bytes in "
                                 "total",
                                 limits_.function_bytes));
      }
    }
    *out = std::move(*result);
    return {};
  }

  // and returns its first false argument, or the last; or its first true
  // one, or the last. Arguments after the deciding one are not evaluated.
  base::Error CallAndOr(bool is_and, std::span<const Operand> args,
                        const TemplateValue* final, const TemplateValue& dot,
                        TemplateValue* out) {
    // For and, the loop stops at the first false value; for or, at the first true one. In either
    // case `out` already holds that value when it returns.
    for (const Operand& arg : args) {
      if (base::Error err = EvalOperand(arg, dot, out); !err.ok()) return err;
      if (out->Truth() != is_and) return {};
    }
    // A piped value was evaluated before the call, so only the explicit operands are skipped. When
    // no operand decides, the result is the piped value if there is one, or else the last operand
    // already left in `out`.
    if (final != nullptr) *out = *final;
    return {};
  }

  // These references must outlive the State; ExecuteTree keeps it on its own stack for the length
  // of the run.
  const Tree& tree_;
  const TemplateFuncMap& funcs_;
  const ExecLimits& limits_;
  // Variables in scope, innermost last; names view the tree.
  std::vector<std::pair<std::string_view, TemplateValue>> vars_;
  // Grows only through Write, which keeps it within limits_.output.
  std::string out_;
  uint64_t steps_ = 0;
  size_t function_bytes_ = 0;
};

}  // namespace

// Creates a fresh State for every execution, so the counters and the variables start empty each
// time.
base::Result<std::string> ExecuteTree(const Tree& tree,
                                      const TemplateFuncMap& funcs,
                                      const TemplateValue& data,
                                      const ExecLimits& limits) {
  State state(tree, funcs, limits);
  return state.Run(data);
}

}  // namespace kestrum::lang::tmpl
