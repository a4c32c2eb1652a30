// The built-in functions of templates and the escapers behind js, html and
// urlquery.
#ifndef KESTRUM_LANG_TEMPLATE_FUNCS_H_
#define KESTRUM_LANG_TEMPLATE_FUNCS_H_

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lang/template.h"
#include "lang/template_value.h"

namespace kestrum::lang::tmpl {

// The built-in functions that take evaluated arguments: not, eq, ne, lt, le,
// gt, ge, len, index, slice, print, println, printf, js, html and urlquery.
// "and" and "or" evaluate their arguments lazily; the executor runs them
// itself (see IsLazyBuiltin).
const TemplateFuncMap& Builtins();

// True for "and" and "or".
bool IsLazyBuiltin(std::string_view name);

// Escapes text for a string literal between single or double quotes in
// JavaScript and in JSON: \ and " get a backslash, ' < > & = become \u0027
// \u003C \u003E \u0026 \u003D, a line feed \n, other control characters and
// unprintable code points \uXXXX (a surrogate pair above U+FFFF), and bytes
// that are not UTF-8 \uFFFD. Printable non-ASCII text is kept as it is.
std::string JSEscape(std::string_view s);

// Escapes " ' & < > as &#34; &#39; &amp; &lt; &gt; and NUL as U+FFFD.
std::string HTMLEscape(std::string_view s);

// Escapes text for a URL query: letters, digits and - _ . ~ stay, a space
// becomes +, every other byte %XX.
std::string URLQueryEscape(std::string_view s);

// eq for two values: false when exactly one is nil; an error for lists and
// maps ("non-comparable type") and for different kinds ("incompatible types
// for comparison", integers and floats included).
base::Result<bool> EqualValues(const TemplateValue& a, const TemplateValue& b);

// Orders two integers, two floats or two strings; -1, 0 or 1. Errors:
// "invalid type for comparison" (another kind), "incompatible types for
// comparison" (two different kinds).
base::Result<int> CompareValues(const TemplateValue& a, const TemplateValue& b);

}  // namespace kestrum::lang::tmpl

#endif  // KESTRUM_LANG_TEMPLATE_FUNCS_H_
