// The template executor: walks a parsed Tree and writes its output.
#ifndef KESTRUM_LANG_TEMPLATE_EXEC_H_
#define KESTRUM_LANG_TEMPLATE_EXEC_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "lang/template.h"
#include "lang/template_tree.h"
#include "lang/template_value.h"

namespace kestrum::lang::tmpl {

// The bounds of one execution; Template uses the defaults, tests may lower
// them.
struct ExecLimits {
  int64_t range_count = kMaxTemplateRangeCount;
  size_t output = kMaxTemplateOutput;
  size_t function_bytes = kMaxTemplateFunctionBytes;
  uint64_t steps = kMaxTemplateSteps;
};

// Runs `tree` with `data` as dot and $. `funcs` are the caller's functions,
// looked up before the built-in ones. Errors are "template: NAME:LINE:COLUMN:
// executing "NAME" at <ACTION>: MESSAGE", including those of `limits`.
base::Result<std::string> ExecuteTree(const Tree& tree,
                                      const TemplateFuncMap& funcs,
                                      const TemplateValue& data,
                                      const ExecLimits& limits = {});

}  // namespace kestrum::lang::tmpl

#endif  // KESTRUM_LANG_TEMPLATE_EXEC_H_
