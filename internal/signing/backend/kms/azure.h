// The Key Vault provider's pieces, for the tests that reach them; its
// credentials are package credentials'.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/context/context.h"
#include "internal/credentials/azure.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"
#include "internal/signing/backend/kms/internal.h"

namespace korvane::signing::backend::kms {

// The credentials the provider asks with.
using credentials::azureAccessToken;

// Vault host suffixes of the public cloud, in the order they are tried, and
// the default scope of each kind of vault.
inline constexpr std::string_view kKeyVaultSuffix = ".vault.azure.net";
inline constexpr std::string_view kManagedHSMSuffix = ".managedhsm.azure.net";
inline constexpr std::string_view kKeyVaultScope = "https://vault.azure.net/.default";
inline constexpr std::string_view kManagedHSMScope = "https://managedhsm.azure.net/.default";
inline constexpr std::string_view kKeyVaultAPIVersion = "7.4";

// The 64-byte r||s form of a P-256 signature as DER.
errors::Result<std::string> derFromJOSE(std::string_view jose);

// The "key" member of a get-key answer, and the P-256 key it describes.
struct jwk {
  std::string kty;
  std::string crv;
  std::string x;
  std::string y;
};
jsonTarget jwkInto(jwk& key);
errors::Result<fetchedKey> jwkPublicKey(const jwk& key);

// A parsed reference, and the provider with its token source replaced
// (tests).
struct azureKey {
  std::string host;
  std::string key_url;  // https://<host>/keys/<name>/<version>
  std::string path;     // /keys/<name>/<version>
  std::string scope;
};
errors::Result<azureKey> parseAzureKey(std::string_view resource);
using scopedTokenSource =
    std::function<errors::Result<secret::Bytes>(const context::Context&, std::string_view scope)>;
errors::Result<std::unique_ptr<provider>> newAzureWith(std::string_view resource,
                                                       scopedTokenSource token);

// key generate's call: resource names the vault and the key to make,
// <vault host>/keys/<name>. Ed25519 is refused before anything is sent (Key
// Vault has none); the name must not exist (GET answers 404), since Key
// Vault's create on an existing name adds a version without a word; then
// keys/{name}/create with kty EC-HSM (hsm, the default) or EC (software),
// crv P-256, key_ops sign and verify. The result is the new version's
// resource. token replaces the credential discovery (tests).
errors::Result<std::string> createAzureKey(const context::Context& ctx, std::string_view resource,
                                           const GenerateRequest& request,
                                           scopedTokenSource token = {});

}  // namespace korvane::signing::backend::kms
