// The Google side of the key-store package: the Cloud KMS provider's
// checksums and its credential discovery, for the tests that reach them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/context/context.h"
#include "internal/crypto/crypto.h"
#include "internal/errors/result.h"
#include "internal/jsonio/jsonio.h"
#include "internal/secret/secret.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/signing/backend/kms/tokens.h"

namespace korvane::signing::backend::kms {

// The audience of a self-signed service-account token: the Cloud KMS
// service URL.
inline constexpr std::string_view kGCPAudience = "https://cloudkms.googleapis.com/";
inline constexpr std::string_view kGCPCredentialsVariable = "GOOGLE_APPLICATION_CREDENTIALS";
// Longest credential file read.
inline constexpr size_t kMaxGCPCredentialFile = 1 << 20;

// The CRC-32C of data as unsigned decimal digits.
std::string crc32Value(std::string_view data);
// Fails when received is not empty and is not exactly crc32Value(data).
errors::Status checkCRC32C(std::string_view what, std::string_view data, std::string_view received);

// The members of an application default credentials file that are read.
struct gcpServiceAccount {
  std::string type;
  std::string client_email;
  secret::Bytes private_key;
  std::string private_key_id;
  std::string client_id;
  secret::Bytes client_secret;
  secret::Bytes refresh_token;
};

struct gcpCredentialFile {
  std::optional<gcpServiceAccount> account;  // none: no file, not an error
  std::string path;                          // the path tried ("" without a home)
};

// What the answers to getPublicKey and asymmetricSign carry, and their
// readers.
struct publicKeyResponse {
  std::string pem;
  std::string algorithm;
  std::string pem_crc32c;
};
struct signResponse {
  std::string signature;
  std::string signature_crc32c;
  bool verified_digest = false;
  bool verified_data = false;
};
jsonTarget publicKeyInto(publicKeyResponse& resp);
jsonTarget signInto(signResponse& resp);

// KORVANE_KMS_BEARER_TOKEN, then the credential file, then the metadata
// server.
errors::Result<secret::Bytes> gcpToken(const context::Context& ctx);
errors::Result<gcpCredentialFile> loadApplicationDefaultCredentials();
// An RS256 JWT made with the account's key; sends nothing.
errors::Result<secret::Bytes> selfSignedJWT(const gcpServiceAccount& account);
errors::Result<crypto::PKey> parseRSAPrivateKey(std::string_view pem);
// Compact JSON of v in base64url without padding.
errors::Result<std::string> jsonBase64URL(const jsonio::Value& v);
errors::Result<secret::Bytes> gcpRefreshedToken(const context::Context& ctx,
                                                const gcpServiceAccount& account);
errors::Result<secret::Bytes> gcpMetadataToken(const context::Context& ctx);

// The provider with its token source replaced (tests).
errors::Result<std::unique_ptr<provider>> newGCPWith(std::string_view resource, tokenSource token);

}  // namespace korvane::signing::backend::kms
