// The floor of `korvane verify`: the signature checks alone. verify_gen
// writes, beside each file of requests, what the floor reads instead: per
// request the index of the key that signed it, the signature and the exact
// payload bytes korvane rebuilds. The keys are decoded once; then per record
// libsodium's crypto_sign_verify_detached (Ed25519), or one SHA-256 and
// EVP_PKEY_verify on a context prepared once per key (P-256, the fastest
// OpenSSL path). No JSON, no canonical form, no base64, no other rule and no
// verdict line: only a count at the end.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct trusted {
  bool ed25519 = false;
  unsigned char raw[crypto_sign_PUBLICKEYBYTES] = {};
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* verify = nullptr;  // P-256: verify_init done once
};

// Little-endian length of width bytes; false at the end of the file.
bool readLength(std::FILE* f, int width, size_t* n) {
  unsigned char b[4];
  if (std::fread(b, 1, static_cast<size_t>(width), f) != static_cast<size_t>(width)) return false;
  *n = 0;
  for (int i = width - 1; i >= 0; --i) *n = (*n << 8) | b[i];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: verify_floor FLOOR-KEYS RECORDS\n");
    return 2;
  }
  std::vector<trusted> keys;
  std::FILE* kf = std::fopen(argv[1], "rb");
  if (kf == nullptr) return 1;
  for (int kind; (kind = std::fgetc(kf)) != EOF;) {
    size_t len = 0;
    std::string der;
    if (!readLength(kf, 1, &len)) return 1;
    der.resize(len);
    if (std::fread(der.data(), 1, len, kf) != len) return 1;
    trusted k;
    k.ed25519 = kind == 'e';
    if (k.ed25519) {
      der.copy(reinterpret_cast<char*>(k.raw), sizeof k.raw, der.size() - sizeof k.raw);
    } else {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      k.pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
      k.verify = EVP_PKEY_CTX_new_from_pkey(nullptr, k.pkey, nullptr);
      if (k.verify == nullptr || EVP_PKEY_verify_init(k.verify) != 1) return 1;
    }
    keys.push_back(k);
  }
  std::fclose(kf);

  std::FILE* in = std::fopen(argv[2], "rb");
  if (in == nullptr) return 1;
  std::string signature;
  std::string payload;
  size_t valid = 0;
  size_t total = 0;
  for (int index; (index = std::fgetc(in)) != EOF;) {
    size_t sig_len = 0;
    size_t payload_len = 0;
    if (!readLength(in, 1, &sig_len)) return 1;
    signature.resize(sig_len);
    if (std::fread(signature.data(), 1, sig_len, in) != sig_len) return 1;
    if (!readLength(in, 4, &payload_len)) return 1;
    payload.resize(payload_len);
    if (std::fread(payload.data(), 1, payload_len, in) != payload_len) return 1;
    ++total;
    const trusted& key = keys.at(static_cast<size_t>(index));
    const auto* m = reinterpret_cast<const unsigned char*>(payload.data());
    const auto* s = reinterpret_cast<const unsigned char*>(signature.data());
    bool ok = false;
    if (key.ed25519) {
      ok = sig_len == crypto_sign_BYTES &&
           crypto_sign_verify_detached(s, m, payload_len, key.raw) == 0;
    } else {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int digest_len = 0;
      ok = EVP_Digest(m, payload_len, digest, &digest_len, EVP_sha256(), nullptr) == 1 &&
           EVP_PKEY_verify(key.verify, s, sig_len, digest, digest_len) == 1;
    }
    valid += ok ? 1 : 0;
  }
  std::fclose(in);
  std::printf("%zu of %zu valid\n", valid, total);
  return valid == total && total > 0 ? 0 : 4;
}
