// RFC 3339 times: an instant type that covers every year RFC 3339 can write,
// written to the second in UTC for payloads, with a trimmed fraction and the
// local offset for people, and read with any offset.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "internal/text/duration.h"

namespace korvane::text {

// An instant in the years 0000 to 9999 (UTC), to the nanosecond. A 64-bit
// count of nanoseconds reaches only the years 1678 to 2262, so the whole
// seconds and the fraction are kept apart.
class Time {
 public:
  // The Unix epoch.
  constexpr Time() = default;

  // seconds + nanos after the Unix epoch (nanos may be any value and carries
  // into the seconds), or nothing outside the years 0000 to 9999.
  static std::optional<Time> FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromSystem(std::chrono::system_clock::time_point t);
  static Time Now() { return FromSystem(std::chrono::system_clock::now()); }

  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }  // 0 to 999999999

  // Rounded down to a whole second.
  Time Truncate() const { return Time(seconds_, 0); }

  // The instant d later (earlier when negative), or nothing when it would
  // leave the years 0000 to 9999.
  std::optional<Time> Add(Duration d) const;

  auto operator<=>(const Time&) const = default;

 private:
  constexpr Time(int64_t seconds, int32_t nanos) : seconds_(seconds), nanos_(nanos) {}

  int64_t seconds_ = 0;
  int32_t nanos_ = 0;
};

// The first and last instants a Time holds.
inline constexpr int64_t kMinUnixSeconds = -62167219200;  // 0000-01-01T00:00:00Z
inline constexpr int64_t kMaxUnixSeconds = 253402300799;  // 9999-12-31T23:59:59Z

// to - from in the duration form ("1h5m0s", "-30s"), for spans of any width
// between two Times.
std::string FormatSpan(Time from, Time to);

// RFC 3339 in UTC to the second: "2026-12-15T13:22:57Z".
std::string FormatRFC3339UTC(Time t);

// RFC 3339 with the nanosecond fraction trimmed of trailing zeros and the
// local offset: "2026-12-15T14:22:57.5+01:00".
std::string FormatRFC3339NanoLocal(Time t);

// Parses RFC 3339 ("2026-12-15T13:22:57Z", "...T14:22:57.123+01:00"); the
// fraction is kept to the nanosecond and digits beyond the ninth are dropped.
// A time whose UTC falls outside the years 0000 to 9999 is refused.
errors::Result<Time> ParseRFC3339(std::string_view s);

}  // namespace korvane::text
