// Hexadecimal digits: the one table behind the escapes of quoted text, JSON
// and URLs and the digests' text, and the one reader of a digit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::text {

// The digit for the low four bits of v.
constexpr char HexDigit(uint32_t v) { return "0123456789abcdef"[v & 0xF]; }
constexpr char HexDigitUpper(uint32_t v) { return "0123456789ABCDEF"[v & 0xF]; }

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the low 4 * digits bits of v as digits hexadecimal digits, most
// significant first.
inline void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += HexDigit(v >> static_cast<unsigned>(shift));
  }
}

// Each byte as two lower-case digits.
inline std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (char b : bytes) AppendHex(out, static_cast<unsigned char>(b), 2);
  return out;
}

}  // namespace korvane::text
