// Steps of the key-file backend shared by its source files, its tests and
// its benchmark; nothing outside the package uses them.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/crypto/crypto.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"
#include "internal/signing/signer.h"

namespace korvane::signing::backend::file {

// What every generated file carries.
inline constexpr int64_t kVersion = 1;
inline constexpr std::string_view kKDF = "scrypt";
inline constexpr int64_t kScryptN = 32768;
inline constexpr int64_t kScryptR = 8;
inline constexpr int64_t kScryptP = 1;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kBoxKeySize = 32;
inline constexpr size_t kTagSize = 16;

// What one derivation costs. Memory: the three buffers libsodium allocates,
// 128*N*r bytes for V, 128*r*p for B and 256*r for XY. Work: each of the p
// lanes mixes N blocks of r, and the two PBKDF2-HMAC-SHA256 passes that
// spread and gather the lanes cost about 8 more N per lane (measured), taken
// as 16 so that a file of many cheap lanes is not underestimated. Callers
// keep the factors small enough not to overflow.
constexpr int64_t scryptMemory(int64_t n, int64_t r, int64_t p) {
  return 128 * n * r + 128 * r * p + 256 * r;
}
constexpr int64_t scryptWork(int64_t n, int64_t r, int64_t p) { return r * p * (n + 16); }

// The most a file may make Open spend: eight times the memory and the work of
// a generated file, so a planted file cannot take gigabytes or minutes before
// the passphrase is even checked.
inline constexpr int64_t kMaxScryptMemory = 8 * scryptMemory(kScryptN, kScryptR, kScryptP);
inline constexpr int64_t kMaxScryptWork = 8 * scryptWork(kScryptN, kScryptR, kScryptP);

// A key file is a few hundred bytes; anything past this is not one.
inline constexpr size_t kMaxKeyFileSize = 64 * 1024;

// The key file's record. salt, nonce and ciphertext hold the decoded bytes;
// the file carries them as standard padded base64.
struct envelope {
  int64_t version = 0;
  std::string key_id;
  std::string algorithm;
  std::string public_key;
  std::string kdf;
  int64_t n = 0;
  int64_t r = 0;
  int64_t p = 0;
  std::string salt;
  std::string nonce;
  std::string ciphertext;
};

struct scryptParams {
  int64_t n = kScryptN;
  int64_t r = kScryptR;
  int64_t p = kScryptP;
};

// The exact file text: members in declared order, two-space indentation,
// "<", ">" and "&" escaped, no final newline.
errors::Result<std::string> encodeEnvelope(const envelope& env);

// Any JSON object: unknown members are ignored, missing or null ones read as
// zero or empty; a member of the wrong JSON type fails. The error is the bare
// cause, without the path.
errors::Result<envelope> decodeEnvelope(std::string_view text);

// The whole file, at most kMaxKeyFileSize bytes ("file: reading %s: %w").
errors::Result<std::string> readKeyFile(std::string_view path);

// readKeyFile, then decodeEnvelope ("file: %s is not a Korvane key file: %w").
errors::Result<envelope> readEnvelope(std::string_view path);

// RFC 7914 scrypt with scrypt's own checks only; no bound on the cost.
errors::Result<secret::Bytes> scryptKey(std::string_view passphrase, std::string_view salt,
                                        int64_t n, int64_t r, int64_t p, size_t length);

// The 32-byte box key, after the plausibility and cost bounds.
errors::Result<secret::Bytes> derive(std::string_view passphrase, std::string_view salt, int64_t n,
                                     int64_t r, int64_t p);

// XSalsa20-Poly1305 secretbox, the 16-byte tag in front.
std::string sealBox(const secret::Bytes& key, std::string_view nonce, std::string_view plaintext);
// False when the box does not authenticate under key and nonce.
bool openBox(const secret::Bytes& key, std::string_view nonce, std::string_view box,
             secret::Bytes& plaintext);

// A fresh key of the algorithm; an unknown name fails with "file: %w: %q".
errors::Result<crypto::PKey> generateKey(std::string_view algorithm);

// The envelope of a private key under the passphrase; Generate uses the
// default parameters, tests cheaper ones.
errors::Result<envelope> seal(std::string_view key_id, std::string_view algorithm,
                              const EVP_PKEY* key, std::string_view passphrase,
                              const scryptParams& params = {});

// Open's checks up to the decrypted PKCS#8 bytes: version, derive, nonce
// size, authentication. path is only for messages.
errors::Result<secret::Bytes> unseal(std::string_view path, const envelope& env,
                                     std::string_view passphrase);

// Writes the envelope's text at path through a temporary file in the same
// directory, never replacing anything that exists there.
errors::Status writeAtomic(std::string_view path, const envelope& env);

// The "already exists; refusing to replace" error for path.
errors::Error alreadyExists(std::string_view path);

}  // namespace korvane::signing::backend::file
