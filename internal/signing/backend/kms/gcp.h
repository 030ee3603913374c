// The Cloud KMS provider's checksums and answers, for the tests that reach
// them; its credentials are package credentials'.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/context/context.h"
#include "internal/credentials/gcp.h"
#include "internal/crypto/crypto.h"
#include "internal/errors/result.h"
#include "internal/jsonio/jsonio.h"
#include "internal/secret/secret.h"
#include "internal/signing/backend/kms/internal.h"

namespace korvane::signing::backend::kms {

// The credentials the provider asks with.
using credentials::gcpAccessToken;
using credentials::gcpQuotaProject;

// The CRC-32C of data as unsigned decimal digits.
std::string crc32Value(std::string_view data);
// Fails when received is not empty and is not exactly crc32Value(data).
errors::Status checkCRC32C(std::string_view what, std::string_view data, std::string_view received);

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

// The provider with its token source replaced (tests).
errors::Result<std::unique_ptr<provider>> newGCPWith(std::string_view resource, tokenSource token);

// key generate's call: resource names the key to make in its key ring,
// projects/P/locations/L/keyRings/R/cryptoKeys/K. cryptoKeys.create (an
// existing key is refused by the store, and nothing is made), then version
// 1 polled until it is ENABLED for as long as ctx lasts; the result is that
// version's resource. A version that does not get there is reported with
// how to use or destroy it. token replaces the credential discovery
// (tests), which also leaves out the quota project.
errors::Result<std::string> createGCPKey(const context::Context& ctx, std::string_view resource,
                                         const GenerateRequest& request, tokenSource token = {});

}  // namespace korvane::signing::backend::kms
