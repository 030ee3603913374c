// Feeds arbitrary bytes to the duration reader: a duration it reads writes
// to text that reads back to the same duration.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/text/duration.h"

namespace text = korvane::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = text::ParseDuration(in);
  if (!d.ok()) return 0;
  auto again = text::ParseDuration(text::FormatDuration(*d));
  if (!again.ok() || *again != *d) std::abort();
  return 0;
}
