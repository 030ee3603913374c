/*
 * Computes CRC-32C checksums, with the SSE4.2 instruction where the processor has it and lookup
 * tables elsewhere. Extend inverts the checksum so far, runs one of the two loops on that raw
 * register and inverts the result, so both loops must agree on every input. Extend(Value(a), b)
 * equals the Value of a followed by b.
 */
#include "internal/crc32c/crc32c.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "internal/crc32c/internal.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace korvane::crc32c {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // reflected 0x1EDC6F41

// Slicing by eight: table k advances a byte that sits k bytes before the end
// of an 8-byte block.
struct tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  constexpr tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // For i = 0x80, seven plain shifts leave 1 and the eighth step yields the polynomial, so
      // t[0][0x80] is 0x82F63B78.
      for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1U) != 0 ? kPolynomial : 0U);
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      // Each table pushes the previous one's entry through one more zero byte.
      for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
  }
};

// Built by the compiler: no command pays for it at start-up.
constexpr tables kTables;

uint64_t load64(const unsigned char* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);  // little-endian: x86-64 and every target here
  return v;
}

#if defined(__x86_64__)
const bool kHardware = __builtin_cpu_supports("sse4.2");
#else
const bool kHardware = false;
#endif

}  // namespace

uint32_t extendTable(uint32_t reg, std::string_view data) {
  const auto& t = kTables.t;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  while (n >= 8) {
    const uint64_t v = load64(p) ^ reg;
    // The low byte of v came first in memory and has seven bytes after it, hence t[7]; the top
    // byte came last and uses t[0].
    reg = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
          t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p) reg = (reg >> 8) ^ t[0][(reg ^ *p) & 0xFF];
  return reg;
}

#if defined(__x86_64__)
// Call it only where hardwareAvailable is true: a processor without SSE4.2 faults on these
// instructions.
__attribute__((target("sse4.2"))) uint32_t extendHardware(uint32_t reg, std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  uint64_t r = reg;
  while (n >= 8) {
    r = _mm_crc32_u64(r, load64(p));
    p += 8;
    n -= 8;
  }
  // The 64-bit instruction leaves the upper half zero, so narrowing loses nothing.
  auto r32 = static_cast<uint32_t>(r);
  for (; n > 0; --n, ++p) r32 = _mm_crc32_u8(r32, *p);
  return r32;
}
#else
uint32_t extendHardware(uint32_t reg, std::string_view data) { return extendTable(reg, data); }
#endif

bool hardwareAvailable() { return kHardware; }

uint32_t Extend(uint32_t crc, std::string_view data) {
  const uint32_t reg = ~crc;
  return ~(kHardware ? extendHardware(reg, data) : extendTable(reg, data));
}

uint32_t Value(std::string_view data) { return Extend(0, data); }

}  // namespace korvane::crc32c
