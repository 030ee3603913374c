// Signature Version 4 of a KMS request with a 4 KiB body, against the bare
// cryptographic work it cannot avoid: the SHA-256 of the body and of a
// canonical request of the same size, the four HMACs that derive the
// signing key and the one that signs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/crypto/crypto.h"
#include "internal/signing/backend/kms/aws.h"

namespace kms = korvane::signing::backend::kms;
namespace crypto = korvane::crypto;

namespace {

const std::string kBody(4096, 'b');
const korvane::secret::Bytes kSecret("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");

void BM_SignV4(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  const korvane::secret::Bytes token;
  for (auto _ : state) {
    korvane::http::Request req{.method = "POST",
                               .url = "https://kms.eu-central-1.amazonaws.com/",
                               .headers = {{"Content-Type", "application/x-amz-json-1.1"},
                                           {"X-Amz-Target", "TrentService.Sign"}},
                               .body = {}};
    kms::signV4(req, kBody, "eu-central-1", "kms", "AKIDEXAMPLE", kSecret, token, now);
    benchmark::DoNotOptimize(req.headers.back().second.data());
  }
}
BENCHMARK(BM_SignV4);

void BM_BareHMACChain(benchmark::State& state) {
  // A canonical request and a string to sign of the sizes signV4 builds.
  const std::string canonical(268, 'c');
  std::string to_sign(136, 's');
  for (auto _ : state) {
    const auto body_hash = crypto::SHA256(kBody);
    const auto canonical_hash = crypto::SHA256(canonical);
    to_sign[0] = static_cast<char>(body_hash[0] ^ canonical_hash[0]);
    std::string k1 = "AWS4";
    k1.append(kSecret.view());
    const auto a = crypto::HMACSHA256(k1, "20240131");
    const auto b =
        crypto::HMACSHA256({reinterpret_cast<const char*>(a.data()), a.size()}, "eu-central-1");
    const auto c = crypto::HMACSHA256({reinterpret_cast<const char*>(b.data()), b.size()}, "kms");
    const auto d =
        crypto::HMACSHA256({reinterpret_cast<const char*>(c.data()), c.size()}, "aws4_request");
    const auto sig =
        crypto::HMACSHA256({reinterpret_cast<const char*>(d.data()), d.size()}, to_sign);
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_BareHMACChain);

}  // namespace

BENCHMARK_MAIN();
