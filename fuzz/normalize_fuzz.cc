// Feeds arbitrary bytes to canonical::Normalize and checks it against an
// independent JSON reader: accepted input reads back to the same value, the
// output is exactly what that reader writes with sorted keys, and canonical
// output is a fixed point.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/canonical/canonical.h"
#include "internal/jsonio/jsonio.h"
#include "internal/text/utf8.h"

namespace {

using korvane::canonical::Normalize;
using Json = nlohmann::json;  // std::map: members in byte order, later duplicate wins

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "normalize_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Whether the text holds something that looks like a surrogate escape; the
// other reader refuses unpaired ones where Normalize substitutes U+FFFD.
bool mayHoldSurrogateEscape(std::string_view s) {
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) {
      const char c = s[i + 3];
      if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
    }
  }
  return false;
}

// The other reader turns -0 into 0, so a dump comparison only holds without it.
bool holdsNegativeZero(std::string_view s) {
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (in_string) {
      if (s[i] == '\\')
        ++i;
      else if (s[i] == '"')
        in_string = false;
    } else if (s[i] == '"') {
      in_string = true;
    } else if (s[i] == '-' && i + 1 < s.size() && s[i + 1] == '0') {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto out = Normalize(in);
  const Json theirs = Json::parse(in, nullptr, /*allow_exceptions=*/false);

  if (!out.ok()) {
    const std::string& text = out.error().Text();
    if (text.rfind("canonical: ", 0) != 0) fail("error without the prefix", text);
    // Number refusals are ours alone; anything else the other reader must
    // refuse too, except after a NUL byte, which it takes for the end.
    const bool nul = in.find('\0') != std::string_view::npos;
    const bool number = korvane::errors::Is(out.error(), korvane::canonical::ErrFloatingPoint) ||
                        text.find(" is not representable as an integer: ") != std::string::npos;
    if (!number && !nul && !theirs.is_discarded())
      fail("refused what the other reader accepts", text);
    return 0;
  }

  const auto again = Normalize(*out);
  if (!again.ok()) fail("canonical output refused", again.error().Text());
  if (*again != *out) fail("canonical output is not a fixed point", *out);

  const Json mine = Json::parse(*out, nullptr, false);
  if (mine.is_discarded()) fail("canonical output is not JSON", *out);
  if (!holdsNegativeZero(*out)) {
    const std::string dumped = mine.dump(-1, ' ', /*ensure_ascii=*/false);
    if (dumped != *out) fail("canonical output differs from the sorted dump", dumped);
  }

  if (theirs.is_discarded()) {
    // Only text that Normalize repairs may be refused by the other reader.
    if (korvane::text::ValidUTF8(in) && !mayHoldSurrogateEscape(in))
      fail("accepted what the other reader refuses", in);
  } else if (theirs != mine) {
    fail("value changed", *out);
  }
  return 0;
}
