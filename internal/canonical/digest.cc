/*
 * Both digest functions go through one helper that hashes two parts back to back and puts the
 * algorithm name before the hexadecimal digits, so a plain digest equals a salted one with an
 * empty salt.
 */
#include <string>

#include "internal/canonical/canonical.h"
#include "internal/crypto/crypto.h"
#include "internal/text/hex.h"

namespace korvane::canonical {
namespace {

// SHA-256 over the parts in order, as digest text.
std::string digestText(std::string_view first, std::string_view second) {
  const crypto::SHA256Digest sum = crypto::SHA256({first, second});
  return "sha256:" +
         text::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}
}  // namespace

std::string DigestBytes(std::string_view data) { return digestText(data, {}); }

std::string SaltedDigest(std::string_view salt, std::string_view data) {
  return digestText(salt, data);
}

}  // namespace korvane::canonical
