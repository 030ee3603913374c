/*
 * Derives a secretbox key from a passphrase with scrypt, and seals and opens boxes with such a
 * key. derive refuses costly parameters before any scrypt work starts, then calls scryptKey, which
 * checks the ranges and runs the function.
 */
#include <fmt/format.h>

#include <algorithm>

#include "internal/signing/backend/file/internal.h"

namespace korvane::signing::backend::file {

// Ties the sizes used for key files to those of the crypto layer, so a mismatch fails the build.
static_assert(kNonceSize == crypto::kSecretboxNonceSize);
static_assert(kBoxKeySize == crypto::kSecretboxKeySize);
static_assert(kTagSize == crypto::kSecretboxTagSize);

// libsodium's scrypt is the fastest the project has; its own checks are
// repeated here so that a refusal says what is wrong.
errors::Result<secret::Bytes> scryptKey(std::string_view passphrase, std::string_view salt,
                                        int64_t n, int64_t r, int64_t p, size_t length) {
  // n & (n - 1) clears the lowest set bit, leaving zero only for a power of two: 16 & 15 is 0, 12
  // & 11 is 8.
  if (n < 2 || (n & (n - 1)) != 0) {
    return errors::Error(fmt::format("scrypt: N must be a power of two above 1, not {}", n));
  }
  if (r < 1 || p < 1 ||
      static_cast<uint64_t>(r) * static_cast<uint64_t>(p) >= (uint64_t{1} << 30)) {
    return errors::Error(
        fmt::format("scrypt: r={} p={} is out of range; r*p must be below 2^30", r, p));
  }
  secret::Bytes out;
  out.resize(length);
  if (auto status = crypto::Scrypt(passphrase, salt, static_cast<uint64_t>(n),
                                   static_cast<uint32_t>(r), static_cast<uint32_t>(p), out);
      !status.ok()) {
    return errors::Error(fmt::format("scrypt: N={} r={} p={}: {}", n, r, p, status.error()));
  }
  return out;
}

errors::Result<secret::Bytes> derive(std::string_view passphrase, std::string_view salt, int64_t n,
                                     int64_t r, int64_t p) {
  if (n < 2 || r < 1 || p < 1) {
    return errors::Error(
        fmt::format("file: implausible scrypt parameters N={} r={} p={}", n, r, p));
  }
  // The work is at least each factor and r*p, so checking those first keeps
  // every product below 2^50.
  const bool too_costly = n > kMaxScryptWork || r > kMaxScryptWork || p > kMaxScryptWork ||
                          r * p > kMaxScryptWork || scryptWork(n, r, p) > kMaxScryptWork ||
                          scryptMemory(n, r, p) > kMaxScryptMemory;
  // By the formulas in the message, N=16384 r=8 p=1 needs 16777216 + 1024 + 2048 = 16780288 bytes
  // and 8 * 16400 = 131200 units of work.
  if (too_costly) {
    return errors::Error(fmt::format(
        "file: scrypt parameters N={} r={} p={} exceed the bound of {} bytes of memory "
        "(128*N*r + 128*r*p + 256*r) and {} for r*p*(N+16), eight times those of a generated "
        "key; refusing a key file that demands more",
        n, r, p, kMaxScryptMemory, kMaxScryptWork));
  }
  auto key = scryptKey(passphrase, salt, n, r, p, kBoxKeySize);
  if (!key.ok()) return errors::Format("file: deriving key: {}", key.error());
  // Moved because secret::Bytes cannot be copied.
  return std::move(*key);
}

// The nonce must not repeat under one key, and openBox needs the same one again.
std::string sealBox(const secret::Bytes& key, std::string_view nonce, std::string_view plaintext) {
  return crypto::SecretboxSeal(key.view(), nonce, plaintext);
}

// False means the tag did not match; a wrong key and an altered box look alike.
bool openBox(const secret::Bytes& key, std::string_view nonce, std::string_view box,
             secret::Bytes& plaintext) {
  return crypto::SecretboxOpen(key.view(), nonce, box, plaintext);
}

}  // namespace korvane::signing::backend::file
