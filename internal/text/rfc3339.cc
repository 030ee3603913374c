/*
 * Converts instants to and from RFC 3339 text and writes the span between two of them. An instant
 * is whole Unix seconds plus a nanosecond part from 0 to 999999999. FromUnix establishes that form
 * and checks the range, and FromSystem, Add and ParseRFC3339 all build their result through it.
 * The formatters share appendDateTime; the UTC one works out the calendar date itself, while the
 * local one asks the C library for the zone.
 */
#include "internal/text/rfc3339.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>

#include "internal/text/internal.h"
#include "internal/text/quote.h"

namespace korvane::text {

using errors::Error;

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

bool inRange(int64_t seconds) { return seconds >= kMinUnixSeconds && seconds <= kMaxUnixSeconds; }

// Fixed-width decimal digits of a value known to fit.
void appendDigits(char* at, unsigned value, int width) {
  // Fills from the last place back, which pads with zeros; a value too wide would lose its leading
  // digits.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

void appendDateTime(std::string& out, int year, unsigned month, unsigned day, int hour, int minute,
                    int second) {
  // Every signed request formats two instants; a batch formats them per host.
  if (year < 0 || year > 9999 || month > 99 || day > 99 || hour < 0 || hour > 99 || minute < 0 ||
      minute > 99 || second < 0 || second > 99) {
    // Local time can leave the four-digit years: the last hours of 9999 in UTC fall in year 10000
    // further east. The fixed buffer below has no room for that, while fmt widens the field.
    out += fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day, hour, minute,
                       second);
    return;
  }
  // The separators are already in place, and the calls below overwrite only the digits, at offsets
  // 0, 5, 8, 11, 14 and 17. There is no terminating null, hence the explicit length in append.
  char buf[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0',
                  'T', '0', '0', ':', '0', '0', ':', '0', '0'};
  appendDigits(buf, static_cast<unsigned>(year), 4);
  appendDigits(buf + 5, month, 2);
  appendDigits(buf + 8, day, 2);
  appendDigits(buf + 11, static_cast<unsigned>(hour), 2);
  appendDigits(buf + 14, static_cast<unsigned>(minute), 2);
  appendDigits(buf + 17, static_cast<unsigned>(second), 2);
  out.append(buf, sizeof(buf));
}

// ".5", ".123456789"; nothing for a zero fraction.
void appendTrimmedFraction(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  // Padding to nine digits keeps the place value: 5000000 becomes "005000000" and, once trimmed,
  // ".005".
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
  // Seconds of the offset are dropped, as the form has only hours and minutes. The sign is written
  // first and removed, so that -19800 gives "-05:30" and not two negative parts.
  long zone = offset_seconds / 60;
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
  // On failure pos stays where it was, though value may already be overwritten.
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

// Steps over c only when it is the next character, so that calls can be chained with || in the
// parser.
bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<Time> Time::FromUnix(int64_t seconds, int64_t nanos) {
  // Division truncates towards zero, so a negative nanos leaves a negative remainder: -1 gives
  // carry 0 and frac -1, which the step below turns into carry -1 and frac 999999999.
  int64_t carry = nanos / kNanosPerSecond;
  int64_t frac = nanos % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    carry -= 1;
  }
  // Both parts are far from the 64-bit limits once checked, so the sum of a
  // Time's seconds and any Duration's seconds cannot overflow.
  if (seconds < kMinUnixSeconds - 1 || seconds > kMaxUnixSeconds + 1) return std::nullopt;
  // The check above leaves a second of slack on either side because carry may bring the sum back:
  // kMaxUnixSeconds + 1 with nanos -1 is still the last second in range.
  const int64_t total = seconds + carry;
  if (!inRange(total)) return std::nullopt;
  return Time(total, static_cast<int32_t>(frac));
}

Time Time::FromSystem(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // A system clock reading of 64-bit nanoseconds lies within 1678 to 2262.
  return *FromUnix(0, ns.count());
}

std::optional<Time> Time::Add(Duration d) const {
  const int64_t n = d.count();
  // The two nanosecond parts add up to more than minus one second and less than two, so FromUnix
  // has at most one second to carry or borrow. The result is empty when the sum leaves the range.
  return FromUnix(seconds_ + n / kNanosPerSecond, nanos_ + n % kNanosPerSecond);
}

std::string FormatSpan(Time from, Time to) {
  // The earlier instant is made the start, so the differences below describe a span that is not
  // negative, and the sign is kept apart.
  const bool neg = to < from;
  if (neg) std::swap(from, to);
  int64_t seconds = to.UnixSeconds() - from.UnixSeconds();
  int64_t nanos = to.Nanos() - from.Nanos();
  // Borrows a second: from 10.9 to 12.1 the differences are 2 and -800000000, which become 1 and
  // 200000000, or "1.2s".
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    seconds -= 1;
  }
  // Only FormatDuration picks ns, µs or ms for spans below a second.
  if (seconds == 0) {
    const Duration d(nanos);
    return FormatDuration(neg ? -d : d);
  }
  return formatSeconds(neg, static_cast<uint64_t>(seconds), static_cast<uint32_t>(nanos));
}

