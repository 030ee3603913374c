// The two ways the checksum is computed, for tests that compare them.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::crc32c {

// Both take and return the register without the initial and final XOR.
uint32_t extendTable(uint32_t reg, std::string_view data);
uint32_t extendHardware(uint32_t reg, std::string_view data);
bool hardwareAvailable();

}  // namespace korvane::crc32c
