// Template: parsing and executing text templates, and the expansion of
// hooks files.
#include "lang/template.h"

#include <cstdlib>
#include <utility>

#include "base/format.h"
#include "lang/template_exec.h"
#include "lang/template_funcs.h"
#include "lang/template_parse.h"
#include "lang/template_tree.h"

namespace kestrum::lang {
namespace {

base::Result<TemplateValue> Getenv(std::span<const TemplateValue> args) {
  if (args[0].kind() != TemplateValue::Kind::kString) {
    return base::Error::New(base::Format(
        "the variable name must be a string, not %s", args[0].KindName()));
  }
  const std::string& name = args[0].str();
  // No variable's name holds a NUL; c_str() would cut the name there.
  if (name.find('\0') != std::string::npos) return TemplateValue::String("");
  // getenv reads the environment, which nothing in kestrum changes after
  // start-up.
  const char* value = std::getenv(name.c_str());
  return TemplateValue::String(value == nullptr ? "" : value);
}

}  // namespace

// The functions move into a shared const map that the Template keeps; the parser asks is_function
// whether an identifier names a given function, a lazy builtin or a builtin.
base::Result<Template> Template::Parse(std::string name, std::string_view text,
                                       TemplateFuncMap funcs) {
  auto shared_funcs = std::make_shared<const TemplateFuncMap>(std::move(funcs));
  auto is_function = [&shared_funcs](std::string_view fn) {
    return shared_funcs->contains(fn) || tmpl::IsLazyBuiltin(fn) ||
           tmpl::Builtins().contains(fn);
  };
  base::Result<std::shared_ptr<const tmpl::Tree>> tree =
      tmpl::ParseTree(std::move(name), text, is_function);
  if (!tree.ok()) return tree.error();
  return Template(std::move(*tree), std::move(shared_funcs));
}

base::Result<std::string> Template::Execute(const TemplateValue& data) const {
  return tmpl::ExecuteTree(*tree_, *funcs_, data);
}

const std::string& Template::name() const { return tree_->name; }

// Only getenv is added to the builtins, and the template runs once with Execute's default data.
base::Result<std::string> ExpandHooksTemplate(std::string_view text) {
  TemplateFuncMap funcs;
  funcs.emplace("getenv", TemplateFunction{.min_args = 1, .call = Getenv});
  base::Result<Template> t = Template::Parse("hooks", text, std::move(funcs));
  if (!t.ok()) return t.error();
  return t->Execute();
}

}  // namespace kestrum::lang
