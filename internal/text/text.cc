/*
 * Turns UTF-8 bytes into runes, quotes and trims text, and converts durations and RFC 3339 times
 * to and from text. DecodeRune is the base of the text half: validation, replacement, quoting and
 * trimming loop on it and take kRuneError with width 1 as the mark of a bad byte. The parsers
 * consume their input from the left and return an Error that shows it through Quote, so control
 * characters and stray bytes arrive escaped. Durations are worked out as unsigned magnitudes with
 * the sign set aside. Times are split into floored seconds and a non-negative fraction before they
 * are written.
 */
#include "internal/text/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <limits>

namespace korvane::text {

using errors::Error;

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

}  // namespace

// Bad input gives width 1, so a caller steps over one byte and tries again at the next. Empty
// input gives width 0, so a loop that advances by the width has to test for the end itself.
// Example: E2 82 AC starts as 2, becomes 0x82 after the second byte and 0x20AC after the third.
DecodedRune DecodeRune(std::string_view s) {
  constexpr DecodedRune kInvalid{kRuneError, 1};
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // The accepted range of the second byte depends on the first: this is what
  // rules out overlong forms, surrogates and code points above U+10FFFF.
  size_t width;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  // C0 and C1 could only start two-byte forms of ASCII, so the lead bytes begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    r = b0 & 0x0F;
    // A lower second byte would spell a value below U+0800, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // ED followed by A0 or more would spell U+D800 to U+DFFF, the surrogates.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    r = b0 & 0x07;
    // A lower second byte would spell a value below U+10000, which fits in three bytes.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // This has to come before s[1] and the loop below, which read up to width bytes without checking
  // again.
  if (s.size() < width) return kInvalid;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return kInvalid;
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!isContinuation(b)) return kInvalid;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, width};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // The width matters here: a properly encoded U+FFFD decodes to the same rune with width 3 and
    // is valid.
    if (d.rune == kRuneError && d.width == 1) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.width == 1) {
      // One U+FFFD goes out for each bad byte, not for each run of them, so ED A0 80 becomes
      // three. The result can be longer than the input, and the reserve above is only a first
      // guess.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

bool IsPrint(char32_t c) {
  if (c == U' ') return true;
  // Refused before the cast, because utf8proc takes a signed 32-bit value.
  if (c > 0x10FFFF) return false;
  const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // Relies on the order of the utf8proc categories: letters, marks, numbers, punctuation and
  // symbols run from LU to SO. Unassigned comes before them; separators, controls, format
  // characters, surrogates and private use come after. U+0020 is a separator, hence its own test
  // above.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.width == 1 && d.rune == kRuneError) {
      // The byte's own value is kept, so a stray FF reads as \xff and cannot be confused with a
      // real U+FFFD, which is printable and copied as it is.
      appendHexByte(out, static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    // Taken before the prefix is removed; both views point into the caller's buffer, so encoded
    // stays usable afterwards.
    const std::string_view encoded = s.substr(0, d.width);
    s.remove_prefix(d.width);
    const char32_t r = d.rune;
    // Must precede the IsPrint test: both characters are printable and would otherwise be copied
    // without their backslash.
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      out += encoded;
      continue;
    }
    switch (r) {
      case U'\a':
        out += "\\a";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\v':
        out += "\\v";
        break;
      default:
        if (r < U' ' || r == 0x7F) {
          appendHexByte(out, static_cast<unsigned char>(r));
        } else if (r < 0x10000) {
          out += "\\u";
          // Shifts of 12, 8, 4 and 0 give four digits from the top down: U+200B writes 2, 0, 0, b.
          for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
        }
    }
  }
  out += '"';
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
      // The range stops at U+200A, so the zero-width space U+200B does not count as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns a view into s, valid no longer than the caller's buffer. The first loop finds the first
// byte to keep; the second moves end past each rune that is not white space, so inner blanks stay.
// For two spaces, "a b" and a tab, start is 2 and end goes to 3, then 5.
std::string_view TrimSpace(std::string_view s) {
  // Every white-space code point starts with a byte that is never a
  // continuation byte, so decoding forwards finds the same runes at the end
  // as decoding backwards would.
  size_t start = 0;
  while (start < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(start));
    // An invalid byte counts as text and is kept, so trimming stops at it.
    if (d.width == 1 && d.rune == kRuneError) break;
    if (!IsSpace(d.rune)) break;
    start += d.width;
  }
  // Starting from start makes blank input come out as an empty view.
  size_t end = start;
  size_t pos = start;
  while (pos < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(pos));
    pos += d.width;
    const bool invalid = d.width == 1 && d.rune == kRuneError;
    if (invalid || !IsSpace(d.rune)) end = pos;
  }
  return s.substr(start, end - start);
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// ---- durations ----

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// The magnitude of the smallest int64_t, one more than the largest positive value. Parsing allows
// it until the sign is known.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Writes v's fraction of prec digits in front of w (trailing zeros and a
// bare '.' omitted) and returns the new start and the integer part.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits arrive lowest first, and print stays false until the first nonzero one, which drops the
  // trailing zeros. For v = 1500 and prec 3 the two zeros are skipped, 5 and '.' are written, and
  // v is left at 1.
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
  // The loop below writes nothing for zero, so zero needs its own digit.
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
  // The micro sign and the Greek letter mu look alike and are both accepted; FormatDuration writes
  // the micro sign.
  if (u == "us" || u == "\u00B5s" || u == "\u03BCs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Fills the buffer from the right, because the low digits are known first; unit letters therefore
// go in backwards too. The longest result, "-2562047h47m16.854775808s", takes 25 of the 32 bytes.
std::string FormatDuration(Duration d) {
  std::array<char, 32> arr{};
  char* buf = arr.data();
  size_t w = arr.size();
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Negating the unsigned value also works for the smallest int64_t, whose magnitude 2^63 has no
  // signed form.
  if (neg) u = -u;
  if (u < kSecond) {
    // Below a second the largest fitting unit is used, with a fraction.
    int prec = 0;
    buf[--w] = 's';
    // Without this return, zero would fall into the nanosecond branch and read "0ns".
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 in UTF-8 is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    // With the fraction taken off, u counts whole seconds. For 3900 that gives 0 seconds, then 65
    // minutes gives 5, then 1 hour: "1h5m0s". Hours are not split into days.
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, arr.size() - w);
}

// Reads an optional sign, then number and unit pairs in any order, and adds them up: "1m1h" is 61
// minutes.
errors::Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, and the sign is already gone, so "-0" passes
  // too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalidDuration(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalidDuration(orig);

    // Integer part; an overflow here is an invalid duration.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before the multiplication so that v * 10 cannot wrap; the check after it catches
      // the last digit.
      if (v > kMaxMagnitude / 10) return invalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return invalidDuration(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past what fits are ignored, not an error.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Digits that no longer fit are still stepped over, so that the unit after them is found.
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
    // A lone dot has no digits on either side; ".5s" and "1.s" each have some and pass.
    if (!pre && !post) return invalidDuration(orig);

    // The unit runs up to the next digit or dot, so in "1h-1m" it is "h-" and is reported as
    // unknown.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    if (k == 0) return Error("time: missing unit in duration " + Quote(orig));
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = unitNanos(unit_text);
    if (unit == 0) {
      return Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    }
    // Dividing the limit first keeps the multiplication below from wrapping.
    if (v > kMaxMagnitude / unit) return invalidDuration(orig);
    v *= unit;
    // For "1.5h", f is 5 and scale is 10, so 5 times a tenth of an hour adds 30 minutes.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalidDuration(orig);
    }
    total += v;
    if (total > kMaxMagnitude) return invalidDuration(orig);
  }
  if (neg) return Duration(static_cast<int64_t>(-total));
  // 2^63 fits only a negative duration, which has returned above.
  if (total > kMaxMagnitude - 1) return invalidDuration(orig);
  return Duration(static_cast<int64_t>(total));
}

