/*
 * Converts public keys between the text operators write and typed values, and refuses any key that
 * does not fit its tag. Text passes a tag check and base64 decoding, is tried as OpenSSH, then
 * DER, then raw Ed25519 bytes, and a structured key is held against the tag before it is returned.
 * Going the other way, EncodePublicKey decides which keys may be written at all; fingerprints and
 * trusted-signer lines both go through it first, so they share its refusals. The functions keep no
 * state between calls.
 */
#include "internal/signing/signing.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/crypto/crypto.h"
#include "internal/signing/internal.h"
#include "internal/signing/signer.h"
#include "internal/text/text.h"

namespace korvane::signing {

const errors::Error ErrUnknownAlgorithm("signing: unknown algorithm");

namespace {

struct curveSize {
  std::string_view curve;
  size_t point_size;  // of the uncompressed SEC 1 encoding
};

// Each size is one prefix byte plus two coordinates rounded up to whole bytes: 521 bits need 66
// bytes, so a P-521 point takes 133.
constexpr curveSize kCurveSizes[] = {
    {"P-224", 1 + 2 * 28},
    {"P-256", 1 + 2 * 32},
    {"P-384", 1 + 2 * 48},
    {"P-521", 1 + 2 * 66},
};

}  // namespace

errors::Result<ECDSAPublicKey> ECDSAPublicKey::FromPoint(std::string_view curve,
                                                         std::string_view point) {
  const curveSize* size = nullptr;
  for (const curveSize& c : kCurveSizes) {
    if (c.curve == curve) size = &c;
  }
  if (size == nullptr) return errors::Error(fmt::format("unsupported curve {}", curve));
  // The length is compared first, so an empty point is refused before point[0] is read.
  if (point.size() != size->point_size || point[0] != 0x04) {
    return errors::Error(
        fmt::format("{} point is not a {}-byte uncompressed point", curve, size->point_size));
  }
  ASSIGN_OR_RETURN(crypto::PKey pkey, crypto::ECPublicKeyFromPoint(curve, point));
  ECDSAPublicKey key;
  key.curve_ = std::string(curve);
  key.point_ = std::string(point);
  // release() gives up the unique ownership, and the shared_ptr takes over with the same deleter;
  // copies of the key then share one EVP_PKEY.
  key.pkey_ = std::shared_ptr<const EVP_PKEY>(pkey.release(), crypto::PKeyDeleter());
  return key;
}

std::string KeyTypeName(const Key& key) {
  // One overload per alternative of Key: std::visit does not compile if a new kind is added
  // without a name here.
  struct {
    std::string operator()(std::monostate) const { return "<absent>"; }
    std::string operator()(const Ed25519PublicKey&) const { return "signing::Ed25519PublicKey"; }
    std::string operator()(const Ed448PublicKey&) const { return "signing::Ed448PublicKey"; }
    std::string operator()(const ECDSAPublicKey&) const { return "signing::ECDSAPublicKey"; }
    std::string operator()(const RSAPublicKey&) const { return "signing::RSAPublicKey"; }
    std::string operator()(const DSAPublicKey&) const { return "signing::DSAPublicKey"; }
  } name;
  return std::visit(name, key);
}

std::string PublicKey::String() const {
  if (backend.empty()) return key_id;
  return fmt::format("{} ({})", key_id, backend);
}

// Wraps ErrUnknownAlgorithm instead of only printing it, so callers can still recognise it with
// errors::Is.
errors::Error unknownAlgorithm(std::string_view algorithm) {
  return errors::Format("{}: {}", ErrUnknownAlgorithm, text::QuoteExcerpt(algorithm));
}

errors::Result<Key> matchAlgorithm(std::string_view algorithm, const Key& key) {
  if (algorithm == kEd25519) {
    if (std::holds_alternative<Ed25519PublicKey>(key)) return key;
    return errors::Error(
        fmt::format("signing: key is tagged {} but is a {}", algorithm, KeyTypeName(key)));
  }
  if (algorithm == kECDSAP256) {
    const auto* ec = std::get_if<ECDSAPublicKey>(&key);
    if (ec == nullptr) {
      return errors::Error(
          fmt::format("signing: key is tagged {} but is a {}", algorithm, KeyTypeName(key)));
    }
    // The kind alone is not enough: a P-384 key is also an ECDSAPublicKey and is turned away only
    // here.
    if (ec->Curve() != "P-256") {
      return errors::Error(
          fmt::format("signing: key is tagged {} but uses curve {}", algorithm, ec->Curve()));
    }
    return key;
  }
  return unknownAlgorithm(algorithm);
}

errors::Result<Key> ParsePublicKey(std::string_view algorithm, std::string_view encoded) {
  if (!Algorithm(algorithm).Valid()) return unknownAlgorithm(algorithm);
  auto raw = crypto::Base64Decode(encoded);
  if (!raw.ok()) return errors::Format("signing: key is not valid base64: {}", raw.error());
  // The first form that parses decides; its mismatch with the tag is final.
  if (auto ssh = parseSSHWireFormat(*raw); ssh.ok()) return matchAlgorithm(algorithm, *ssh);
  if (auto der = ParsePKIXPublicKey(*raw); der.ok()) return matchAlgorithm(algorithm, *der);
  if (algorithm == kEd25519 && raw->size() == Ed25519PublicKey{}.bytes.size()) {
    Ed25519PublicKey key;
    // char may be signed; the cast keeps the byte value, so 0xFF is stored as 255.
    for (size_t i = 0; i < raw->size(); ++i) key.bytes[i] = static_cast<uint8_t>((*raw)[i]);
    return Key(key);
  }
  return errors::Error(fmt::format(
      "signing: {} key is not in OpenSSH, DER SubjectPublicKeyInfo or raw form", algorithm));
}

// The tag is derived from the key itself, and unsupported kinds return before marshalPKIX is
// reached.
errors::Result<EncodedPublicKey> EncodePublicKey(const Key& key) {
  EncodedPublicKey out;
  if (std::holds_alternative<Ed25519PublicKey>(key)) {
    out.algorithm = kEd25519;
  } else if (const auto* ec = std::get_if<ECDSAPublicKey>(&key)) {
    if (ec->Curve() != "P-256") {
      return errors::Error(fmt::format("signing: unsupported curve {}", ec->Curve()));
    }
    out.algorithm = kECDSAP256;
  } else {
    return errors::Error(fmt::format("signing: unsupported key type {}", KeyTypeName(key)));
  }
  out.base64 = crypto::Base64Encode(marshalPKIX(key));
  return out;
}

errors::Result<std::string> Fingerprint(const Key& key) {
  // Called only for its refusal; the encoded text is dropped. The 32-byte digest below becomes 44
  // base64 characters, 43 once the '=' is stripped.
  RETURN_IF_ERROR(EncodePublicKey(key));
  const crypto::SHA256Digest digest = crypto::SHA256(marshalPKIX(key));
  std::string b64 = crypto::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

errors::Result<std::string> TrustedSignerLine(const Signer& signer) {
  ASSIGN_OR_RETURN(EncodedPublicKey encoded, EncodePublicKey(signer.Public()));
  std::string line = fmt::format("{} {} {}", encoded.algorithm, encoded.base64, signer.KeyID());
  // Without a backend the line ends at the key id, with no trailing space.
  if (std::string backend = signer.Backend(); !backend.empty()) {
    line += ' ';
    line += backend;
  }
  return line;
}

}  // namespace korvane::signing
