// The floor of `korvane sign --hosts-file` over N hosts with an Ed25519 key
// file: one scrypt derivation with the key file's parameters, then N Ed25519
// signatures over payloads of a signed request's size, with libsodium alone.
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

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
  // A signed payload of the batch is about 200 bytes; each differs from the
  // last, as each host's does.
  std::string payload(200, 'p');
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  unsigned sum = 0;
  for (long i = 0; i < hosts; ++i) {
    payload[static_cast<size_t>(i) % payload.size()] = static_cast<char>(i);
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         sk.data());
    sum += sig[0];
  }
  std::printf("%u\n", sum);
  return 0;
}
