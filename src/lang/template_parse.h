// The template parser: template text to a Tree.
#ifndef KESTRUM_LANG_TEMPLATE_PARSE_H_
#define KESTRUM_LANG_TEMPLATE_PARSE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lang/template_tree.h"

namespace kestrum::lang::tmpl {

// Parses `text` as the template `name`. `is_function` tells which names
// commands may call. Errors are "template: NAME:LINE: MESSAGE".
base::Result<std::shared_ptr<const Tree>> ParseTree(
    std::string name, std::string_view text,
    const std::function<bool(std::string_view)>& is_function);

}  // namespace kestrum::lang::tmpl

#endif  // KESTRUM_LANG_TEMPLATE_PARSE_H_
