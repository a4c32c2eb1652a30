// What the two halves of the formatter share: the printers (format_value.cc)
// and the pass over a format (format.cc). Not for other callers.
#ifndef KESTRUM_BASE_FORMAT_INTERNAL_H_
#define KESTRUM_BASE_FORMAT_INTERNAL_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/format.h"

namespace kestrum::base::internal {

// Widths and precisions above this are refused, so that a format cannot ask
// for unbounded padding.
inline constexpr int kMaxNumber = 1000000;

// "%!<verb>(<type>=<value>)", or "%!<verb>(<nil>)": a verb that does not
// apply to its argument.
void AppendBadVerb(std::string& out, std::string_view verb,
                   const FormatArg& arg);

// Escapes the control characters in out[from:] as EscapeControls does.
void EscapeControlsFrom(std::string& out, size_t from);

}  // namespace kestrum::base::internal

#endif  // KESTRUM_BASE_FORMAT_INTERNAL_H_
