// The Azure side of the key-store package: the Key Vault provider's pieces
// and its credential discovery, for the tests that reach them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/signing/backend/kms/tokens.h"

namespace korvane::signing::backend::kms {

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

// KORVANE_KMS_BEARER_TOKEN, then a client credential from AZURE_TENANT_ID,
// AZURE_CLIENT_ID and AZURE_CLIENT_SECRET, then a workload identity
// (AZURE_FEDERATED_TOKEN_FILE with the tenant and client), then the managed
// identity, and where its endpoint does not answer, az on PATH. Each exchange
// has kTokenTimeout of its own, az kHelperTimeout.
errors::Result<secret::Bytes> azureToken(const context::Context& ctx, std::string_view scope);
errors::Result<secret::Bytes> azureClientCredentialsToken(const context::Context& ctx,
                                                          std::string_view tenant_id,
                                                          std::string_view client_id,
                                                          std::string_view client_secret,
                                                          std::string_view scope);
// The client-credentials grant with the federated token file's content as a
// JWT bearer assertion, at AZURE_AUTHORITY_HOST (https only) when set.
errors::Result<secret::Bytes> azureWorkloadIdentityToken(const context::Context& ctx,
                                                         std::string_view tenant_id,
                                                         std::string_view client_id,
                                                         std::string_view token_file,
                                                         std::string_view scope);
// `az account get-access-token --resource <scope's resource> -o json`, its
// accessToken.
errors::Result<secret::Bytes> azureCLIToken(const context::Context& ctx, const std::string& az,
                                            std::string_view scope);
errors::Result<secret::Bytes> azureManagedIdentityToken(const context::Context& ctx,
                                                        std::string_view scope,
                                                        std::string_view client_id);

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

}  // namespace korvane::signing::backend::kms
