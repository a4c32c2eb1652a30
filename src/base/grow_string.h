// Growing a string that is about to be written into.
#ifndef KESTRUM_BASE_GROW_STRING_H_
#define KESTRUM_BASE_GROW_STRING_H_

#include <cstddef>
#include <string>

namespace kestrum::base {

// Resizes `s` to `n` bytes like std::string::resize, except that the bytes
// past the old size are left as they are instead of being zeroed: room for
// a read to fill. The caller must write them, or cut `s` back before they
// are read. Shrinking works as resize does.
void GrowForOverwrite(std::string& s, size_t n);

}  // namespace kestrum::base

#endif  // KESTRUM_BASE_GROW_STRING_H_
