// Package crc32c owns the one CRC-32C (Castagnoli) the program computes: the
// checksum a key store attaches to what it signs and returns. The lookup
// tables are built once at start-up; on processors with SSE4.2 the crc32
// instruction does the work instead.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::crc32c {

// The checksum of data: reflected polynomial 0x82F63B78, initial value and
// final XOR all ones. Value("123456789") is 0xE3069283; Value("") is 0.
uint32_t Value(std::string_view data);

// The checksum of the bytes that gave crc followed by data, so that
// Extend(Value(a), b) == Value(a + b).
uint32_t Extend(uint32_t crc, std::string_view data);

}  // namespace korvane::crc32c
