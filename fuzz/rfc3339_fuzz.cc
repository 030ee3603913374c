// Feeds arbitrary bytes to the RFC 3339 reader. A time it reads is one the
// writers can write, and both written forms read back to it: the payload
// form to the second, the form for people to the nanosecond.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/text/rfc3339.h"

namespace text = korvane::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = text::ParseRFC3339(in);
  if (!t.ok()) return 0;
  if (t->UnixSeconds() < text::kMinUnixSeconds || t->UnixSeconds() > text::kMaxUnixSeconds ||
      t->Nanos() < 0 || t->Nanos() > 999'999'999)
    std::abort();
  auto utc = text::ParseRFC3339(text::FormatRFC3339UTC(*t));
  if (!utc.ok() || *utc != t->Truncate()) std::abort();
  auto local = text::ParseRFC3339(text::FormatRFC3339NanoLocal(*t));
  if (!local.ok() || *local != *t) std::abort();
  (void)text::FormatSpan(*t, text::Time());
  (void)text::FormatSpan(text::Time(), *t);
  return 0;
}
