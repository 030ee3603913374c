// Package-internal helpers shared by the text sources.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::text {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A span of at least a second in the duration form ("1h5m0s", "2.5s"), given
// as whole seconds and a fraction so that it may exceed what Duration holds.
std::string formatSeconds(bool neg, uint64_t seconds, uint32_t nanos);

}  // namespace korvane::text
