#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/signing/backend/file/internal.h"

namespace korvane::signing::backend::file {
namespace {

// libsodium picks its fastest implementations once, at initialisation.
void ensureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // only when the system has no random source
    return true;
  }();
  (void)ready;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

static_assert(kNonceSize == crypto_secretbox_NONCEBYTES);
static_assert(kBoxKeySize == crypto_secretbox_KEYBYTES);
static_assert(kTagSize == crypto_secretbox_MACBYTES);

}  // namespace

// libsodium's scrypt is the fastest the project has; its own checks are
// repeated here so that a refusal says what is wrong.
errors::Result<secret::Bytes> scryptKey(std::string_view passphrase, std::string_view salt,
                                        int64_t n, int64_t r, int64_t p, size_t length) {
  if (n < 2 || (n & (n - 1)) != 0) {
    return errors::Error(fmt::format("scrypt: N must be a power of two above 1, not {}", n));
  }
  if (r < 1 || p < 1 ||
      static_cast<uint64_t>(r) * static_cast<uint64_t>(p) >= (uint64_t{1} << 30)) {
    return errors::Error(
        fmt::format("scrypt: r={} p={} is out of range; r*p must be below 2^30", r, p));
  }
  ensureSodium();
  secret::Bytes out;
  out.resize(length);
  errno = 0;
  if (crypto_pwhash_scryptsalsa208sha256_ll(
          bytes(passphrase), passphrase.size(), bytes(salt), salt.size(), static_cast<uint64_t>(n),
          static_cast<uint32_t>(r), static_cast<uint32_t>(p),
          reinterpret_cast<uint8_t*>(out.data()), out.size()) != 0) {
    const int err = errno;
    return errors::Error(fmt::format("scrypt: N={} r={} p={}: {}", n, r, p,
                                     err != 0 ? std::strerror(err) : "refused"));
  }
  return out;
}

errors::Result<secret::Bytes> derive(std::string_view passphrase, std::string_view salt, int64_t n,
                                     int64_t r, int64_t p) {
  if (n < 2 || r < 1 || p < 1) {
    return errors::Error(
        fmt::format("file: implausible scrypt parameters N={} r={} p={}", n, r, p));
  }
  // Each factor and partial product is checked before it is multiplied
  // further, so nothing here can overflow.
  const bool too_costly = n > kMaxScryptWork || r > kMaxScryptWork || p > kMaxScryptWork ||
                          n * r > kMaxScryptWork || n * r * p > kMaxScryptWork ||
                          128 * n * r > kMaxScryptMemory;
  if (too_costly) {
    return errors::Error(fmt::format(
        "file: scrypt parameters N={} r={} p={} exceed the bound of {} bytes of memory (128*N*r) "
        "and {} for N*r*p, eight times those of a generated key; refusing a key file that "
        "demands more",
        n, r, p, kMaxScryptMemory, kMaxScryptWork));
  }
  auto key = scryptKey(passphrase, salt, n, r, p, kBoxKeySize);
  if (!key.ok()) return errors::Format("file: deriving key: {}", key.error());
  return std::move(*key);
}

std::string sealBox(const secret::Bytes& key, std::string_view nonce, std::string_view plaintext) {
  ensureSodium();
  std::string box(kTagSize + plaintext.size(), '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()), bytes(plaintext),
                        plaintext.size(), bytes(nonce), bytes(key.view()));
  return box;
}

bool openBox(const secret::Bytes& key, std::string_view nonce, std::string_view box,
             secret::Bytes& plaintext) {
  if (box.size() < kTagSize || nonce.size() != kNonceSize || key.size() != kBoxKeySize) {
    return false;
  }
  ensureSodium();
  // At least one byte, so the buffer exists even for an empty message.
  plaintext.resize(std::max<size_t>(box.size() - kTagSize, 1));
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plaintext.data()), bytes(box),
                                 box.size(), bytes(nonce), bytes(key.view())) != 0) {
    plaintext.clear();
    return false;
  }
  plaintext.resize(box.size() - kTagSize);
  return true;
}

}  // namespace korvane::signing::backend::file
