// Feeds arbitrary bytes to the PEM readers: the first block, the certificates
// of a CA bundle or an issued chain, the key-and-certificate check of the
// agent's credential, and the service-account key of a Google credential
// file. The certificates read from a bundle read back to themselves.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/credentials/gcp.h"
#include "internal/crypto/crypto.h"
#include "internal/crypto/x509.h"
#include "internal/signing/signing.h"

namespace crypto = korvane::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto block = crypto::DecodePEM(in); block.ok()) {
    (void)crypto::ParsePKCS8PrivateKey(block->der.view());
    (void)korvane::signing::ParsePKIXPublicKey(block->der.view());
  }
  if (auto certs = crypto::CertificatesPEM(in); certs.ok() && !certs->empty()) {
    auto again = crypto::CertificatesPEM(*certs);
    if (!again.ok() || *again != *certs) std::abort();
  }
  (void)crypto::CheckKeyPair(in);
  (void)korvane::credentials::parseRSAPrivateKey(in);
  return 0;
}
