/*
 * Decodes percent-escaped text in one pass, never rescanning its output, so "%2541" gives "%41".
 */
#include "internal/text/percent.h"

namespace korvane::text {

std::optional<std::string> PercentDecode(std::string_view s, const PercentDecoding& how,
                                         size_t* broken_at) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && how.plus_as_space) {
      out += ' ';
    } else if (s[i] == '%') {
      // The '%' and two more bytes must remain before either digit is read.
      const int hi = s.size() - i >= 3 ? HexValue(s[i + 1]) : -1;
      const int lo = s.size() - i >= 3 ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (broken_at != nullptr) *broken_at = i;
        return std::nullopt;
      }
      out += static_cast<char>(hi << 4 | lo);
      // Skips the two digits; the loop's own step passes the '%'.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace korvane::text
