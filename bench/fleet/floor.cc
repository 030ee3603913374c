// The floor of `korvane sign --hosts-file` over N hosts with an Ed25519 key
// file: one scrypt derivation with the key file's parameters, then for each
// host what the job physically needs and nothing else: 160 bits from the
// system's random source (one call) for its job id and nonce, the canonical
// payload built by hand, one Ed25519 signature with libsodium, its base64,
// and the signed JSON line written at once with one write. It reads no key
// file, parses no hosts file and checks nothing.
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "bench/fleet/job.h"

int main(int argc, char** argv) {
  const long hosts = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  if (sodium_init() < 0 || hosts <= 0) return 1;
  std::array<unsigned char, 16> salt{};
  std::array<unsigned char, 32> seed{};
  const std::string passphrase = "bench passphrase";
  if (crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const uint8_t*>(passphrase.data()),
                                            passphrase.size(), salt.data(), salt.size(), 32768, 8,
                                            1, seed.data(), seed.size()) != 0) {
    return 1;
  }
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  const time_t now = time(nullptr);
  const std::string not_before = fleetfloor::rfc3339(now - 300);
  const std::string not_after = fleetfloor::rfc3339(now + 3600);
  fleetfloor::job job;
  std::string line;
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  char sig64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  char host[32];
  for (long i = 0; i < hosts; ++i) {
    std::snprintf(host, sizeof(host), "web%06ld", i);
    if (!fleetfloor::makeJob(host, not_before, not_after, job)) return 1;
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(job.payload.data()),
                         job.payload.size(), sk.data());
    sodium_bin2base64(sig64, sizeof(sig64), sig.data(), sig.size(), sodium_base64_VARIANT_ORIGINAL);
    fleetfloor::jobLine(host, job, not_before, not_after, sig64, "ed25519", "ops", line);
    if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
  return 0;
}
