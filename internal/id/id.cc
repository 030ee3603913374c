#include "internal/id/id.h"

#include <array>

#include "internal/sys/sys.h"

namespace korvane::id {
namespace {

// RFC 4648 bit grouping, most significant bit first, no padding: 128 bits
// make 25 full characters and a 26th holding the last 3 bits and two zeros.
std::string encode(const std::array<uint8_t, 16>& raw) {
  std::string out;
  out.reserve(kLength);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t byte : raw) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 0x1f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 0x1f]);
  return out;
}

}  // namespace

const Source& SystemSource() {
  static const Source source{[] { return std::chrono::system_clock::now(); },
                             [](std::span<uint8_t> out) { return sys::FillRandom(out); }};
  return source;
}

errors::Result<std::string> NewFrom(const Source& source) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // floor, so an instant just before the epoch is not rounded up into it
  const auto since_epoch = source.now().time_since_epoch();
  const uint64_t ms = static_cast<uint64_t>(std::chrono::floor<milliseconds>(since_epoch).count());
  std::array<uint8_t, 16> raw{};
  for (size_t i = 0; i < 6; ++i) raw[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  if (auto filled = source.random(std::span<uint8_t>(raw).subspan(6)); !filled.ok()) {
    return errors::Format("id: generating an identifier: {}", filled.error());
  }
  return encode(raw);
}

errors::Result<std::string> New() { return NewFrom(SystemSource()); }

}  // namespace korvane::id
