// ASCII classes, case and white space, byte by byte: for protocol text
// (header names, escapes, numbers) where every byte above 0x7F is just a
// byte and the locale must not matter.
#pragma once

#include <string>
#include <string_view>

namespace korvane::text {

constexpr bool AsciiIsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool AsciiIsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool AsciiIsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool AsciiIsAlpha(char c) { return AsciiIsUpper(c) || AsciiIsLower(c); }
constexpr bool AsciiIsAlnum(char c) { return AsciiIsAlpha(c) || AsciiIsDigit(c); }
// Blank, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool AsciiIsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr char AsciiToLower(char c) {
  return AsciiIsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiToUpper(char c) {
  return AsciiIsLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

// s with A-Z turned to a-z; every other byte as it is.
std::string AsciiStrToLower(std::string_view s);

// Equal but for the case of ASCII letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// s without the ASCII white space (AsciiIsSpace) at its start, end or both.
std::string_view StripLeadingAsciiWhitespace(std::string_view s);
std::string_view StripTrailingAsciiWhitespace(std::string_view s);
std::string_view StripAsciiWhitespace(std::string_view s);

}  // namespace korvane::text
