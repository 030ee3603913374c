// Package crypto owns the border to OpenSSL and libsodium: RAII handles for
// their objects, the one function that turns OpenSSL's error queue into an
// Error, and the few primitives shared by the signing code and its backends
// (SHA-256, Ed25519 and ECDSA verification, strict base64).
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"

namespace korvane::crypto {

struct PKeyDeleter {
  void operator()(EVP_PKEY* p) const noexcept;
};
struct PKeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const noexcept;
};
struct MDCtxDeleter {
  void operator()(EVP_MD_CTX* p) const noexcept;
};
struct BIODeleter {
  void operator()(BIO* p) const noexcept;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxDeleter>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, MDCtxDeleter>;
using Bio = std::unique_ptr<BIO, BIODeleter>;

// "<what>: <OpenSSL's reasons, oldest first, joined by "; ">", or
// "<what>: unknown OpenSSL error" when the queue is empty. Empties the
// thread's error queue either way, so a stale entry never leaks into a later
// message.
errors::Error OpenSSLError(std::string_view what);

// Drops whatever OpenSSL queued for a failure the caller handles itself.
void ClearOpenSSLErrors();

// Same length and same bytes, in a time that does not tell where two
// equal-length inputs part.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

inline constexpr size_t kSHA256Size = 32;
using SHA256Digest = std::array<uint8_t, kSHA256Size>;
SHA256Digest SHA256(std::string_view data);
// The digest of the parts one after the other, as if concatenated.
SHA256Digest SHA256(std::initializer_list<std::string_view> parts);

// SHA-1, only where another tool names files by it (the AWS CLI's token
// cache); never for anything signed or checked.
inline constexpr size_t kSHA1Size = 20;
using SHA1Digest = std::array<uint8_t, kSHA1Size>;
SHA1Digest SHA1(std::string_view data);

// HMAC-SHA256 (RFC 2104) of message under key.
SHA256Digest HMACSHA256(std::string_view key, std::string_view message);

// Fills out from the system's cryptographic random source; fails only when
// that source does (the text is the system's reason).
errors::Status RandomBytes(std::span<uint8_t> out);
errors::Status RandomBytes(std::span<char> out);

// scrypt (RFC 7914) with the parameters as given; the caller bounds them
// before asking, since they decide memory and time. Fails with the
// library's reason when it refuses them.
errors::Status Scrypt(std::string_view passphrase, std::string_view salt, uint64_t n, uint32_t r,
                      uint32_t p, secret::Bytes& out);

// NaCl secretbox (XSalsa20-Poly1305) with the 16-byte tag first.
inline constexpr size_t kSecretboxKeySize = 32;
inline constexpr size_t kSecretboxNonceSize = 24;
inline constexpr size_t kSecretboxTagSize = 16;
// key and nonce must have the sizes above.
std::string SecretboxSeal(std::string_view key, std::string_view nonce, std::string_view plaintext);
// False, with plaintext emptied, when the box does not open under key and
// nonce (wrong sizes included).
bool SecretboxOpen(std::string_view key, std::string_view nonce, std::string_view box,
                   secret::Bytes& plaintext);

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// Pure Ed25519 (RFC 8032, no pre-hash, no context). Refuses signatures that
// are not 64 bytes, non-canonical S, small-order R or keys, and non-canonical
// key encodings.
bool VerifyEd25519(const std::array<uint8_t, kEd25519PublicKeySize>& public_key,
                   std::string_view message, std::string_view signature);

// True when signature is exactly the DER SEQUENCE of two minimally encoded,
// positive INTEGERs and nothing else: no BER, no raw r||s.
bool IsStrictDERSignature(std::string_view signature);

// ECDSA over a digest the caller computed (SHA-256 of the message); the
// signature must pass IsStrictDERSignature. Any curve OpenSSL knows.
bool VerifyECDSADigest(const EVP_PKEY* key, const SHA256Digest& digest, std::string_view signature);

// An EC public key on one of OpenSSL's named groups ("P-256", "P-384",
// "P-521", "P-224") from its uncompressed SEC 1 point. A point that is not
// on the curve fails.
errors::Result<PKey> ECPublicKeyFromPoint(std::string_view group, std::string_view point);

// Standard base64 (RFC 4648 alphabet) with "=" padding.
std::string Base64Encode(std::string_view data);

// Decodes standard base64 that must carry its padding. Line feeds and
// carriage returns anywhere are skipped; any other byte outside the
// alphabet, missing or surplus padding, non-zero trailing bits, or data after
// the padding fail with a text naming the input byte where decoding stopped.
errors::Result<std::string> Base64Decode(std::string_view text);

// base64url (RFC 4648 section 5) without padding, as JOSE writes it.
std::string Base64URLEncode(std::string_view data);
// Decodes unpadded base64url; "=", line breaks, any byte outside the URL
// alphabet and non-zero trailing bits fail, naming the input byte.
errors::Result<std::string> Base64URLDecode(std::string_view text);

// The first PEM block in text (anything before its BEGIN line is skipped):
// the label after "BEGIN " and the decoded bytes, in wiped memory.
struct PEMBlock {
  std::string label;
  secret::Bytes der;
};
// Fails when text holds no complete PEM block.
errors::Result<PEMBlock> DecodePEM(std::string_view text);

// An unencrypted PKCS#8 PrivateKeyInfo; nothing may follow it.
errors::Result<PKey> ParsePKCS8PrivateKey(std::string_view der);
// key as an unencrypted PKCS#8 PrivateKeyInfo, written straight into wiped
// memory.
errors::Result<secret::Bytes> MarshalPKCS8PrivateKey(const EVP_PKEY* key);

// The DER SubjectPublicKeyInfo of key's public half.
errors::Result<std::string> MarshalPKIXPublicKey(const EVP_PKEY* key);

// True for the kinds a signature can be made with (Ed25519, Ed448, EC, RSA,
// RSA-PSS, DSA); false for the others (X25519, DH, ...).
bool CanSign(const EVP_PKEY* key);
// "<OpenSSL's name of the kind> private key", as a refusal names it
// ("X25519 private key").
std::string PrivateKeyKindName(const EVP_PKEY* key);

// A short name of a private key's kind for messages:
// "crypto::RSAPrivateKey", "crypto::ECDSAPrivateKey",
// "crypto::Ed25519PrivateKey", ... or OpenSSL's name for anything else.
std::string PrivateKeyTypeName(const EVP_PKEY* key);
bool IsRSA(const EVP_PKEY* key);
bool IsEd25519(const EVP_PKEY* key);
bool IsEC(const EVP_PKEY* key);

// A fresh key pair. Fails only when OpenSSL does, with "OpenSSL: <reasons>".
errors::Result<PKey> GenerateEd25519Key();
errors::Result<PKey> GenerateECP256Key();

// Pure Ed25519 over message; key must be an Ed25519 key.
errors::Result<std::string> SignEd25519(const EVP_PKEY* key, std::string_view message);

// An Ed25519 private key held in libsodium's expanded form, for a signer that
// makes many signatures: libsodium signs in about half the time OpenSSL's
// EVP path takes. The secret is wiped when this goes away.
class Ed25519SigningKey {
 public:
  // From an Ed25519 EVP_PKEY's private half.
  static errors::Result<Ed25519SigningKey> FromPKey(const EVP_PKEY* key);
  // Pure Ed25519 over message (64 bytes); the same bytes SignEd25519 makes.
  std::string Sign(std::string_view message) const;

 private:
  Ed25519SigningKey() = default;
  secret::Bytes expanded_;  // seed followed by the public key
};
// ECDSA over a digest the caller computed, as DER; key must be an EC key.
errors::Result<std::string> SignECDSADigest(const EVP_PKEY* key, const SHA256Digest& digest);

// RSASSA-PKCS1-v1_5 with SHA-256 over message (hashed here).
errors::Result<std::string> SignRSAPKCS1SHA256(const EVP_PKEY* key, std::string_view message);

// Why ECDSASignatureFromRS refused: rs is not two components long, or r or
// s is zero. Callers name the peer that answered so.
extern const errors::Error ErrRSLength;
extern const errors::Error ErrRSZero;

// The DER SEQUENCE of the two INTEGERs of an ECDSA signature given as r‖s
// (the IEEE P1363 and JOSE form: two unsigned big-endian numbers of
// component_size bytes each): minimal, with a zero byte before a number
// whose top bit is set.
errors::Result<std::string> ECDSASignatureFromRS(std::string_view rs, size_t component_size);

}  // namespace korvane::crypto