std::string FormatRFC3339UTC(Time t) {
  // Rounding down matters before 1970: second -1 belongs to day -1, with 86399 seconds into it,
  // giving 1969-12-31T23:59:59Z. Truncation would choose day 0 and a negative time of day.
  const std::chrono::sys_days days{
      std::chrono::floor<std::chrono::days>(std::chrono::seconds(t.UnixSeconds()))};
  const std::chrono::year_month_day ymd{days};
  const int64_t in_day =
      t.UnixSeconds() -
      std::chrono::duration_cast<std::chrono::seconds>(days.time_since_epoch()).count();
  std::string out;
  appendDateTime(out, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), static_cast<int>(in_day / 3600),
                 static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60));
  // The nanosecond part is left out here.
  out += 'Z';
  return out;
}

std::string FormatRFC3339NanoLocal(Time t) {
  const std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) {
    // Without a usable local zone the time is still right in UTC.
    std::string out = FormatRFC3339UTC(t);
    // Takes off the 'Z' so that the fraction can go in front of it.
    out.pop_back();
    appendTrimmedFraction(out, t.Nanos());
    out += 'Z';
    return out;
  }
  std::string out;
  appendDateTime(out, tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                 static_cast<unsigned>(tm.tm_mday), tm.tm_hour, tm.tm_min, tm.tm_sec);
  appendTrimmedFraction(out, t.Nanos());
  // tm_gmtoff counts seconds east of UTC, with daylight saving time included.
  appendOffset(out, tm.tm_gmtoff);
  return out;
}

errors::Result<Time> ParseRFC3339(std::string_view s) {
  constexpr std::string_view kSyntax =
      "not an RFC 3339 time (want YYYY-MM-DDThh:mm:ss with an optional fraction, then Z or an "
      "offset such as +01:00)";
  // One cursor runs through the whole text, and the helpers move it past what they accept. Date
  // and time ranges are checked only after the last character, so a malformed text is reported as
  // such even when its month is 13.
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
      // Digits past the nanosecond are dropped, not rounded.
      if (++digits <= 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (digits == 0) return badTime(s, kSyntax);
    // Scales a short fraction to nanoseconds: ".5" leaves nanos at 5 after one digit, and eight
    // more factors of ten make 500000000.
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

  if (month < 1 || month > 12) return badTime(s, "month out of range");
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (!ymd.ok()) return badTime(s, "day out of range");
  if (hour > 23) return badTime(s, "hour out of range");
  if (minute > 59) return badTime(s, "minute out of range");
  // A leap second written as 60 is refused.
  if (second > 59) return badTime(s, "second out of range");

  const int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // Zones east of UTC are ahead of it, so the offset is subtracted: 12:00:00+01:00 is 11:00:00 in
  // UTC.
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  std::optional<Time> t = Time::FromUnix(secs, nanos);
  // The offset can push a valid date out of range: 0000-01-01T00:00:00+01:00 falls before year 0
  // in UTC.
  if (!t) return badTime(s, "time out of range (years 0000 to 9999 in UTC)");
  return *t;
}

}  // namespace korvane::text
