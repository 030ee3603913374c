// Durations written and read as "1h5m0s", "90m", "1.5h", "300ms".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/errors/result.h"

namespace korvane::text {

using Duration = std::chrono::nanoseconds;

// "1h5m0s", "45m0s", "2.5s", "100ms", "1.5µs", "0s", "-1h0m0s".
std::string FormatDuration(Duration d);

// Parses "1h30m", "-1h", "90m", "1.5h", "300ms", "0": one or more decimal
// numbers with optional fraction and a unit among ns, us (µs), ms, s, m, h,
// with an optional leading sign. Errors: time: invalid duration "x",
// time: missing unit in duration "1", time: unknown unit "x" in duration "1x".
errors::Result<Duration> ParseDuration(std::string_view s);

}  // namespace korvane::text
