// The fuzz targets: one entry per parser that reads outside input. Each
// takes arbitrary bytes, must never crash, hang or leak, and traps when an
// invariant it checks does not hold. The libFuzzer binaries and the
// regression test over the stored inputs call the same functions.
#ifndef KESTRUM_FUZZ_TARGETS_H_
#define KESTRUM_FUZZ_TARGETS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrum::fuzz {

using TargetFunction = void (*)(std::string_view input);

struct Target {
  std::string_view name;  // also the folder of its corpus and dictionary
  TargetFunction run;
};

// Every target, in the order of fuzz/targets.txt.
std::span<const Target> Targets();
// The target called `name`, or null.
const Target* FindTarget(std::string_view name);

// Before the first input: the log goes to /dev/null and TMPDIR to a private
// directory made on the first call, so targets can tell that every
// temporary file they made is gone again.
void Initialize();
// The directory TMPDIR names after Initialize.
const char* TempDir();
// Traps unless the temporary directory is empty.
void CheckNoTempFiles();
// Traps (a crash the fuzzer reports) with `what` on standard error.
[[noreturn]] void Fail(std::string_view what);

// The target functions, one for each line of fuzz/targets.txt.
#define KESTRUM_FUZZ_TARGET_ROW(name, function) \
  void function(std::string_view input);
#include "fuzz/target_list.inc"
#undef KESTRUM_FUZZ_TARGET_ROW

}  // namespace kestrum::fuzz

#endif  // KESTRUM_FUZZ_TARGETS_H_
