// RFC 3339 times: written to the second in UTC for payloads, with a trimmed
// fraction and the local offset for people, and read with any offset.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/errors/result.h"

namespace korvane::text {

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
