#include <string>

#include "internal/canonical/canonical.h"
#include "internal/crypto/crypto.h"

namespace korvane::canonical {
namespace {

// SHA-256 over the parts in order, as digest text.
std::string digestText(std::string_view first, std::string_view second) {
  const crypto::SHA256Digest sum = crypto::SHA256({first, second});
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string text = "sha256:";
  text.reserve(text.size() + 2 * sum.size());
  for (unsigned char b : sum) {
    text.push_back(kHexDigits[b >> 4]);
    text.push_back(kHexDigits[b & 0xF]);
  }
  return text;
}
}  // namespace

std::string DigestBytes(std::string_view data) { return digestText(data, {}); }

std::string SaltedDigest(std::string_view salt, std::string_view data) {
  return digestText(salt, data);
}

}  // namespace korvane::canonical
