/*
 * Turns durations into text and back. Formatting fills a fixed buffer from its end towards its
 * start, since digits come out lowest first; spans of a second or more go through formatSeconds,
 * which takes seconds and nanoseconds apart. Parsing adds up number-and-unit pairs as an unsigned
 * magnitude and applies the sign last.
 */
#include "internal/text/duration.h"

#include <array>
#include <cstdint>

#include "internal/text/internal.h"
#include "internal/text/quote.h"

namespace korvane::text {

using errors::Error;

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// 2^63, the magnitude of the most negative Duration and one more than the largest positive one.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Writes v's fraction of prec digits in front of w (trailing zeros and a
// bare '.' omitted) and returns the new start and the integer part.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Stays false until the first non-zero digit from the right: v = 1500 with prec 3 skips two
  // zeros, writes ".5" and leaves v = 1 for fmtInt.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

Error invalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + Quote(orig));
}

// The unit's length in nanoseconds, or 0 when unknown.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\u00B5s" || u == "\u03BCs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::array<char, 32> arr{};
  char* buf = arr.data();
  size_t w = arr.size();
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Negating the unsigned value gives the right magnitude even for the lowest int64_t, where -n
  // would overflow.
  if (neg) u = -u;
  if (u < kSecond) {
    // Below a second the largest fitting unit is used, with a fraction.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // The two bytes go in last first, because the buffer is filled backwards.
      buf[--w] = '\xB5';  // U+00B5 in UTF-8 is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    return formatSeconds(neg, u / kSecond, static_cast<uint32_t>(u % kSecond));
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, arr.size() - w);
}

std::string formatSeconds(bool neg, uint64_t seconds, uint32_t nanos) {
  std::array<char, 48> arr{};
  char* buf = arr.data();
  size_t w = arr.size();
  buf[--w] = 's';
  uint64_t frac = nanos;
  w = fmtFrac(buf, w, frac, 9);
  w = fmtInt(buf, w, seconds % 60);
  uint64_t u = seconds / 60;
  // Once a larger unit is shown the smaller ones stay, even at zero: 3600 seconds give "1h0m0s",
  // while 45 give "45s".
  if (u > 0) {
    buf[--w] = 'm';
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'h';
      w = fmtInt(buf, w, u);
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, arr.size() - w);
}

errors::Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass too; other numbers need a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalidDuration(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalidDuration(orig);

    // Integer part; an overflow here is an invalid duration.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 plus a digit still fits in 64 bits for the exact
      // check below.
      if (v > kMaxMagnitude / 10) return invalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return invalidDuration(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past what fits are ignored, not an error.
    uint64_t f = 0;
    // Grows tenfold with each digit taken into f, so f / scale is the fraction; ignored digits
    // change neither.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1.h" and ".5h" are accepted, but a '.' with no digit on either side is not.
    if (!pre && !post) return invalidDuration(orig);

    // The unit runs up to the next digit or '.', so "1h30m" splits after "h"; a blank or an inner
    // sign becomes part of the unit and makes it unknown.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    if (k == 0) return Error("time: missing unit in duration " + Quote(orig));
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = unitNanos(unit_text);
    if (unit == 0) {
      return Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    }
    // Dividing the limit instead of multiplying v finds an overflow before it can wrap.
    if (v > kMaxMagnitude / unit) return invalidDuration(orig);
    v *= unit;
    // For "1.5h", v is 3600000000000 by now, and 5 * (3600000000000 / 10) adds the half hour.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalidDuration(orig);
    }
    total += v;
    if (total > kMaxMagnitude) return invalidDuration(orig);
  }
  // A magnitude of exactly 2^63 is allowed only here, where it becomes the lowest int64_t; the
  // positive case below refuses it.
  if (neg) return Duration(static_cast<int64_t>(-total));
  if (total > kMaxMagnitude - 1) return invalidDuration(orig);
  return Duration(static_cast<int64_t>(total));
}

}  // namespace korvane::text
