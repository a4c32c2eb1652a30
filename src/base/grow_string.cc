// This file alone is compiled as C++23 (see CMakeLists.txt) for
// std::string::resize_and_overwrite, which standard C++20 lacks; nothing
// else of C++23 is used, and only std::string crosses the boundary.
#include "base/grow_string.h"

#if defined(KESTRUM_GROW_WITHOUT_ZEROING) && \
    !defined(__cpp_lib_string_resize_and_overwrite)
#error "built as C++23, yet std::string::resize_and_overwrite is missing"
#endif

namespace kestrum::base {

void GrowForOverwrite(std::string& s, size_t n) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  s.resize_and_overwrite(n, [](char*, size_t size) { return size; });
#else
  s.resize(n);
#endif
}

}  // namespace kestrum::base
