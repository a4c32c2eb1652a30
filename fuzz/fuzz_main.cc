// The libFuzzer entry point of one target; the build names the target with
// KESTRUM_FUZZ_TARGET.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/targets.h"

namespace {
const kestrum::fuzz::Target* target = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrum::fuzz::Initialize();
  target = kestrum::fuzz::FindTarget(KESTRUM_FUZZ_TARGET);
  if (target == nullptr) kestrum::fuzz::Fail("unknown fuzz target");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  target->run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
