// Feeds arbitrary bytes to every intent's parameter decoder: none may crash,
// and nothing larger than the parameter limit may ever decode.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/intent/intent.h"

namespace {

constexpr size_t kMaxParamsBytes = 8192;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  for (const korvane::intent::Spec& spec : korvane::intent::All()) {
    auto decoded = korvane::intent::Decode(spec.name, raw);
    if (!decoded.ok()) continue;
    if (size > kMaxParamsBytes) std::abort();
    if (decoded->params.Intent() != spec.name) std::abort();
    (void)decoded->params.Describe();
  }
  return 0;
}
