// Package canonical owns the one byte form that everything signed or hashed
// is brought into, so signer and verifiers hash the same bytes whatever
// order, spacing or escaping the JSON travelled in: compact JSON, object
// members sorted by the unsigned bytes of their keys, integers only and as
// written, a fixed string escaping. It also owns the "sha256:<hex>" digest
// text.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/errors/result.h"
#include "internal/jsonio/jsonio.h"

namespace korvane::canonical {

// Text "canonical: floating-point values are not permitted". A refused
// number is reported as this error followed by ": " and the number's text.
extern const errors::Error ErrFloatingPoint;

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr size_t kMaxDepth = 10000;

// Reads exactly one JSON value from text (white space around it allowed) and
// returns its canonical form. Invalid UTF-8 bytes in strings and unpaired
// surrogate escapes become U+FFFD; of a key named twice in one object the
// later member wins. Errors: "canonical: <reader message>" for bad syntax,
// empty input or nesting deeper than kMaxDepth; "canonical: trailing data
// after the JSON value"; ErrFloatingPoint for a number with a fraction or an
// exponent; "canonical: <n> is not representable as an integer: <reason>"
// for an integer outside the signed 64-bit range. Reading and trailing-data
// errors come before number errors; of several refused numbers the first in
// canonical order is named, and one in a dropped duplicate is no error.
errors::Result<std::string> Normalize(std::string_view text);

// The canonical form of a structured value: jsonio::Write (compact) followed
// by Normalize, so the two agree by construction. A nlohmann::json converts
// implicitly. Doubles pass only when whole and within the signed 64-bit
// range (written as plain digits); a writer failure (NaN, infinity, binary)
// fails with "canonical: <writer message>".
errors::Result<std::string> Marshal(const jsonio::Value& value);

// "sha256:" and the 64 lower-case hexadecimal digits of SHA-256 over data.
std::string DigestBytes(std::string_view data);

// The digest text of SHA-256 over salt immediately followed by data.
std::string SaltedDigest(std::string_view salt, std::string_view data);

}  // namespace korvane::canonical
