// The floor of `korvane sign --hosts-file` with a P-256 key on a PKCS#11
// token: the module opened, the token found and logged in to, the key found
// once; then per host what the job physically needs: the random bits, the
// payload, its SHA-256, C_SignInit + C_Sign on the one session, the token's
// r || s turned into DER, its base64 and the JSON line written with one
// write. With --self-check it also verifies each signature against the
// public key read from the token (OpenSSL, a context prepared once), as
// korvane does before a signature leaves it.
//
//   fleet_token_floor HOSTS MODULE TOKEN-LABEL OBJECT-LABEL PIN-FILE [--self-check]
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "bench/fleet/job.h"
#include "bench/pkcs11/token.h"

namespace p = korvane::signing::backend::pkcs11;
using tokenfloor::die;
using tokenfloor::entry;
using tokenfloor::must;

namespace {

EVP_PKEY* publicKey(std::string point) {
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (from == nullptr || EVP_PKEY_fromdata_init(from) != 1 ||
      EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    die("building the public key");
  }
  EVP_PKEY_CTX_free(from);
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && !(argc == 7 && std::string_view(argv[6]) == "--self-check")) {
    std::fprintf(stderr,
                 "usage: fleet_token_floor HOSTS MODULE TOKEN OBJECT PIN-FILE [--self-check]\n");
    return 2;
  }
  const long hosts = std::strtol(argv[1], nullptr, 10);
  if (hosts <= 0) return 2;
  tokenfloor::token t = tokenfloor::openToken(argv[2], argv[3], argv[5]);
  const p::ckHandle private_key = t.findOne(p::CKO_PRIVATE_KEY, argv[4]);
  EVP_PKEY_CTX* check = nullptr;
  if (argc == 7) {
    const p::ckHandle public_key = t.findOne(p::CKO_PUBLIC_KEY, argv[4]);
    EVP_PKEY* key = publicKey(tokenfloor::unwrapPoint(t.attribute(public_key, p::CKA_EC_POINT)));
    check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (check == nullptr || EVP_PKEY_verify_init(check) != 1) die("preparing the check");
  }
  auto sign_init = entry<p::ckSignInit>(t.f, p::kSignInit);
  auto sign = entry<p::ckSign>(t.f, p::kSign);
  p::ckMechanism mechanism{p::CKM_ECDSA, nullptr, 0};

  const time_t now = time(nullptr);
  const std::string not_before = fleetfloor::rfc3339(now - 300);
  const std::string not_after = fleetfloor::rfc3339(now + 3600);
  fleetfloor::job job;
  std::string line;
  char host[32];
  for (long i = 0; i < hosts; ++i) {
    std::snprintf(host, sizeof(host), "web%06ld", i);
    if (!fleetfloor::makeJob(host, not_before, not_after, job)) return 1;
    std::array<unsigned char, 32> digest{};
    unsigned int digest_len = 0;
    if (EVP_Digest(job.payload.data(), job.payload.size(), digest.data(), &digest_len, EVP_sha256(),
                   nullptr) != 1) {
      die("SHA-256");
    }
    std::array<unsigned char, 64> rs{};
    p::ckULong rs_len = rs.size();
    must("C_SignInit", sign_init(t.session, &mechanism, private_key));
    must("C_Sign", sign(t.session, digest.data(), digest_len, rs.data(), &rs_len));
    if (rs_len != rs.size()) die("C_Sign length");
    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (sig == nullptr || ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr),
                                         BN_bin2bn(rs.data() + 32, 32, nullptr)) != 1) {
      die("ECDSA_SIG");
    }
    std::array<unsigned char, 80> der{};
    unsigned char* out = der.data();
    const int der_len = i2d_ECDSA_SIG(sig, &out);
    ECDSA_SIG_free(sig);
    if (der_len <= 0) die("i2d_ECDSA_SIG");
    if (check != nullptr && EVP_PKEY_verify(check, der.data(), static_cast<size_t>(der_len),
                                            digest.data(), digest_len) != 1) {
      die("the self-check");
    }
    std::array<char, 4 * (80 / 3 + 1) + 1> sig64{};
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(sig64.data()), der.data(), der_len);
    fleetfloor::jobLine(host, job, not_before, not_after, sig64.data(), "ecdsa-p256", "ops", line);
    if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
  return 0;
}
