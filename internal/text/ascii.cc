/*
 * Lower-cases, compares and trims text one byte at a time through the header's constexpr helpers;
 * the trimming functions copy nothing and return views into the caller's bytes, which must outlive
 * the result.
 */
#include "internal/text/ascii.h"

#include <algorithm>

namespace korvane::text {

std::string AsciiStrToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiToLower(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Passing both ends makes lengths count, so "ab" and "abc" differ.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiToLower(x) == AsciiToLower(y); });
}

std::string_view StripLeadingAsciiWhitespace(std::string_view s) {
  while (!s.empty() && AsciiIsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view StripTrailingAsciiWhitespace(std::string_view s) {
  while (!s.empty() && AsciiIsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view StripAsciiWhitespace(std::string_view s) {
  return StripTrailingAsciiWhitespace(StripLeadingAsciiWhitespace(s));
}

}  // namespace korvane::text
