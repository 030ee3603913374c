// Feeds arbitrary bytes to the public-key reader under every algorithm tag,
// both as the key bytes (base64-encoded first) and as the base64 text itself.
// A key it accepts must be of the kind its tag names and survive a round trip
// through the system's own encoding; a DER key it accepts must have been in
// the one DER form, since DER has exactly one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "internal/crypto/crypto.h"
#include "internal/signing/internal.h"
#include "internal/signing/signing.h"

namespace signing = korvane::signing;

namespace {

constexpr std::string_view kTags[] = {"ed25519", "ecdsa-p256", "ED25519", ""};

void check(std::string_view tag, std::string_view encoded) {
  auto key = signing::ParsePublicKey(tag, encoded);
  if (!key.ok()) return;
  if (!signing::Algorithm(tag).Valid()) std::abort();
  if (tag == signing::kEd25519) {
    if (!std::holds_alternative<signing::Ed25519PublicKey>(*key)) std::abort();
  } else {
    const auto* ec = std::get_if<signing::ECDSAPublicKey>(&*key);
    if (ec == nullptr || ec->Curve() != "P-256") std::abort();
  }
  auto encoded_again = signing::EncodePublicKey(*key);
  if (!encoded_again.ok() || encoded_again->algorithm != signing::Algorithm(tag)) std::abort();
  auto back = signing::ParsePublicKey(tag, encoded_again->base64);
  if (!back.ok() || *back != *key) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string b64 = korvane::crypto::Base64Encode(in);
  for (std::string_view tag : kTags) {
    check(tag, b64);
    check(tag, in);
  }
  if (auto der = signing::ParsePKIXPublicKey(in); der.ok()) {
    const bool ours = std::holds_alternative<signing::Ed25519PublicKey>(*der) ||
                      (std::holds_alternative<signing::ECDSAPublicKey>(*der) &&
                       std::get<signing::ECDSAPublicKey>(*der).Curve() == "P-256");
    if (ours && signing::marshalPKIX(*der) != in) std::abort();
  }
  (void)signing::parseSSHWireFormat(in);
  return 0;
}
