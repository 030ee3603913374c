// Package id owns the generator of the 26-character identifiers that jobs use
// as nonces and ids: a millisecond timestamp and 80 random bits, base-32
// encoded so that identifiers sort as text in the order they were made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "internal/errors/result.h"

namespace korvane::id {

// The encoding alphabet: digits, then capitals without I, L, O and U. It is
// in ascending ASCII order, which is what keeps identifiers time-ordered.
inline constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

inline constexpr size_t kLength = 26;

// A new identifier from the system clock and the system's cryptographic
// random source.
errors::Result<std::string> New();

// Where New takes time and randomness from; tests replace both.
struct Source {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<errors::Status(std::span<uint8_t>)> random;
};

// The system clock and getrandom(2).
const Source& SystemSource();

errors::Result<std::string> NewFrom(const Source& source);

}  // namespace korvane::id
