// Whole files and hex for tests. Each throws std::runtime_error on failure,
// which gtest reports as the failing test's error.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace korvane::testing {

std::string ReadFile(const std::string& path);
// Creates or truncates path with content and mode (umask applied).
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// Hex digits, either case, to bytes; an odd count or another character throws.
std::string FromHex(std::string_view hex);

}  // namespace korvane::testing
