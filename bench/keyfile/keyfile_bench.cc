// The cost of opening a generated key file next to one bare derivation with
// the same parameters through each scrypt the project has: opening should
// cost the derivation and nothing noticeable besides.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/secret/secret.h"
#include "internal/signing/backend/file/file.h"
#include "internal/signing/backend/file/internal.h"

namespace korvane::signing::backend::file {
namespace {

// Times opening a key file beside a bare scrypt derivation through libsodium and another through
// OpenSSL. All three use this passphrase, and the bare runs take the backend's own size and cost
// constants, so the gap between them and BM_Open is what opening adds. The key file is created
// lazily by keyPath and lasts until the process exits.
constexpr std::string_view kPassphrase = "correct horse battery staple";

// One generated file for the whole run, removed at exit.
struct generatedKey {
  std::string dir;
  std::string path;
  generatedKey() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/korvane-keyfile-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    path = dir + "/ops.key";
    auto signer = Generate(path, "ops-bench", "ed25519", secret::Bytes(kPassphrase));
    if (!signer.ok()) {
      std::fprintf(stderr, "%s\n", signer.error().Text().c_str());
      std::abort();
    }
  }
  ~generatedKey() {
    // The file goes first because rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

const std::string& keyPath() {
  // Built on the first call, which BM_Open makes ahead of its loop, so generating the key is not
  // timed. A run filtered to the scrypt benchmarks creates no file.
  static const generatedKey key;
  return key.path;
}

const std::string kSalt(kSaltSize, 's');

void BM_Open(benchmark::State& state) {
  const std::string& path = keyPath();
  const secret::Bytes passphrase(kPassphrase);
  for (auto _ : state) {
    auto signer = Open(path, passphrase);
    if (!signer.ok()) state.SkipWithError(signer.error().Text().c_str());
    benchmark::DoNotOptimize(signer);
  }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScryptLibsodium(benchmark::State& state) {
  // Returns 1 when the library was already initialized, so only a negative value is a failure.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  unsigned char key[32];
  for (auto _ : state) {
    if (crypto_pwhash_scryptsalsa208sha256_ll(
            reinterpret_cast<const uint8_t*>(kPassphrase.data()), kPassphrase.size(),
            reinterpret_cast<const uint8_t*>(kSalt.data()), kSalt.size(), kScryptN, kScryptR,
            kScryptP, key, sizeof key) != 0) {
      state.SkipWithError("scrypt");
    }
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ScryptLibsodium)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScryptOpenSSL(benchmark::State& state) {
  unsigned char key[32];
  // scrypt needs about 128 * N * r bytes, and OpenSSL refuses to derive when its need exceeds
  // maxmem; the factor 2 leaves room for its smaller buffers. N = 32768 with r = 8 would need 32
  // MiB and be allowed 64 MiB.
  const uint64_t maxmem = 2 * 128 * kScryptN * kScryptR;
  for (auto _ : state) {
    // Success is 1 here, whereas the libsodium call returns 0.
    if (EVP_PBE_scrypt(kPassphrase.data(), kPassphrase.size(),
                       reinterpret_cast<const unsigned char*>(kSalt.data()), kSalt.size(), kScryptN,
                       kScryptR, kScryptP, maxmem, key, sizeof key) != 1) {
      state.SkipWithError("scrypt");
    }
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ScryptOpenSSL)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvane::signing::backend::file

BENCHMARK_MAIN();
