// CRC-32C over 1 MiB three ways (the function the provider calls, its table
// path, and a bare loop of the SSE4.2 instruction as the ceiling), and the
// cost of one self-signed service-account token (an RSA-2048 signature).
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <string>

#include "internal/crc32c/crc32c.h"
#include "internal/crc32c/internal.h"
#include "internal/signing/backend/kms/gcp.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

// The buffer is filled on the first call and shared afterwards, so the three CRC benchmarks read
// the same bytes. The product alone would repeat every 256 bytes. XOR with i >> 7 changes the
// pattern every 128 bytes: byte 0 is 0x00 but byte 256 is 0x02.
const std::string& mebibyte() {
  static const std::string data = [] {
    std::string d(1 << 20, '\0');
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>((i * 131) ^ (i >> 7));
    return d;
  }();
  return data;
}

void BM_CRC32C(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvane::crc32c::Value(mebibyte()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_CRC32C);

void BM_CRC32CTable(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvane::crc32c::extendTable(~0U, mebibyte()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_CRC32CTable);

#if defined(__x86_64__)
// The target attribute lets this one function use the intrinsic without building the whole program
// for SSE4.2. The CPU that runs it must have the instruction.
__attribute__((target("sse4.2"))) uint32_t instructionLoop(const std::string& d) {
  uint64_t r = ~0U;
  // Only whole 8-byte words are read. 1 MiB is exactly 131072 of them, so no tail is left over; a
  // length that is not a multiple of 8 would lose its last bytes.
  for (size_t i = 0; i + 8 <= d.size(); i += 8) {
    uint64_t v = 0;
    std::memcpy(&v, d.data() + i, 8);
    r = _mm_crc32_u64(r, v);
  }
  // CRC-32C starts from all ones and ends with an inversion; the running value sits in the low 32
  // bits.
  return ~static_cast<uint32_t>(r);
}

void BM_SSE42InstructionLoop(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(instructionLoop(mebibyte()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_SSE42InstructionLoop);
#endif

void BM_SelfSignedJWT(benchmark::State& state) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* pem = nullptr;
  // pem points into the BIO's own buffer and has no terminating NUL, so the length must travel
  // with it, and it must be read before BIO_free.
  const long len = BIO_get_mem_data(bio, &pem);
  korvane::credentials::gcpServiceAccount account;
  account.type = "service_account";
  account.client_email = "signer@ops.iam.gserviceaccount.com";
  account.private_key = korvane::secret::Bytes(std::string_view(pem, static_cast<size_t>(len)));
  account.private_key_id = "k1";
  BIO_free(bio);
  EVP_PKEY_free(key);
  for (auto _ : state) {
    auto token = korvane::credentials::selfSignedJWT(account);
    if (!token.ok()) state.SkipWithError(token.error().Text().c_str());
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_SelfSignedJWT);

}  // namespace

BENCHMARK_MAIN();
