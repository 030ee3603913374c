#include "internal/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace korvane::text {

bool ValidUTF8(std::string_view s) {
  // ASCII, the usual case, eight bytes at a time.
  while (s.size() >= 8) {
    uint64_t word;
    std::memcpy(&word, s.data(), sizeof word);
    if ((word & 0x8080808080808080u) != 0) break;
    s.remove_prefix(8);
  }
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.invalid()) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.invalid()) {
      out.append(kRuneErrorUTF8);
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Every white-space code point starts with a byte that is never a
  // continuation byte, so decoding forwards finds the same runes at the end
  // as decoding backwards would.
  size_t start = 0;
  while (start < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(start));
    if (d.invalid()) break;
    if (!IsSpace(d.rune)) break;
    start += d.width;
  }
  size_t end = start;
  size_t pos = start;
  while (pos < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(pos));
    pos += d.width;
    const bool invalid = d.invalid();
    if (invalid || !IsSpace(d.rune)) end = pos;
  }
  return s.substr(start, end - start);
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace korvane::text
