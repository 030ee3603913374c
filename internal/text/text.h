// Package text owns the small text conventions every message relies on:
// double-quoted escaping, Unicode white space, durations and RFC 3339 times.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/result.h"

namespace korvane::text {

// The text in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \"
// by letter; printable Unicode (letters, marks, numbers, punctuation,
// symbols, ASCII space) kept as UTF-8; other code points as \xHH (below
// U+0080), \uHHHH or \UHHHHHHHH; each byte of invalid UTF-8 as \xHH.
std::string Quote(std::string_view s);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space:
// what Quote keeps as it stands.
bool IsPrint(char32_t c);

inline constexpr char32_t kRuneError = U'\uFFFD';

struct DecodedRune {
  char32_t rune;
  size_t width;  // bytes consumed; 0 only for empty input
};

// The first code point of s. Invalid UTF-8 (a bad lead byte, a truncated or
// overlong sequence, a surrogate, a value above U+10FFFF) yields kRuneError
// with width 1, so a caller skips exactly one byte.
DecodedRune DecodeRune(std::string_view s);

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

using Duration = std::chrono::nanoseconds;

// "1h5m0s", "45m0s", "2.5s", "100ms", "1.5µs", "0s", "-1h0m0s".
std::string FormatDuration(Duration d);

// Parses "1h30m", "-1h", "90m", "1.5h", "300ms", "0": one or more decimal
// numbers with optional fraction and a unit among ns, us (µs), ms, s, m, h,
// with an optional leading sign. Errors: time: invalid duration "x",
// time: missing unit in duration "1", time: unknown unit "x" in duration "1x".
errors::Result<Duration> ParseDuration(std::string_view s);

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC to the second: "2026-12-15T13:22:57Z".
std::string FormatRFC3339UTC(SystemTime t);

// RFC 3339 with the nanosecond fraction trimmed of trailing zeros and the
// local offset: "2026-12-15T14:22:57.5+01:00".
std::string FormatRFC3339NanoLocal(SystemTime t);

// Parses RFC 3339 ("2026-12-15T13:22:57Z", "...T14:22:57.123+01:00"); the
// fraction is kept to the nanosecond.
errors::Result<SystemTime> ParseRFC3339(std::string_view s);

}  // namespace korvane::text
