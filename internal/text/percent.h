// Percent-encoding of URLs and forms (RFC 3986): the one encoder and the one
// decoder, with the few choices their users differ in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/text/ascii.h"
#include "internal/text/hex.h"

namespace korvane::text {

// ALPHA, DIGIT, "-", ".", "_" and "~": never escaped.
constexpr bool IsUnreserved(char c) {
  return AsciiIsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

struct PercentEncoding {
  // Bytes written as they are besides the unreserved ones (a path segment
  // keeps some sub-delimiters).
  std::string_view keep;
  // A blank becomes "+", as forms write it.
  bool space_as_plus = false;
};

// Appends s to out with every byte that is neither unreserved nor kept as
// "%XX", upper-case digits. Out is any buffer with push_back(char), so a
// secret is escaped straight into wiped memory.
template <class Out>
void AppendPercentEncoded(Out& out, std::string_view s, const PercentEncoding& how = {}) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (IsUnreserved(c) || how.keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else if (c == ' ' && how.space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(HexDigitUpper(b >> 4U));
      out.push_back(HexDigitUpper(b));
    }
  }
}

inline std::string PercentEncode(std::string_view s, const PercentEncoding& how = {}) {
  std::string out;
  out.reserve(s.size());
  AppendPercentEncoded(out, s, how);
  return out;
}

struct PercentDecoding {
  // "+" stands for a blank, as in forms and most queries.
  bool plus_as_space = false;
};

// s with every "%XX" (digits of either case) replaced by its byte. Nothing
// when an escape is broken (fewer than two characters follow the "%", or
// they are not hexadecimal digits); broken_at then holds the offset of its
// "%".
std::optional<std::string> PercentDecode(std::string_view s, const PercentDecoding& how = {},
                                         size_t* broken_at = nullptr);

}  // namespace korvane::text
