// The floor of `korvane sign --hosts-file` over N hosts with an Ed25519 key
// file: one scrypt derivation with the key file's parameters, then for each
// host what the job physically needs and nothing else: 160 bits from the
// system's random source (one call) for its job id and nonce, the canonical
// payload built by hand, one Ed25519 signature with libsodium, its base64,
// and the signed JSON line written at once with one write. It reads no key
// file, parses no hosts file and checks nothing.
#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// 48 bits of milliseconds then 80 random bits, 26 base-32 digits.
std::string newID(uint64_t ms, const unsigned char* random) {
  std::array<unsigned char, 16> raw{};
  for (size_t i = 0; i < 6; ++i) raw[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  for (size_t i = 0; i < 10; ++i) raw[6 + i] = random[i];
  // 128 bits after two zero bits, five bits a digit.
  std::string out(26, '0');
  for (size_t d = 0; d < 26; ++d) {
    unsigned v = 0;
    for (size_t b = 0; b < 5; ++b) {
      const size_t bit = d * 5 + b;  // in the 130-bit stream
      const unsigned one = bit < 2 ? 0u : (raw[(bit - 2) / 8] >> (7 - (bit - 2) % 8)) & 1u;
      v = v << 1 | one;
    }
    out[d] = kCrockford[v];
  }
  return out;
}

std::string rfc3339(time_t t) {
  char buf[32];
  tm parts{};
  gmtime_r(&t, &parts);
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

}  // namespace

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
  const std::string not_before = rfc3339(now - 300), not_after = rfc3339(now + 3600);
  std::string payload, line;
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  char sig64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  char host[32];
  for (long i = 0; i < hosts; ++i) {
    std::snprintf(host, sizeof(host), "web%06ld", i);
    std::array<unsigned char, 20> random{};
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) return 1;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    const std::string id = newID(ms, random.data()), nonce = newID(ms, random.data() + 10);
    payload.clear();
    payload += R"({"hostId":")";
    payload += host;
    payload += R"(","intent":"service.restart","jobId":")" + id + R"(","nonce":")" + nonce +
               R"(","notAfter":")" + not_after + R"(","notBefore":")" + not_before +
               R"(","params":{"unit":"nginx.service"}})";
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         sk.data());
    sodium_bin2base64(sig64, sizeof(sig64), sig.data(), sig.size(), sodium_base64_VARIANT_ORIGINAL);
    line.clear();
    line += R"({"hostId":")";
    line += host;
    line += R"(","id":")" + id + R"(","intent":"service.restart","nonce":")" + nonce +
            R"(","notAfter":")" + not_after + R"(","notBefore":")" + not_before +
            R"(","params":{"unit":"nginx.service"},"signature":")" + sig64 +
            R"(","signerAlgorithm":"ed25519","signerKeyId":"ops"})" + "\n";
    if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
  return 0;
}
