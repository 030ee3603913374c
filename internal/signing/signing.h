// Package signing owns what every key, backend and trust anchor shares: the
// two signature algorithms, public keys and the forms operators write them
// in, the trusted-signers line and file, signature checks against them, and
// the Signer interface that backends implement.
#pragma once

#include <fmt/core.h>
#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "internal/errors/error.h"
#include "internal/errors/result.h"

namespace korvane::signing {

// "signing: unknown algorithm"; wrapped with the offending tag.
extern const errors::Error ErrUnknownAlgorithm;

inline constexpr std::string_view kEd25519 = "ed25519";
inline constexpr std::string_view kECDSAP256 = "ecdsa-p256";

// An algorithm tag as written; only kEd25519 and kECDSAP256 are valid,
// compared byte for byte.
class Algorithm {
 public:
  Algorithm() = default;
  // Implicit: tags are plain text wherever they come from.
  Algorithm(std::string_view text) : text_(text) {}    // NOLINT
  Algorithm(const char* text) : text_(text) {}         // NOLINT
  Algorithm(const std::string& text) : text_(text) {}  // NOLINT
  bool Valid() const { return text_ == kEd25519 || text_ == kECDSAP256; }
  const std::string& Text() const { return text_; }
  bool operator==(const Algorithm&) const = default;

 private:
  std::string text_;
};

// Public-key values. Only Ed25519 and ECDSA on P-256 are ever trusted; the
// other kinds exist so that a key of the wrong kind can be named when it is
// refused.
struct Ed25519PublicKey {
  std::array<uint8_t, 32> bytes{};
  bool operator==(const Ed25519PublicKey&) const = default;
};

struct Ed448PublicKey {
  std::array<uint8_t, 57> bytes{};
  bool operator==(const Ed448PublicKey&) const = default;
};

// An ECDSA key on a named curve ("P-256", "P-384", "P-521", "P-224"). The
// point was checked to lie on the curve when the value was made; the OpenSSL
// key built from it is shared, immutable, by every copy.
class ECDSAPublicKey {
 public:
  // From the uncompressed SEC 1 point (0x04, X, Y).
  static errors::Result<ECDSAPublicKey> FromPoint(std::string_view curve, std::string_view point);

  const std::string& Curve() const { return curve_; }
  const std::string& Point() const { return point_; }
  const EVP_PKEY* PKey() const { return pkey_.get(); }

  bool operator==(const ECDSAPublicKey& other) const {
    return curve_ == other.curve_ && point_ == other.point_;
  }

 private:
  ECDSAPublicKey() = default;
  std::string curve_;
  std::string point_;
  std::shared_ptr<const EVP_PKEY> pkey_;
};

// Big-endian magnitudes without leading zero bytes.
struct RSAPublicKey {
  std::string n;
  std::string e;
  bool operator==(const RSAPublicKey&) const = default;
};

struct DSAPublicKey {
  std::string p;
  std::string q;
  std::string g;
  std::string y;
  bool operator==(const DSAPublicKey&) const = default;
};

// A public-key value; std::monostate is the absent key of a zero record.
using Key = std::variant<std::monostate, Ed25519PublicKey, ECDSAPublicKey, RSAPublicKey,
                         DSAPublicKey, Ed448PublicKey>;

// The name of the key's kind as messages print it, e.g. "signing::RSAPublicKey".
std::string KeyTypeName(const Key& key);

// One signer's public key and how it was named.
struct PublicKey {
  signing::Algorithm algorithm{};
  std::string key_id{};
  std::string backend{};  // "file", "pkcs11", "kms", or empty
  Key key{};
  std::string encoded{};  // base64 as read, or as EncodePublicKey wrote it

  // "<key id>", or "<key id> (<backend>)" when the backend is known.
  std::string String() const;

  // True when signature is a valid signature of message under key: pure
  // Ed25519, or ECDSA over SHA-256 with a strict DER signature. The kind of
  // the key decides, not the algorithm tag.
  bool Verify(std::string_view message, std::string_view signature) const;
};

// Reads a public key as an operator writes it into a trusted-signers line:
// standard padded base64 of an OpenSSH public-key blob, of a DER
// SubjectPublicKeyInfo, or, for Ed25519 only, of the raw 32 key bytes; the
// first form that parses decides, and the key must fit the tag.
errors::Result<Key> ParsePublicKey(std::string_view algorithm, std::string_view encoded);

// A DER SubjectPublicKeyInfo holding an Ed25519, Ed448, EC (uncompressed
// point on a named curve), RSA or DSA key; nothing may follow it.
errors::Result<Key> ParsePKIXPublicKey(std::string_view der);

// The OpenSSH key type ("sk-ssh-ed25519@openssh.com", ...) when key was
// written as a security key's blob, else empty. Such a key signs a structure
// of its own around the data, never a payload itself, so no signature made
// for a host ever verifies under it.
std::string SecurityKeyType(const PublicKey& key);

struct EncodedPublicKey {
  signing::Algorithm algorithm;
  std::string base64;  // of the DER SubjectPublicKeyInfo
};

// The one form the system writes a key in. Only Ed25519 and P-256 keys.
errors::Result<EncodedPublicKey> EncodePublicKey(const Key& key);

// The key's fingerprint, to read aloud or compare by eye: "SHA256:" and the
// unpadded standard base64 of SHA-256 over its DER SubjectPublicKeyInfo.
// Only Ed25519 and P-256 keys.
errors::Result<std::string> Fingerprint(const Key& key);

class Signer;

// "<algorithm> <base64 DER key> <key id>[ <backend>]", without a line end.
errors::Result<std::string> TrustedSignerLine(const Signer& signer);

}  // namespace korvane::signing

// An algorithm formats as its name, with no format spec, so this header
// needs only fmt's core.
template <>
struct fmt::formatter<korvane::signing::Algorithm> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const korvane::signing::Algorithm& a, fmt::format_context& ctx) const {
    auto out = ctx.out();
    for (char c : a.Text()) *out++ = c;
    return out;
  }
};