// ---- RFC 3339 ----

namespace {

struct splitTime {
  int64_t seconds;  // since the epoch, floored
  int64_t nanos;    // 0..999999999
};

splitTime split(SystemTime t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before the epoch leave a negative remainder. Half a
  // second before the epoch gives 0 and -500000000, which become -1 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  return {secs, frac};
}

void appendDateTime(std::string& out, int year, unsigned month, unsigned day, int hour, int minute,
                    int second) {
  out += fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day, hour, minute,
                     second);
}

// ".5", ".123456789"; nothing for a zero fraction.
void appendTrimmedFraction(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  // Padding to nine digits first keeps each digit's place: 10000000 becomes "010000000" and is
  // trimmed to ".01".
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

void appendOffset(std::string& out, long offset_seconds) {
  if (offset_seconds == 0) {
    out += 'Z';
    return;
  }
  long zone = offset_seconds / 60;
  // The sign is written before the split, so the division and remainder below work on a positive
  // number: -12600 seconds is -210 minutes and reads "-03:30".
  if (zone < 0) {
    out += '-';
    zone = -zone;
  } else {
    out += '+';
  }
  out += fmt::format("{:02d}:{:02d}", zone / 60, zone % 60);
}

Error badTime(std::string_view s, std::string_view why) {
  return Error(fmt::format("parsing time {}: {}", Quote(s), why));
}

// Reads exactly n decimal digits at pos.
bool readDigits(std::string_view s, size_t& pos, size_t n, int& value) {
  // pos moves only when all n digits are read, but value may already have changed on failure.
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatRFC3339UTC(SystemTime t) {
  const splitTime st = split(t);
  // Flooring to the day keeps in_day between 0 and 86399 before 1970 as well: second -1 is day -1
  // with in_day 86399, or 23:59:59.
  const std::chrono::sys_days days{
      std::chrono::floor<std::chrono::days>(std::chrono::seconds(st.seconds))};
  const std::chrono::year_month_day ymd{days};
  const int64_t in_day =
      st.seconds -
      std::chrono::duration_cast<std::chrono::seconds>(days.time_since_epoch()).count();
  std::string out;
  appendDateTime(out, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), static_cast<int>(in_day / 3600),
                 static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60));
  out += 'Z';
  return out;
}

