// Feeds arbitrary bytes, as the body of a key store's or token endpoint's
// answer, to the readers that take it apart: Google's public-key and sign
// answers with their checksums and PEM, Azure's JSON Web Key and ES256
// signature, and the access token of an OAuth answer. A key taken from an
// answer is one a host can verify with, and no message about an answer
// carries a raw control character: the body is the peer's text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/util.h"
#include "internal/credentials/tokens.h"
#include "internal/crypto/crypto.h"
#include "internal/errors/error.h"
#include "internal/secret/secret.h"
#include "internal/signing/backend/kms/azure.h"
#include "internal/signing/backend/kms/gcp.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/signing/signing.h"

namespace kms = korvane::signing::backend::kms;
namespace signing = korvane::signing;

namespace {

void checkMessage(const korvane::errors::Error& err) { korvane::fuzz::AbortOnControl(err.Text()); }

// A key a host can verify with reads back the same from its trusted-signers
// form.
void checkKey(const signing::Key& key, const signing::Algorithm& algorithm) {
  auto encoded = signing::EncodePublicKey(key);
  if (!encoded.ok() || encoded->algorithm != algorithm) std::abort();
  auto back = signing::ParsePublicKey(algorithm.Text(), encoded->base64);
  if (!back.ok() || *back != key) std::abort();
}

void gcpPublicKey(std::string_view body) {
  kms::publicKeyResponse resp;
  if (!kms::decodeJSONString(body, kms::publicKeyInto(resp)).ok()) return;
  if (auto sum = kms::checkCRC32C("the public key", resp.pem, resp.pem_crc32c); !sum.ok()) {
    checkMessage(sum.error());
    return;
  }
  auto block = korvane::crypto::DecodePEM(resp.pem);
  if (!block.ok()) return;
  auto key = signing::ParsePKIXPublicKey(block->der.view());
  if (!key.ok()) return;
  if (auto encoded = signing::EncodePublicKey(*key); encoded.ok())
    checkKey(*key, encoded->algorithm);
}

void gcpSignature(std::string_view body) {
  kms::signResponse resp;
  if (!kms::decodeJSONString(body, kms::signInto(resp)).ok()) return;
  auto signature = korvane::crypto::Base64Decode(resp.signature);
  if (!signature.ok()) return;
  if (auto sum = kms::checkCRC32C("the signature", *signature, resp.signature_crc32c); !sum.ok())
    checkMessage(sum.error());
}

void azureKey(std::string_view body) {
  kms::jwk key;
  if (!kms::decodeJSONString(body, kms::jwkInto(key)).ok()) return;
  auto fetched = kms::jwkPublicKey(key);
  if (!fetched.ok()) {
    checkMessage(fetched.error());
    return;
  }
  if (fetched->algorithm != signing::Algorithm(signing::kECDSAP256)) std::abort();
  checkKey(fetched->key, fetched->algorithm);
}

void azureSignature(std::string_view body) {
  std::string value;
  if (!kms::decodeJSONString(body, [&value](const korvane::jsonio::Value& doc) {
         return korvane::jsonio::ReadString(doc, "value", value);
       }).ok())
    return;
  auto jose = korvane::crypto::Base64URLDecode(value);
  if (!jose.ok()) return;
  auto der = kms::derFromJOSE(*jose);
  if (!der.ok()) {
    checkMessage(der.error());
    return;
  }
  if (der->empty() || (*der)[0] != '\x30') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  gcpPublicKey(body);
  gcpSignature(body);
  azureKey(body);
  azureSignature(body);
  kms::bearerToken token;
  (void)kms::decodeJSONString(body, korvane::credentials::bearerInto(token));
  return 0;
}
