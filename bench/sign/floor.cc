// The floor of `korvane sign`: what signing a job with a key file cannot
// avoid — one scrypt derivation with the key file's parameters and one
// Ed25519 signature — in a process linking the same libraries.
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <string>

int main() {
  if (sodium_init() < 0) return 1;
  std::array<unsigned char, 16> salt{};
  std::array<unsigned char, 32> key{};
  const std::string passphrase = "bench passphrase";
  if (crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const uint8_t*>(passphrase.data()),
                                            passphrase.size(), salt.data(), salt.size(), 32768, 8,
                                            1, key.data(), key.size()) != 0) {
    return 1;
  }
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const std::string payload(300, 'p');
  std::array<unsigned char, 64> sig{};
  size_t sig_len = sig.size();
  int ok =
      pkey != nullptr && ctx != nullptr &&
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestSign(ctx, sig.data(), &sig_len,
                     reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  std::printf("%d\n", sig[0] + ok);
  return ok ? 0 : 1;
}
