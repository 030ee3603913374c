// Azure credentials as DefaultAzureCredential finds them: the environment's
// client secret, certificate or workload identity, the managed identity,
// then az; the token with the expiry its issuer gave.
#pragma once

#include <string>
#include <string_view>

#include "internal/context/context.h"
#include "internal/credentials/tokens.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"

namespace korvane::credentials {

// KORVANE_KMS_BEARER_TOKEN, then a client credential from AZURE_TENANT_ID,
// AZURE_CLIENT_ID and AZURE_CLIENT_SECRET, then a client certificate
// (AZURE_CLIENT_CERTIFICATE_PATH with the tenant and client), then a
// workload identity (AZURE_FEDERATED_TOKEN_FILE with the tenant and client),
// then the managed identity, and where it fails in any way, az on PATH. A
// partial set of those variables is skipped for az when az is on PATH (the
// managed identity is not asked), and refused, naming what is missing,
// when it is not. Each exchange has kTokenTimeout of its own, az
// kHelperTimeout; the token comes with the expiry its issuer gave.
errors::Result<bearerToken> azureAccessToken(const context::Context& ctx, std::string_view scope);
// The same, the token alone.
errors::Result<secret::Bytes> azureToken(const context::Context& ctx, std::string_view scope);
errors::Result<bearerToken> azureClientCredentialsToken(const context::Context& ctx,
                                                        std::string_view tenant_id,
                                                        std::string_view client_id,
                                                        std::string_view client_secret,
                                                        std::string_view scope);
// The client-credentials grant with the federated token file's content as a
// JWT bearer assertion, at AZURE_AUTHORITY_HOST (https only) when set.
errors::Result<bearerToken> azureWorkloadIdentityToken(const context::Context& ctx,
                                                       std::string_view tenant_id,
                                                       std::string_view client_id,
                                                       std::string_view token_file,
                                                       std::string_view scope);
// The same grant with an assertion signed by the certificate's key
// (AZURE_CLIENT_CERTIFICATE_PATH: a PEM certificate with its RSA key, or a
// PKCS#12 file holding both; encrypted with AZURE_CLIENT_CERTIFICATE_PASSWORD
// when that is set), named by its SHA-1 thumbprint (x5t).
errors::Result<bearerToken> azureClientCertificateToken(const context::Context& ctx,
                                                        std::string_view tenant_id,
                                                        std::string_view client_id,
                                                        std::string_view path,
                                                        std::string_view scope);
// The RS256 assertion itself, for audience (the token endpoint's URL), made
// at now (Unix seconds), good for ten minutes; sends nothing.
errors::Result<secret::Bytes> certificateAssertion(std::string_view file, std::string_view password,
                                                   std::string_view client_id,
                                                   std::string_view audience, int64_t now);
// `az account get-access-token --resource <scope's resource> -o json`, its
// accessToken, and its expires_on, else its expiresOn in local time.
errors::Result<bearerToken> azureCLIToken(const context::Context& ctx, const std::string& az,
                                          std::string_view scope);
// The managed identity: where IDENTITY_ENDPOINT and IDENTITY_HEADER are set
// (App Service, Container Apps), that endpoint with the 2019-08-01 API and
// the header's secret as X-IDENTITY-HEADER; elsewhere the instance metadata
// service.
errors::Result<bearerToken> azureManagedIdentityToken(const context::Context& ctx,
                                                      std::string_view scope,
                                                      std::string_view client_id);

}  // namespace korvane::credentials
