// The built-in functions of rule expressions.
#ifndef KESTRUM_LANG_EXPR_FUNCTIONS_H_
#define KESTRUM_LANG_EXPR_FUNCTIONS_H_

#include <span>
#include <string_view>

#include "base/result.h"
#include "lang/expr_value.h"

namespace kestrum::lang::expr {

// A built-in function: its name, the number of arguments, the kinds each
// argument may have, the kinds it can return, and its body. The body is
// called only with arguments of the allowed kinds; it fails with a message
// without position, which the caller completes.
struct Builtin {
  std::string_view name;
  size_t arity;
  KindSet params[2];
  KindSet result;
  base::Result<Value> (*call)(std::span<const Value> args);
};

// The built-in called `name`, or null.
const Builtin* FindBuiltin(std::string_view name);

}  // namespace kestrum::lang::expr

#endif  // KESTRUM_LANG_EXPR_FUNCTIONS_H_
