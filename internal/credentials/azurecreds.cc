/*
 * Gets a bearer token for an Azure scope by trying sources in a fixed order: a given token, a
 * client secret, a client certificate, a federated token, then a managed identity and the az CLI.
 * azureAccessToken() reads the environment and picks the source; the function for that source
 * builds a request or a command and turns the answer into a bearerToken. A sourceTrail goes along
 * and collects why sources were skipped and which one was used. The certificate and workload
 * identity paths meet in assertionGrant(), which presents a JWT to the tenant's token endpoint.
 */
#include <fmt/format.h>
#include <time.h>

#include <span>
#include <string>
#include <utility>

#include "internal/credentials/azure.h"
#include "internal/credentials/gcp.h"
#include "internal/credentials/helper.h"
#include "internal/credentials/report.h"
#include "internal/credentials/tokens.h"
#include "internal/crypto/crypto.h"
#include "internal/crypto/x509.h"
#include "internal/jsonio/value.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"

namespace korvane::credentials {
namespace {

constexpr std::string_view kIdentityPlatformName = "the Microsoft identity platform";
constexpr std::string_view kManagedIdentityPath = "/metadata/identity/oauth2/token";
// The managed identity endpoints differ in the api-version they take. azureManagedIdentityToken()
// picks one of these three together with the endpoint and its headers, so the three choices must
// stay in step.
constexpr std::string_view kManagedIdentityAPIVersion = "2018-02-01";
constexpr std::string_view kAppServiceAPIVersion = "2019-08-01";
constexpr std::string_view kArcAPIVersion = "2019-11-01";
// Longest key file Azure Arc's agent writes for a challenge.
constexpr size_t kMaxArcKeyFile = 4096;
// How long a certificate's assertion is good for (as MSAL makes them), and
// the longest certificate file read.
constexpr int64_t kAssertionLifetimeSeconds = 600;
// 1 << 20 is 1048576 bytes, 1 MiB.
constexpr size_t kMaxCertificateFile = 1 << 20;
// Most of a skipped source's error --verbose repeats.
constexpr size_t kMaxReason = 200;
constexpr std::string_view kDefaultScopeSuffix = "/.default";
constexpr std::string_view kJWTBearerAssertion =
    "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

}  // namespace

namespace {

std::string_view resourceOf(std::string_view scope) {
  if (scope.ends_with(kDefaultScopeSuffix)) scope.remove_suffix(kDefaultScopeSuffix.size());
  return scope;
}

// az on PATH, as DefaultAzureCredential tries it after the managed
// identity; the trail says why it was tried.
errors::Result<bearerToken> cliToken(const context::Context& ctx, std::string_view scope,
                                     const std::string& az, sourceTrail& trail) {
  // A failed CLI call returns here, before trail.use(), so the trail names az as the source only
  // once there is a token.
  ASSIGN_OR_RETURN(bearerToken cli, azureCLIToken(ctx, az, scope));
  trail.use(fmt::format("az CLI ({})", az));
  return cli;
}

// The managed identity, or, where it fails in any way (no answer off
// Azure, no identity assigned, a refusal) and az is on PATH, the CLI's
// login.
errors::Result<bearerToken> managedIdentityOrCLI(const context::Context& ctx,
                                                 std::string_view scope, std::string_view client,
                                                 sourceTrail& trail) {
  // The lambda ends the limited context as soon as the endpoint has answered or timed out. The CLI
  // below then runs on the caller's ctx, not on what is left of the managed identity's
  // kTokenTimeout.
  errors::Result<bearerToken> token = [&] {
    const context::Cancellable limited = context::WithTimeout(ctx, kTokenTimeout);
    return azureManagedIdentityToken(limited.context(), scope, client);
  }();
  if (token.ok()) {
    trail.use(client.empty() ? "managed identity"
                             : fmt::format("managed identity, client id {}", client));
    return token;
  }
  // Any failure of the managed identity leads here, a refusal as much as silence. Without az, the
  // managed identity's own error is returned, since it says more about the setup than a missing
  // program would.
  const std::string az = findProgram("az");
  if (az.empty()) {
    trail.skip("az", "not on PATH");
    return token;
  }
  // ErrNoAnswer is the usual case off Azure, so it gets a short fixed text in place of the long
  // error that lists the missing variables.
  std::string why = errors::Is(token.error(), http::ErrNoAnswer)
                        ? std::string("the endpoint did not answer")
                        : token.error().Text();
  // An endpoint's answer is quoted whole in its error and can run to thousands of bytes. An error
  // of 3000 bytes becomes its first 200 and an ellipsis; one of exactly 200 stays whole.
  if (why.size() > kMaxReason) why = why.substr(0, kMaxReason) + "…";
  trail.skip("managed identity", why);
  return cliToken(ctx, scope, az, trail);
}

// What a set of AZURE_* variables lacks, when it names a choice it cannot
// complete; "" when it names none.
std::string partialChoice(std::string_view tenant, std::string_view client, std::string_view secret,
                          std::string_view federated, std::string_view certificate) {
  // Here the federated token file stands entirely alone. With a client id beside it the set means
  // a managed identity, and with a tenant or a secret beside it the general message at the end
  // applies.
  if (!federated.empty() && tenant.empty() && client.empty() && secret.empty() &&
      certificate.empty()) {
    return "AZURE_FEDERATED_TOKEN_FILE is set, and a workload identity also needs "
           "AZURE_TENANT_ID and AZURE_CLIENT_ID";
  }
  // The caller has already handled a certificate that came with both a tenant and a client id, so
  // a certificate seen here lacks at least one of them. This test comes before the managed
  // identity one below, so a client id with a certificate counts as unfinished and not as a
  // user-assigned identity.
  if (!certificate.empty()) {
    return "AZURE_CLIENT_CERTIFICATE_PATH is set, and a client certificate also needs "
           "AZURE_TENANT_ID and AZURE_CLIENT_ID";
  }
  // AZURE_CLIENT_ID alone (or with a federated token) picks a user-assigned
  // managed identity, as azure-identity reads it.
  if (tenant.empty() && secret.empty()) return "";
  // Reached with a tenant or a secret set but not all three values. A tenant and a client id
  // without a secret end here, and so does a tenant with a federated token file but no client id.
  // azureAccessToken() recognises this message by its first words, so the two must change
  // together.
  return "AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET are set in part";
}

}  // namespace

// Walks the sources in order. Once a source's variables are all set, its outcome is final: a
// failed request returns its error and does not fall through to the next source, so a wrong secret
// is not hidden by a login that happens to work. Only the managed identity has a fallback, in
// managedIdentityOrCLI().
errors::Result<bearerToken> azureAccessToken(const context::Context& ctx, std::string_view scope) {
  sourceTrail trail("Azure");
  // A token given directly wins over every other setting. An empty variable counts as unset, here
  // and for the AZURE_* variables below.
  if (std::string_view token = envValue(kBearerTokenVariable.data()); !token.empty()) {
    trail.use(kBearerTokenVariable);
    noteBearerTokenUsed("Azure Key Vault");
    // Nothing tells when a given token runs out, so expires stays empty.
    return bearerToken{.value = secret::Bytes(token), .expires = std::nullopt};
  }
  trail.skip(kBearerTokenVariable, "not set");
  const std::string_view tenant = envValue("AZURE_TENANT_ID");
  const std::string_view client = envValue("AZURE_CLIENT_ID");
  const std::string_view secret = envValue("AZURE_CLIENT_SECRET");
  const std::string_view federated = envValue("AZURE_FEDERATED_TOKEN_FILE");
  const std::string_view certificate = envValue("AZURE_CLIENT_CERTIFICATE_PATH");
  // The secret is tested before the certificate and the federated token, so when several sets are
  // complete the secret is used and the others are not looked at.
  if (!tenant.empty() && !client.empty() && !secret.empty()) {
    const context::Cancellable limited = context::WithTimeout(ctx, kTokenTimeout);
    // The macro returns on failure, so trail.use() is reached only with a token in hand. The
    // certificate and workload identity branches keep the same order.
    ASSIGN_OR_RETURN(bearerToken token,
                     azureClientCredentialsToken(limited.context(), tenant, client, secret, scope));
    trail.use(fmt::format("client secret, client id {}", client));
    return token;
  }
  trail.skip("client secret",
             "AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET are "
             "not all set");
  if (!tenant.empty() && !client.empty() && !certificate.empty()) {
    const context::Cancellable limited = context::WithTimeout(ctx, kTokenTimeout);
    ASSIGN_OR_RETURN(bearerToken token, azureClientCertificateToken(limited.context(), tenant,
                                                                    client, certificate, scope));
    trail.use(fmt::format("client certificate {}, client id {}", certificate, client));
    return token;
  }
  if (!federated.empty() && !tenant.empty() && !client.empty()) {
    const context::Cancellable limited = context::WithTimeout(ctx, kTokenTimeout);
    ASSIGN_OR_RETURN(bearerToken token, azureWorkloadIdentityToken(limited.context(), tenant,
                                                                   client, federated, scope));
    trail.use(fmt::format("workload identity, client id {}", client));
    return token;
  }
  // The reason depends on which half is missing. When a token file is set, the tenant or the
  // client id must be absent, or the branch above would have returned.
  trail.skip("workload identity", federated.empty()
                                      ? "AZURE_FEDERATED_TOKEN_FILE is not set"
                                      : "AZURE_TENANT_ID and AZURE_CLIENT_ID are not both set");
  // No complete set was found, so what remains is either nothing that names a choice, which leads
  // to the managed identity, or an unfinished one. AZURE_CLIENT_ID alone gives an empty partial
  // and goes on as the id of a user-assigned identity.
  const std::string partial = partialChoice(tenant, client, secret, federated, certificate);
  if (partial.empty()) return managedIdentityOrCLI(ctx, scope, client, trail);
  // An unfinished choice is never a reason to sign as the machine's managed
  // identity; with az on PATH, the operator's own login is used instead, as
  // DefaultAzureCredential skips an incomplete environment. Alone, it is
  // refused, naming what is missing.
  trail.skip("environment", partial);
  if (const std::string az = findProgram("az"); !az.empty()) {
    trail.skip("managed identity", "not asked while AZURE_* variables name another choice");
    return cliToken(ctx, scope, az, trail);
  }
  // Of the texts partialChoice() returns, only the one about the client secret starts with
  // "AZURE_TENANT_ID, ". It gets its own wording because the general form below is made for texts
  // that begin with a single variable to unset.
  if (partial.starts_with("AZURE_TENANT_ID, ")) {
    return errors::Error(
        "kms: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET are set in part. A client "
        "credential needs all three; set the rest, or unset them all to use a managed identity");
  }
  // The text up to the first space is the variable to unset, so a lone certificate ends in "or
  // unset AZURE_CLIENT_CERTIFICATE_PATH".
  return errors::Error(
      fmt::format("kms: {}. Set them, or unset {}", partial, partial.substr(0, partial.find(' '))));
}

// For callers that need the token alone. The expiry is dropped, so a caller that caches the token
// should use azureAccessToken().
errors::Result<secret::Bytes> azureToken(const context::Context& ctx, std::string_view scope) {
  ASSIGN_OR_RETURN(bearerToken token, azureAccessToken(ctx, scope));
  return std::move(token.value);
}

namespace {

// The identity platform's token endpoint of a tenant: at AZURE_AUTHORITY_HOST
// (https only) when set; what names the secret in the refusal.
errors::Result<destination> tokenEndpoint(std::string_view tenant_id, std::string_view what) {
  std::string authority(outside().azure_login);
  if (std::string_view host = envValue("AZURE_AUTHORITY_HOST"); !host.empty()) {
    while (host.ends_with('/')) host.remove_suffix(1);
    auto parts = http::SplitURL(host);
    if (!host.starts_with("https://") || !parts.ok() || parts->host.empty()) {
      // The refusal comes back before the caller has read or signed anything, and it names what
      // would have been sent.
      return errors::Error(
          fmt::format("kms: AZURE_AUTHORITY_HOST is {}, and only an https URL can be sent {}",
                      text::Quote(host), what));
    }
    authority = std::string(host);
  }
  // The tenant is escaped as one path segment, so a slash in it cannot add a path level: "a/b"
  // gives "/a%2Fb/oauth2/v2.0/token".
  return at(authority, "/" + pathSegmentEscape(tenant_id) + "/oauth2/v2.0/token");
}

// The client-credentials grant with a JWT bearer assertion as the client's
// proof.
errors::Result<bearerToken> assertionGrant(const context::Context& ctx, const destination& to,
                                           std::string_view client_id,
                                           const secret::Bytes& assertion, std::string_view scope) {
  // No client_secret field is sent. The assertion is the proof of identity, and
  // client_assertion_type tells the platform how to read it.
  return tokenGrant(ctx, kIdentityPlatformName, to,
                    {{"client_assertion", assertion.view()},
                     {"client_assertion_type", kJWTBearerAssertion},
                     {"client_id", client_id},
                     {"grant_type", "client_credentials"},
                     {"scope", scope}});
}

// az's expiresOn: "2024-01-01 12:34:56.000000" in the machine's local time.
std::optional<text::Time> localExpiry(std::string_view written) {
  struct tm local {};
  // Only the first 19 characters are parsed, "2024-01-01 12:34:56" in the example, which drops the
  // fraction. Shorter text is rejected before substr() and strptime() see it.
  if (written.size() < 19 || ::strptime(std::string(written.substr(0, 19)).c_str(),
                                        "%Y-%m-%d %H:%M:%S", &local) == nullptr) {
    return std::nullopt;
  }
  // -1 lets mktime() work out whether daylight saving time applies on that date. The zero from the
  // initializer would claim standard time and put summer expiries an hour off in zones that shift
  // their clocks.
  local.tm_isdst = -1;
  const time_t at = ::mktime(&local);
  // mktime() reports failure as -1. The caller then has a token with no known expiry, not an
  // error.
  if (at == time_t(-1)) return std::nullopt;
  return text::Time::FromUnix(int64_t(at));
}

}  // namespace

errors::Result<bearerToken> azureWorkloadIdentityToken(const context::Context& ctx,
                                                       std::string_view tenant_id,
                                                       std::string_view client_id,
                                                       std::string_view token_file,
                                                       std::string_view scope) {
  // The endpoint is settled before the token file is read, so a bad AZURE_AUTHORITY_HOST fails
  // without touching the token.
  ASSIGN_OR_RETURN(const destination to, tokenEndpoint(tenant_id, "a federated token"));
  ASSIGN_OR_RETURN(secret::Bytes assertion,
                   readTokenFile(ctx, "AZURE_FEDERATED_TOKEN_FILE", std::string(token_file)));
  return assertionGrant(ctx, to, client_id, assertion, scope);
}

namespace {

bool isPEM(std::string_view file) { return file.find("-----BEGIN ") != std::string_view::npos; }

}  // namespace

// Builds and signs the JWT that stands in for a client secret. The time is a parameter and no
// clock is read here, so iat, nbf and exp come from one instant. The audience must be the URL the
// assertion is sent to. Errors carry no "kms:" prefix or path, because
// azureClientCertificateToken() adds both.
errors::Result<secret::Bytes> certificateAssertion(std::string_view file, std::string_view password,
                                                   std::string_view client_id,
                                                   std::string_view audience, int64_t now) {
  // PEM text, else a PKCS#12 file (.pfx, .p12), as the identity libraries
  // tell them apart: by the content, not the name.
  auto certificate = isPEM(file) ? crypto::ReadClientCertificate(file, password)
                                 : crypto::ReadClientCertificatePKCS12(file, password);
  if (!certificate.ok()) return std::move(certificate).error();
  // The header below promises RS256, which an elliptic curve or other key cannot produce, so the
  // key type is checked before anything is signed.
  if (!crypto::IsRSA(certificate->key.get())) {
    return errors::Error(fmt::format("the key is a {}, and the identity platform takes RSA",
                                     crypto::PrivateKeyTypeName(certificate->key.get())));
  }
  // 16 random bytes, written as 32 hex digits in the jti claim, give each assertion its own id.
  std::string jti(16, '\0');
  RETURN_IF_ERROR(crypto::RandomBytes(std::span<char>(jti)));
  // x5t is the certificate's SHA-1 thumbprint in base64url. It tells the platform which of the
  // application's registered certificates to check the signature against.
  const jsonio::Value header = {
      {"alg", "RS256"}, {"typ", "JWT"}, {"x5t", crypto::Base64URLEncode(certificate->sha1)}};
  // The client vouches for itself, so iss and sub are both its id. With now at 1000, iat and nbf
  // are 1000 and exp is 1600.
  const jsonio::Value claims = {{"aud", audience},
                                {"exp", now + kAssertionLifetimeSeconds},
                                {"iat", now},
                                {"iss", client_id},
                                {"jti", text::HexEncode(jti)},
                                {"nbf", now},
                                {"sub", client_id}};
  return signedJWT(certificate->key.get(), header, claims);
}

errors::Result<bearerToken> azureClientCertificateToken(const context::Context& ctx,
                                                        std::string_view tenant_id,
                                                        std::string_view client_id,
                                                        std::string_view path,
                                                        std::string_view scope) {
  ASSIGN_OR_RETURN(const destination to, tokenEndpoint(tenant_id, "a certificate's assertion"));
  auto pem = sys::ReadSecretFile(std::string(path), kMaxCertificateFile);
  if (!pem.ok()) {
    return errors::Format("kms: reading AZURE_CLIENT_CERTIFICATE_PATH ({}): {}", path, pem.error());
  }
  const int64_t now = text::Time::Now().UnixSeconds();
  // The audience is to.url, the very endpoint the grant goes to, including any
  // AZURE_AUTHORITY_HOST. An unset password reads as empty, which suits a key that is not
  // encrypted.
  auto assertion = certificateAssertion(pem->view(), envValue("AZURE_CLIENT_CERTIFICATE_PASSWORD"),
                                        client_id, to.url, now);
  if (!assertion.ok()) {
    // isPEM() is asked again so that the message names the format the file was actually read as.
    return errors::Format(
        "kms: AZURE_CLIENT_CERTIFICATE_PATH ({}) is not a usable {} "
        "certificate with its key: {}",
        path, isPEM(pem->view()) ? "PEM" : "PKCS#12", assertion.error());
  }
  return assertionGrant(ctx, to, client_id, *assertion, scope);
}

errors::Result<bearerToken> azureCLIToken(const context::Context& ctx, const std::string& az,
                                          std::string_view scope) {
  // az takes a resource where the token endpoint takes a scope, hence resourceOf(). The arguments
  // go as a list, one element each.
  ASSIGN_OR_RETURN(secret::Bytes output,
                   runHelper(ctx, "az account get-access-token", helperCloud::kAzure,
                             {az, "account", "get-access-token", "--resource",
                              std::string(resourceOf(scope)), "-o", "json"}));
  bearerToken token;
  const errors::Status decoded =
      decodeJSONString(output.view(), [&token](const jsonio::Value& doc) -> errors::Status {
        if (!doc.is_object()) return errors::Error("not a JSON object");
        // Newer releases add expires_on (Unix seconds); older ones write
        // expiresOn in local time only.
        if (auto on = integerMember(doc, "expires_on")) {
          token.expires = expiryAt(*on);
        } else if (const jsonio::Value* local = jsonio::Member(doc, "expiresOn");
                   local != nullptr && local->is_string()) {
          token.expires = localExpiry(local->get_ref<const std::string&>());
        }
        return jsonio::ReadSecret(doc, "accessToken", token.value);
      });
  if (!decoded.ok()) {
    return errors::Format(
        "kms: az account get-access-token printed something other than its "
        "token JSON: {}",
        decoded.error());
  }
  // JSON that decodes but has no accessToken passes the check above with an empty value, so it is
  // caught separately here.
  if (token.value.empty())
    return errors::Error("kms: az account get-access-token printed no accessToken");
  return token;
}

errors::Result<bearerToken> azureClientCredentialsToken(const context::Context& ctx,
                                                        std::string_view tenant_id,
                                                        std::string_view client_id,
                                                        std::string_view client_secret,
                                                        std::string_view scope) {
  const destination to =
      at(outside().azure_login, "/" + pathSegmentEscape(tenant_id) + "/oauth2/v2.0/token");
  return tokenGrant(ctx, kIdentityPlatformName, to,
                    {{"client_id", client_id},
                     {"client_secret", client_secret},
                     {"grant_type", "client_credentials"},
                     {"scope", scope}});
}

namespace {

// Azure Arc's first answer: 401 with "WWW-Authenticate: Basic realm=<file>",
// the file holding the key the retry sends. Only a .key file directly in
// the directory the agent keeps them in is read, and at most
// kMaxArcKeyFile bytes of it: the endpoint is a local port, and whoever
// answers there must not make korvane send another file's content.
errors::Result<secret::Bytes> arcChallengeKey(const context::Context& ctx, const destination& to,
                                              const http::Headers& headers,
                                              const metadataWords& words) {
  const http::Request request{
      .method = "GET", .url = to.url, .headers = headers, .body = {}, .expected_host = to.host};
  // This first request carries no key and is expected to fail: the 401 and its headers are what
  // the function is after.
  auto answer = sharedClient(/*direct=*/true).Exchange(ctx, request);
  if (answer.ok()) {
    // Nothing asked for the key: there is no Arc agent behind the endpoint.
    errors::Error refusal = words.refused(answer->status, answer->body);
    wipe(answer->body);
    return refusal;
  }
  // An error that is not a StatusError means no HTTP answer came at all. Any status but 401 is a
  // real refusal and is reported with its body.
  const auto* challenge = errors::As<http::StatusError>(answer.error());
  if (challenge == nullptr) return words.unanswered(answer.error());
  if (challenge->status != 401) return words.refused(challenge->status, challenge->body);
  constexpr std::string_view kBasicRealm = "Basic realm=";
  const std::optional<std::string_view> value =
      http::HeaderValue(challenge->headers, "WWW-Authenticate");
  if (!value || !value->starts_with(kBasicRealm)) {
    return errors::Error(
        "kms: Azure Arc's identity endpoint answered 401 without a \"Basic realm=<file>\" "
        "challenge");
  }
  const std::string path(value->substr(kBasicRealm.size()));
  const std::string& directory = outside().azure_arc_tokens;
  // What follows the directory and its slash. With directory "/d", the path "/d/a.key" gives
  // "a.key". std::min keeps substr() from throwing when the path is shorter than that.
  const std::string_view name =
      std::string_view(path).substr(std::min(path.size(), directory.size() + 1));
  // The prefix test alone would let "/d/../x.key" through, so the rest may hold no slash either. A
  // name of 4 characters or fewer would be just ".key", with nothing before the extension.
  if (!path.starts_with(directory + "/") || name.find('/') != std::string_view::npos ||
      !name.ends_with(".key") || name.size() <= 4) {
    return errors::Error(fmt::format(
        "kms: Azure Arc's identity endpoint asked for the key in {}, which is not a .key file "
        "in {}, where the agent keeps them",
        text::Quote(path), directory));
  }
  auto key = sys::ReadSecretFile(path, kMaxArcKeyFile);
  if (!key.ok()) {
    return errors::Format("kms: reading Azure Arc's identity key {}: {}", text::Quote(path),
                          key.error());
  }
  return std::move(*key);
}

}  // namespace

errors::Result<bearerToken> azureManagedIdentityToken(const context::Context& ctx,
                                                      std::string_view scope,
                                                      std::string_view client_id) {
  const std::string_view resource = resourceOf(scope);
  // App Service, Container Apps and the like name their own endpoint and
  // the secret it wants back; elsewhere it is the instance metadata
  // service's.
  // Azure Arc's agent sets IDENTITY_ENDPOINT and IMDS_ENDPOINT but no
  // header: its endpoint challenges for a key it writes to a file.
  const std::string_view endpoint = envValue("IDENTITY_ENDPOINT");
  const std::string_view secret_header = envValue("IDENTITY_HEADER");
  // The three cases: endpoint and header mean a hosting platform, endpoint and IMDS_ENDPOINT
  // without a header mean Arc, and anything else means the instance metadata service.
  // IDENTITY_ENDPOINT alone therefore does not redirect the request.
  const bool platform = !endpoint.empty() && !secret_header.empty();
  const bool arc = !endpoint.empty() && secret_header.empty() && !envValue("IMDS_ENDPOINT").empty();
  if (arc && !client_id.empty()) {
    return errors::Error(
        fmt::format("kms: Azure Arc gives the machine its own identity only, and AZURE_CLIENT_ID "
                    "names a user-assigned one ({}). Unset AZURE_CLIENT_ID",
                    text::Quote(client_id)));
  }
  std::vector<formField> query = {{"api-version", platform ? kAppServiceAPIVersion
                                                  : arc    ? kArcAPIVersion
                                                           : kManagedIdentityAPIVersion}};
  // Without a client_id the endpoint picks the machine's system-assigned identity.
  if (!client_id.empty()) query.emplace_back("client_id", client_id);
  query.emplace_back("resource", resource);
  const std::string encoded(formEncode(query).view());
  destination to;
  http::Headers headers;
  if (platform || arc) {
    auto parts = http::SplitURL(endpoint);
    // The query is appended after a "?" below, so an endpoint that already has one would end up
    // with two.
    if (!parts.ok() || parts->host.empty() || endpoint.find('?') != std::string_view::npos) {
      return errors::Error(
          fmt::format("kms: IDENTITY_ENDPOINT is {}, which is not a URL without a query",
                      text::Quote(endpoint)));
    }
    to = at(endpoint, "?" + encoded);
  } else {
    to = at(outside().azure_imds, std::string(kManagedIdentityPath) + "?" + encoded);
  }
  if (platform) {
    headers.emplace_back("X-IDENTITY-HEADER", std::string(secret_header));
    reportSecretSent("the platform's managed identity endpoint", to.host);
  } else {
    headers.emplace_back("Metadata", "true");
  }
  // Both Arc requests and the plain one share these texts, so a failure reads the same whichever
  // step it comes from.
  const metadataWords words{
      .unanswered =
          [](const errors::Error& why) {
            return errors::Format(
                "kms: no Azure credentials in {}, none in AZURE_TENANT_ID/AZURE_CLIENT_ID/"
                "AZURE_CLIENT_SECRET, and the managed identity endpoint did not answer: {}",
                kBearerTokenVariable, why);
          },
      // The whole body: an operator needs the service's own explanation.
      .refused =
          [](long status, std::string_view body) {
            return errors::Error(fmt::format("kms: the managed identity endpoint answered {}: {}",
                                             status, text::EscapeControls(body, false)));
          }};
  if (arc) {
    // Arc takes two requests to the same URL. The first fetches the challenge, and the one below
    // repeats it with the key added. If the challenge fails, no Authorization header is made and
    // nothing is reported as sent.
    ASSIGN_OR_RETURN(secret::Bytes key, arcChallengeKey(ctx, to, headers, words));
    secret::Bytes authorization("Basic ");
    authorization.append(key.view());
    headers.emplace_back("Authorization", std::string(authorization.view()));
    reportSecretSent("Azure Arc's identity endpoint", to.host);
  }
  ASSIGN_OR_RETURN(std::string body, fetchMetadata(ctx, "GET", to, std::move(headers), words));
  bearerToken token;
  const errors::Status decoded = decodeJSONString(body, bearerInto(token));
  // The raw body holds the token too, so it is wiped before the result is checked, which covers
  // the failing path as well.
  wipe(body);
  if (!decoded.ok() || token.value.empty()) {
    return errors::Error("kms: the managed identity endpoint returned no usable access token");
  }
  return token;
}

}  // namespace korvane::credentials