std::string FormatRFC3339NanoLocal(SystemTime t) {
  const splitTime st = split(t);
  const std::time_t secs = static_cast<std::time_t>(st.seconds);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) {
    // Without a usable local zone the time is still right in UTC.
    std::string out = FormatRFC3339UTC(t);
    // Takes off the 'Z' so the fraction can go in before it.
    out.pop_back();
    appendTrimmedFraction(out, st.nanos);
    out += 'Z';
    return out;
  }
  std::string out;
  appendDateTime(out, tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                 static_cast<unsigned>(tm.tm_mday), tm.tm_hour, tm.tm_min, tm.tm_sec);
  appendTrimmedFraction(out, st.nanos);
  // tm_gmtoff counts seconds east of UTC and includes daylight saving in force at that instant.
  appendOffset(out, tm.tm_gmtoff);
  return out;
}

// The shape is checked first, from left to right, and the ranges of month to second only
// afterwards. Misshapen text therefore gets the syntax message even when its month is wrong too.
errors::Result<SystemTime> ParseRFC3339(std::string_view s) {
  constexpr std::string_view kSyntax =
      "not an RFC 3339 time (want YYYY-MM-DDThh:mm:ss with an optional fraction, then Z or an "
      "offset such as +01:00)";
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!readDigits(s, pos, 4, year) || !expect(s, pos, '-') || !readDigits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !readDigits(s, pos, 2, day)) {
    return badTime(s, kSyntax);
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return badTime(s, kSyntax);
  ++pos;
  if (!readDigits(s, pos, 2, hour) || !expect(s, pos, ':') || !readDigits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !readDigits(s, pos, 2, second)) {
    return badTime(s, kSyntax);
  }
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && isDigit(s[pos])) {
      if (++digits > 9) return badTime(s, "fraction of a second longer than 9 digits");
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (digits == 0) return badTime(s, kSyntax);
    // Scales a short fraction up to nanoseconds: ".5" is 5 after one digit, and eight more tens
    // make it 500000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool west = s[pos] == '-';
    ++pos;
    int off_hour, off_minute;
    if (!readDigits(s, pos, 2, off_hour) || !expect(s, pos, ':') ||
        !readDigits(s, pos, 2, off_minute)) {
      return badTime(s, kSyntax);
    }
    if (off_hour > 23) return badTime(s, "time zone offset hour out of range");
    if (off_minute > 59) return badTime(s, "time zone offset minute out of range");
    offset = (off_hour * 60 + off_minute) * 60;
    if (west) offset = -offset;
  } else {
    return badTime(s, kSyntax);
  }
  if (pos != s.size()) return badTime(s, kSyntax);

  // Tested apart from ok(), which would otherwise report a bad month as a bad day.
  if (month < 1 || month > 12) return badTime(s, "month out of range");
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // ok() knows month lengths and leap years, so 2025-02-29 fails here.
  if (!ymd.ok()) return badTime(s, "day out of range");
  if (hour > 23) return badTime(s, "hour out of range");
  if (minute > 59) return badTime(s, "minute out of range");
  if (second > 59) return badTime(s, "second out of range");

  const int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // The offset is how far local time is ahead of UTC, so it is subtracted: 14:22:57+01:00 is
  // 13:22:57Z.
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // A time point counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs < -kMaxSeconds || secs > kMaxSeconds) {
    return badTime(s, "time out of range (years 1678 to 2262)");
  }
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::nanoseconds(secs * 1'000'000'000 + nanos)));
}

}  // namespace korvane::text
