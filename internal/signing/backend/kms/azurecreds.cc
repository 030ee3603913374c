#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/signing/backend/kms/azure.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/signing/backend/kms/tokens.h"
#include "internal/text/text.h"

namespace korvane::signing::backend::kms {
namespace {

constexpr std::string_view kIdentityPlatformName = "the Microsoft identity platform";
constexpr std::string_view kManagedIdentityPath = "/metadata/identity/oauth2/token";
constexpr std::string_view kManagedIdentityAPIVersion = "2018-02-01";
constexpr std::string_view kDefaultScopeSuffix = "/.default";

}  // namespace

errors::Result<secret::Bytes> azureToken(const context::Context& ctx, std::string_view scope) {
  if (std::string_view token = envValue(kBearerTokenVariable.data()); !token.empty()) {
    return secret::Bytes(token);
  }
  const std::string_view tenant = envValue("AZURE_TENANT_ID");
  const std::string_view client = envValue("AZURE_CLIENT_ID");
  const std::string_view secret = envValue("AZURE_CLIENT_SECRET");
  if (!tenant.empty() && !client.empty() && !secret.empty()) {
    return azureClientCredentialsToken(ctx, tenant, client, secret, scope);
  }
  if (tenant.empty() && secret.empty()) return azureManagedIdentityToken(ctx, scope, client);
  return errors::Error(
      "kms: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET are set in part. A client "
      "credential needs all three; set the rest, or unset them all to use a managed identity");
}

errors::Result<secret::Bytes> azureClientCredentialsToken(const context::Context& ctx,
                                                          std::string_view tenant_id,
                                                          std::string_view client_id,
                                                          std::string_view client_secret,
                                                          std::string_view scope) {
  const secret::Bytes form = formEncode({{"client_id", client_id},
                                         {"client_secret", client_secret},
                                         {"grant_type", "client_credentials"},
                                         {"scope", scope}});
  const destination to =
      at(outside().azure_login, "/" + pathSegmentEscape(tenant_id) + "/oauth2/v2.0/token");
  secret::Bytes token;
  RETURN_IF_ERROR(formPost(ctx, kIdentityPlatformName, to, form.view(), accessTokenInto(token)));
  if (token.empty()) {
    return errors::Error("kms: the Microsoft identity platform returned no access token");
  }
  return token;
}

errors::Result<secret::Bytes> azureManagedIdentityToken(const context::Context& ctx,
                                                        std::string_view scope,
                                                        std::string_view client_id) {
  std::string_view resource = scope;
  if (resource.ends_with(kDefaultScopeSuffix)) resource.remove_suffix(kDefaultScopeSuffix.size());
  std::vector<formField> query = {{"api-version", kManagedIdentityAPIVersion}};
  if (!client_id.empty()) query.emplace_back("client_id", client_id);
  query.emplace_back("resource", resource);
  const destination to = at(outside().azure_imds, std::string(kManagedIdentityPath) + "?" +
                                                      std::string(formEncode(query).view()));
  ASSIGN_OR_RETURN(
      std::string body,
      fetchMetadata(
          ctx, "GET", to, {{"Metadata", "true"}},
          {.unanswered =
               [](const errors::Error& why) {
                 return errors::Format(
                     "kms: no Azure credentials in {}, none in AZURE_TENANT_ID/AZURE_CLIENT_ID/"
                     "AZURE_CLIENT_SECRET, and the managed identity endpoint did not answer: {}",
                     kBearerTokenVariable, why);
               },
           // The whole body: an operator needs the service's own explanation.
           .refused =
               [](long status, std::string_view body) {
                 return errors::Error(
                     fmt::format("kms: the managed identity endpoint answered {}: {}", status,
                                 text::EscapeControls(body, false)));
               }}));
  secret::Bytes token;
  const errors::Status decoded = decodeJSONString(body, accessTokenInto(token));
  wipe(body);
  if (!decoded.ok() || token.empty()) {
    return errors::Error("kms: the managed identity endpoint returned no usable access token");
  }
  return token;
}

}  // namespace korvane::signing::backend::kms
