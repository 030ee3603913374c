// UTF-8 decoding and validation, and Unicode white space. The one place that
// decides which bytes form valid UTF-8; everything else asks here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::text {

inline constexpr char32_t kRuneError = U'\uFFFD';

// The UTF-8 bytes of U+FFFD, which stand in for every invalid byte.
inline constexpr std::string_view kRuneErrorUTF8 = "\xEF\xBF\xBD";

struct DecodedRune {
  char32_t rune;
  size_t width;  // bytes consumed; 0 only for empty input

  // True when the first byte starts no valid sequence (an encoded U+FFFD is
  // valid and has width 3).
  bool invalid() const { return width == 1 && rune == kRuneError; }
};

// The first code point of s. Invalid UTF-8 (a bad lead byte, a truncated or
// overlong sequence, a surrogate, a value above U+10FFFF) yields kRuneError
// with width 1, so a caller skips exactly one byte. Inline because the JSON
// writers call it for every byte above ASCII.
inline DecodedRune DecodeRune(std::string_view s) {
  constexpr DecodedRune kInvalid{kRuneError, 1};
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // The accepted range of the second byte depends on the first: this is what
  // rules out overlong forms, surrogates and code points above U+10FFFF.
  size_t width;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (s.size() < width) return kInvalid;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return kInvalid;
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, width};
}

// True when s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// s with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t c);

// s without leading and trailing Unicode white space. Invalid UTF-8 bytes are
// never white space.
std::string_view TrimSpace(std::string_view s);

// True when s is empty or holds only Unicode white space.
bool IsBlank(std::string_view s);

}  // namespace korvane::text
