/*
 * Finds an access token for a vault's scope. azureToken reads the environment and takes the first
 * source whose settings are complete: a ready token, a client secret, a federated token file, then
 * the managed identity with the az login behind it. Once a source is chosen its failure is final,
 * except that an unanswered managed identity request may lead to az. The functions below it each
 * perform one exchange and treat an answer without a token as an error. A sourceTrail records
 * which sources were passed over, and why, and which was used.
 */
#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/jsonio/value.h"
#include "internal/signing/backend/kms/azure.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/signing/backend/kms/sources.h"
#include "internal/signing/backend/kms/tokens.h"
#include "internal/text/text.h"

namespace korvane::signing::backend::kms {
namespace {

constexpr std::string_view kIdentityPlatformName = "the Microsoft identity platform";
constexpr std::string_view kManagedIdentityPath = "/metadata/identity/oauth2/token";
constexpr std::string_view kManagedIdentityAPIVersion = "2018-02-01";
constexpr std::string_view kDefaultScopeSuffix = "/.default";
constexpr std::string_view kJWTBearerAssertion =
    "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

}  // namespace

namespace {

std::string_view resourceOf(std::string_view scope) {
  if (scope.ends_with(kDefaultScopeSuffix)) scope.remove_suffix(kDefaultScopeSuffix.size());
  return scope;
}

// The managed identity, or, where its endpoint does not answer at all (off
// Azure) and az is on PATH, the CLI's login.
errors::Result<secret::Bytes> managedIdentityOrCLI(const context::Context& ctx,
                                                   std::string_view scope, std::string_view client,
                                                   sourceTrail& trail) {
  // The lambda confines the kTokenTimeout limit to this one request. The az call below runs on ctx
  // itself and does not inherit a deadline that has already passed.
  errors::Result<secret::Bytes> token = [&] {
    const context::Cancellable limited = context::WithTimeout(ctx, kTokenTimeout);
    return azureManagedIdentityToken(limited.context(), scope, client);
  }();
  if (token.ok()) {
    trail.use(client.empty() ? "managed identity"
                             : fmt::format("managed identity, client id {}", client));
    return token;
  }
  const std::string az = findProgram("az");
  // Only silence leads on to az. An endpoint that answered with a refusal has its error returned,
  // so a wrongly set up identity on an Azure machine is not replaced by whoever is logged in to
  // the CLI.
  if (!errors::Is(token.error(), http::ErrNoAnswer) || az.empty()) {
    if (az.empty()) trail.skip("az", "not on PATH");
    return token;
  }
  trail.skip("managed identity", "the endpoint did not answer");
  // From here on an az failure is what the caller sees; the managed identity's error is dropped.
  ASSIGN_OR_RETURN(secret::Bytes cli, azureCLIToken(ctx, az, scope));
  trail.use(fmt::format("az CLI ({})", az));
  return cli;
}

}  // namespace

// The order of the checks decides whose identity signs, so moving one changes the result for
// environments that set several variables. Empty variables count as unset.
errors::Result<secret::Bytes> azureToken(const context::Context& ctx, std::string_view scope) {
  sourceTrail trail("Azure");
  if (std::string_view token = envValue(kBearerTokenVariable.data()); !token.empty()) {
    trail.use(kBearerTokenVariable);
    return secret::Bytes(token);
  }
  trail.skip(kBearerTokenVariable, "not set");
  const std::string_view tenant = envValue("AZURE_TENANT_ID");
  const std::string_view client = envValue("AZURE_CLIENT_ID");
  const std::string_view secret = envValue("AZURE_CLIENT_SECRET");
  const std::string_view federated = envValue("AZURE_FEDERATED_TOKEN_FILE");
  // Comes before the federated token: with all four variables set, the client secret is used and
  // the token file is not read.
  if (!tenant.empty() && !client.empty() && !secret.empty()) {
    const context::Cancellable limited = context::WithTimeout(ctx, kTokenTimeout);
    ASSIGN_OR_RETURN(secret::Bytes token,
                     azureClientCredentialsToken(limited.context(), tenant, client, secret, scope));
    trail.use(fmt::format("client secret, client id {}", client));
    return token;
  }
  trail.skip("client secret",
             "AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET are "
             "not all set");
  // If tenant and client are set here, the secret must be empty, because the branch above would
  // have returned otherwise.
  if (!federated.empty() && !tenant.empty() && !client.empty()) {
    const context::Cancellable limited = context::WithTimeout(ctx, kTokenTimeout);
    ASSIGN_OR_RETURN(secret::Bytes token, azureWorkloadIdentityToken(limited.context(), tenant,
                                                                     client, federated, scope));
    trail.use(fmt::format("workload identity, client id {}", client));
    return token;
  }
  trail.skip("workload identity", federated.empty()
                                      ? "AZURE_FEDERATED_TOKEN_FILE is not set"
                                      : "AZURE_TENANT_ID and AZURE_CLIENT_ID are not both set");
  if (!federated.empty() && tenant.empty() && client.empty() && secret.empty()) {
    // A federated token named alone is an unfinished choice, not a reason to
    // sign as the machine's system-assigned identity. (With AZURE_CLIENT_ID,
    // the managed identity of that client id is what azure-identity uses.)
    return errors::Error(
        "kms: AZURE_FEDERATED_TOKEN_FILE is set, and a workload identity also needs "
        "AZURE_TENANT_ID and AZURE_CLIENT_ID. Set them, or unset AZURE_FEDERATED_TOKEN_FILE");
  }
  // Reached with nothing set, or with a client id that selects a user-assigned identity. A tenant
  // or a secret shows that a client credential was begun, so a tenant alone falls through to the
  // error below.
  if (tenant.empty() && secret.empty()) return managedIdentityOrCLI(ctx, scope, client, trail);
  return errors::Error(
      "kms: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET are set in part. A client "
      "credential needs all three; set the rest, or unset them all to use a managed identity");
}

// Exchanges the signed token in token_file for an access token; that token takes the place of a
// client secret. The authority is checked before the file is read, so a refused host costs no
// read.
errors::Result<secret::Bytes> azureWorkloadIdentityToken(const context::Context& ctx,
                                                         std::string_view tenant_id,
                                                         std::string_view client_id,
                                                         std::string_view token_file,
                                                         std::string_view scope) {
  std::string authority(outside().azure_login);
  if (std::string_view host = envValue("AZURE_AUTHORITY_HOST"); !host.empty()) {
    while (host.ends_with('/')) host.remove_suffix(1);
    auto parts = http::SplitURL(host);
    // The prefix is compared as written, in lower case, and the host must not be empty.
    if (!host.starts_with("https://") || !parts.ok() || parts->host.empty()) {
      return errors::Error(
          fmt::format("kms: AZURE_AUTHORITY_HOST is {}, and only an https URL "
                      "can be sent a federated token",
                      text::Quote(host)));
    }
    authority = std::string(host);
  }
  // Read anew on each call, so a token replaced on disk is picked up by the next one.
  ASSIGN_OR_RETURN(secret::Bytes assertion,
                   readTokenFile(ctx, "AZURE_FEDERATED_TOKEN_FILE", std::string(token_file)));
  const secret::Bytes form = formEncode({{"client_assertion", assertion.view()},
                                         {"client_assertion_type", kJWTBearerAssertion},
                                         {"client_id", client_id},
                                         {"grant_type", "client_credentials"},
                                         {"scope", scope}});
  // Escaping keeps the tenant to one path segment: "a/b c" becomes "a%2Fb%20c" and cannot change
  // which endpoint is addressed.
  const destination to = at(authority, "/" + pathSegmentEscape(tenant_id) + "/oauth2/v2.0/token");
  secret::Bytes token;
  RETURN_IF_ERROR(formPost(ctx, kIdentityPlatformName, to, form.view(), accessTokenInto(token)));
  // An answer can be well formed and still hold no token. This check keeps an empty one from being
  // passed on as a credential.
  if (token.empty()) {
    return errors::Error("kms: the Microsoft identity platform returned no access token");
  }
  return token;
}

// Asks the az program at the path the caller found for a token of the logged-in account, and reads
// it from the JSON that az prints.
errors::Result<secret::Bytes> azureCLIToken(const context::Context& ctx, const std::string& az,
                                            std::string_view scope) {
  ASSIGN_OR_RETURN(secret::Bytes output,
                   runHelper(ctx, "az account get-access-token", helperCloud::kAzure,
                             {az, "account", "get-access-token", "--resource",
                              std::string(resourceOf(scope)), "-o", "json"}));
  secret::Bytes token;
  const errors::Status decoded =
      decodeJSONString(output.view(), [&token](const jsonio::Value& doc) -> errors::Status {
        if (!doc.is_object()) return errors::Error("not a JSON object");
        return jsonio::ReadSecret(doc, "accessToken", token);
      });
  if (!decoded.ok()) {
    return errors::Format(
        "kms: az account get-access-token printed something other than its "
        "token JSON: {}",
        decoded.error());
  }
  if (token.empty())
    return errors::Error("kms: az account get-access-token printed no accessToken");
  return token;
}

// Trades the client secret for a token at the tenant's endpoint. The caller sees to it that all
// three values are set and limits the time through ctx.
errors::Result<secret::Bytes> azureClientCredentialsToken(const context::Context& ctx,
                                                          std::string_view tenant_id,
                                                          std::string_view client_id,
                                                          std::string_view client_secret,
                                                          std::string_view scope) {
  // Tests compare the encoded body as one string, so the order of the fields counts.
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

// Asks the instance metadata service, which needs no secret from the caller. An empty client_id
// means the system-assigned identity; otherwise it names the user-assigned one.
errors::Result<secret::Bytes> azureManagedIdentityToken(const context::Context& ctx,
                                                        std::string_view scope,
                                                        std::string_view client_id) {
  const std::string_view resource = resourceOf(scope);
  std::vector<formField> query = {{"api-version", kManagedIdentityAPIVersion}};
  // Left out entirely when empty, so that the service is not asked for an identity with a blank
  // id.
  if (!client_id.empty()) query.emplace_back("client_id", client_id);
  query.emplace_back("resource", resource);
  // The encoded query is a temporary, and copying it into a std::string here keeps the text after
  // the temporary is gone.
  const destination to = at(outside().azure_imds, std::string(kManagedIdentityPath) + "?" +
                                                      std::string(formEncode(query).view()));
  ASSIGN_OR_RETURN(
      std::string body,
      fetchMetadata(
          ctx, "GET", to, {{"Metadata", "true"}},
          {.unanswered =
               [](const errors::Error& why) {
                 // Wraps why and does not flatten it to text: managedIdentityOrCLI looks for
                 // http::ErrNoAnswer in this error to decide whether az may be tried.
                 return errors::Format(
                     "kms: no Azure credentials in {}, none in AZURE_TENANT_ID/AZURE_CLIENT_ID/"
                     "AZURE_CLIENT_SECRET, and the managed identity endpoint did not answer: {}",
                     kBearerTokenVariable, why);
               },
           // The whole body: an operator needs the service's own explanation.
           .refused =
               [](long status, std::string_view body) {
                 // The body comes from outside, so control characters are escaped before it goes
                 // into a message; a line break shows as \n.
                 return errors::Error(
                     fmt::format("kms: the managed identity endpoint answered {}: {}", status,
                                 text::EscapeControls(body, false)));
               }}));
  secret::Bytes token;
  const errors::Status decoded = decodeJSONString(body, accessTokenInto(token));
  // The body is a plain string that holds the token. It is wiped after decoding but before the
  // check below, so that both the error and the success path leave it cleared.
  wipe(body);
  if (!decoded.ok() || token.empty()) {
    return errors::Error("kms: the managed identity endpoint returned no usable access token");
  }
  return token;
}

}  // namespace korvane::signing::backend::kms
