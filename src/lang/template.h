// Text templates: the language hooks files may be written in (-template).
//
// Text is copied; actions between "{{" and "}}" are evaluated: pipelines of
// commands joined by "|", variables, if / else if / else, range with break
// and continue, with / else with, comments, trim markers, and the built-in
// functions and, or, not, eq, ne, lt, le, gt, ge, len, index, slice, print,
// println, printf, js, html and urlquery beside the caller's own functions.
#ifndef KESTRUM_LANG_TEMPLATE_H_
#define KESTRUM_LANG_TEMPLATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lang/template_value.h"

namespace kestrum::lang {

namespace tmpl {
struct Tree;
}  // namespace tmpl

// Bounds that keep a template from exhausting the stack, the memory or the
// time of the process. Each is refused with an error, never a crash.
//
// Control structures and parenthesised pipelines nested deeper than this are
// refused when parsing.
inline constexpr int kMaxTemplateNesting = 1000;
// A range over an integer larger than this fails when executing.
inline constexpr int64_t kMaxTemplateRangeCount = 10'000'000;
// The output of one execution may not grow past this many bytes.
inline constexpr size_t kMaxTemplateOutput = size_t{64} << 20;
// The texts that functions return during one execution may not add up to
// more than this many bytes (counted when made, whether kept or not), so that
// variables cannot pile up memory that never reaches the output.
inline constexpr size_t kMaxTemplateFunctionBytes = size_t{256} << 20;
// One execution may not take more steps than this; a step is one node
// visited, one command evaluated or one range iteration.
inline constexpr uint64_t kMaxTemplateSteps = 100'000'000;

// A function that templates can call. The engine checks the argument count
// ("wrong number of args for NAME: want N got M") before calling; an error
// returned by `call` is reported as "error calling NAME: MESSAGE".
struct TemplateFunction {
  int min_args = 0;
  bool variadic = false;  // more than min_args arguments allowed
  std::function<base::Result<TemplateValue>(std::span<const TemplateValue>)>
      call;
};
// Functions by name. A name here hides a built-in function of the same name.
using TemplateFuncMap = std::map<std::string, TemplateFunction, std::less<>>;

// A parsed template. Immutable and cheap to copy; Execute may run on several
// threads at once.
class Template {
 public:
  // Parses `text`. Errors: "template: NAME:LINE: MESSAGE", for syntax
  // errors, unknown functions (function "x" not defined), undefined
  // variables and nesting deeper than kMaxTemplateNesting.
  static base::Result<Template> Parse(std::string name, std::string_view text,
                                      TemplateFuncMap funcs);

  // Runs the template with `data` as dot and $, and returns the output.
  // Errors: "template: NAME:LINE:COLUMN: executing "NAME" at <ACTION>:
  // MESSAGE", COLUMN counting bytes from 0 and ACTION the failing command
  // (cut to 20 characters and "..."); this includes the bounds above.
  base::Result<std::string> Execute(const TemplateValue& data = {}) const;

  const std::string& name() const;

 private:
  Template(std::shared_ptr<const tmpl::Tree> tree,
           std::shared_ptr<const TemplateFuncMap> funcs)
      : tree_(std::move(tree)), funcs_(std::move(funcs)) {}

  std::shared_ptr<const tmpl::Tree> tree_;
  std::shared_ptr<const TemplateFuncMap> funcs_;
};

// Expands the text of a hooks file: a template named "hooks" with the one
// extra function getenv (the environment variable's value, "" when unset),
// executed with nil data. Parse and execution errors are returned as the
// engine gives them.
base::Result<std::string> ExpandHooksTemplate(std::string_view text);

}  // namespace kestrum::lang

#endif  // KESTRUM_LANG_TEMPLATE_H_
