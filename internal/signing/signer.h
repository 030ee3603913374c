// The Signer interface: an open key that signs with one of the two
// algorithms, whatever holds its private half.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/signing/signing.h"

namespace korvane::signing {

class Signer {
 public:
  virtual ~Signer() = default;

  // kEd25519 or kECDSAP256, fixed for the signer's life.
  virtual signing::Algorithm Algorithm() const = 0;
  // "file", "pkcs11" or "kms": the fourth field of the key's line.
  virtual std::string Backend() const = 0;
  // Releases what the signer holds; the signer is not used afterwards.
  virtual errors::Status Close() = 0;
  // The identity hosts list and audit the key under.
  virtual std::string KeyID() const = 0;
  virtual Key Public() const = 0;
  // Ed25519 over the payload itself (64 bytes), or ECDSA P-256 over its
  // SHA-256 digest as a DER SEQUENCE of r and s. A context that is already
  // done fails at once with its own error.
  virtual errors::Result<std::string> Sign(const context::Context& ctx,
                                           std::string_view payload) = 0;
  // Where the key is held, for display; only signers that have such a text
  // answer.
  virtual std::optional<std::string> Reference() const { return std::nullopt; }
  // How many Sign calls may be in flight at once, from different threads.
  // At 1 (the default) calls must not overlap: the signer holds one key in
  // this process, one token session or one agent connection.
  virtual size_t MaxInFlight() const { return 1; }
  // Whether Sign can take this payload at all, decided here without asking
  // anyone: where the key is held may limit what it signs (AWS KMS signs at
  // most 4,096 bytes with an Ed25519 key), and a caller learns it before
  // the operator is asked to confirm. The error says why and what to do.
  virtual errors::Status CheckPayload(std::string_view /*payload*/) const { return errors::Ok(); }
};

}  // namespace korvane::signing
