// Package-internal helpers shared by the text sources.
#pragma once

namespace korvane::text {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace korvane::text
