/*
 * Finds a Google access token by trying three places in order: the environment, the application
 * default credentials file, then the metadata server. Loading the file turns its JSON into one
 * gcpCredentialFile, and the type named there picks how the token is made: signed here with the
 * account's key, refreshed at Google's token endpoint, or obtained through the federation
 * functions. A sourceTrail follows the search, noting what was passed over and what was used. A
 * missing default file moves the search on, while a named file that is missing, or one that cannot
 * be read, ends it with an error.
 */
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/credentials/gcp.h"
#include "internal/credentials/helper.h"
#include "internal/credentials/report.h"
#include "internal/credentials/tokens.h"
#include "internal/crypto/crypto.h"
#include "internal/jsonio/value.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"

namespace korvane::credentials {
namespace {

constexpr std::string_view kTokenEndpointName = "Google's token endpoint";
constexpr std::string_view kMetadataTokenPath =
    "/computeMetadata/v1/instance/service-accounts/default/token";
// Serves twice, as the exp claim inside the assertion and as the expiry reported to the caller, so
// the two stay equal.
constexpr int64_t kJWTLifetimeSeconds = 3600;

}  // namespace

errors::Result<bearerToken> gcpAccessToken(const context::Context& ctx) {
  sourceTrail trail("Google");
  if (std::string_view token = envValue(kBearerTokenVariable.data()); !token.empty()) {
    trail.use(kBearerTokenVariable);
    noteBearerTokenUsed("Google Cloud KMS");
    // Nothing here says when a token from the environment ends, so its expiry is left unset.
    return bearerToken{.value = secret::Bytes(token), .expires = std::nullopt};
  }
  trail.skip(kBearerTokenVariable, "not set");
  ASSIGN_OR_RETURN(gcpCredentialFile file, loadApplicationDefaultCredentials());
  // Bounds the paths that make a single token request. The external-account and impersonation
  // branches take ctx instead, because they run several steps under limits of their own.
  const context::Cancellable limited = context::WithTimeout(ctx, kTokenTimeout);
  if (!file.account) {
    // No account and an empty path means there was no HOME to look under; a path without an
    // account means no file was found there.
    trail.skip("credential file", file.path.empty() ? "no HOME" : "no " + file.path);
    ASSIGN_OR_RETURN(bearerToken token, gcpMetadataToken(limited.context()));
    trail.use("metadata server");
    return token;
  }
  const gcpServiceAccount& account = *file.account;
  bearerToken token;
  std::string used;
  // The file's type decides; a type korvane does not read is refused, never
  // taken for another or skipped for the metadata server's identity.
  if (account.type == "service_account") {
    // Signing happens in this process, so no context is passed. The audience is left to the
    // declaration's default.
    ASSIGN_OR_RETURN(token.value, selfSignedJWT(account));
    token.expires = expiryIn(kJWTLifetimeSeconds);
    used = fmt::format("service account {} ({})", account.client_email, file.path);
  } else if (account.type == "external_account" && file.external) {
    ASSIGN_OR_RETURN(token, gcpExternalAccountToken(ctx, *file.external));
    used = fmt::format("{} ({})", describeExternal(*file.external), file.path);
  } else if (account.type == "external_account_authorized_user" && file.external_user) {
    ASSIGN_OR_RETURN(token, gcpExternalUserToken(limited.context(), *file.external_user));
    used = fmt::format("workforce identity user ({})", file.path);
  } else if (account.type == "impersonated_service_account" && file.impersonation) {
    ASSIGN_OR_RETURN(token, gcpImpersonatedToken(ctx, *file.impersonation));
    used = fmt::format("impersonated service account {} ({})",
                       serviceAccountOf(file.impersonation->url), file.path);
  } else if (account.type == "authorized_user") {
    // Tested before the request, so the user is told to log in again instead of seeing the
    // endpoint's refusal.
    if (account.refresh_token.empty() || account.client_id.empty()) {
      return errors::Error(fmt::format(
          "kms: {} is an authorized_user credential without a refresh_token or client_id. Run "
          "`gcloud auth application-default login` again",
          file.path));
    }
    ASSIGN_OR_RETURN(token, gcpRefreshedToken(limited.context(), account));
    used = fmt::format("authorized user ({})", file.path);
  } else if (account.type.empty()) {
    // Kept apart from the unsupported types below, whose message would otherwise quote an empty
    // name.
    return errors::Error(fmt::format(
        "kms: {} has no \"type\"; a Google credential file names its kind there", file.path));
  } else {
    return errors::Error(fmt::format(
        "kms: {} is a credential file of type {}, which korvane does not support yet. Use a "
        "service_account, authorized_user, external_account, external_account_authorized_user "
        "or impersonated_service_account file, or set {} to a token from `gcloud auth "
        "print-access-token`",
        file.path, text::Quote(account.type), kBearerTokenVariable));
  }
  // Reached only with a token in hand, since a failing branch has already returned.
  trail.use(used);
  return token;
}

errors::Result<secret::Bytes> gcpToken(const context::Context& ctx) {
  ASSIGN_OR_RETURN(bearerToken token, gcpAccessToken(ctx));
  return std::move(token.value);
}

std::string gcpQuotaProject() {
  if (std::string_view named = envValue("GOOGLE_CLOUD_QUOTA_PROJECT"); !named.empty()) {
    return std::string(named);
  }
  // A file that cannot be loaded counts as naming no quota project, and the load error is dropped
  // here.
  auto file = loadApplicationDefaultCredentials();
  return file.ok() ? file->quota_project_id : std::string();
}

// Reads the members of a top-level file and also those of the source_credentials inside an
// impersonated one. Which members must be present depends on the type, so the code that uses the
// account tests for empty values, not this reader.
errors::Status readAccountMembers(const jsonio::Value& doc, gcpServiceAccount& account) {
  RETURN_IF_ERROR(jsonio::ReadString(doc, "type", account.type));
  RETURN_IF_ERROR(jsonio::ReadString(doc, "client_email", account.client_email));
  RETURN_IF_ERROR(jsonio::ReadSecret(doc, "private_key", account.private_key));
  RETURN_IF_ERROR(jsonio::ReadString(doc, "private_key_id", account.private_key_id));
  RETURN_IF_ERROR(jsonio::ReadString(doc, "client_id", account.client_id));
  RETURN_IF_ERROR(jsonio::ReadSecret(doc, "client_secret", account.client_secret));
  return jsonio::ReadSecret(doc, "refresh_token", account.refresh_token);
}

// Gives an account when a file was decoded, no account when there is no HOME or no default file,
// and an error otherwise. Only the first location that is set is tried: a CLOUDSDK_CONFIG
// directory without the file does not lead on to HOME.
errors::Result<gcpCredentialFile> loadApplicationDefaultCredentials() {
  gcpCredentialFile out;
  const std::string_view named = envValue(kGCPCredentialsVariable.data());
  if (!named.empty()) {
    out.path = std::string(named);
  } else if (std::string_view config = envValue("CLOUDSDK_CONFIG"); !config.empty()) {
    // gcloud's own configuration directory, where it writes the file.
    out.path = std::string(config) + "/application_default_credentials.json";
  } else {
    // An unset or empty HOME is no home, and so no default file, as for the
    // AWS credentials file: a process run without one (cron, systemd) gets
    // nothing a password-database entry would pick for it.
    const std::string_view home = envValue("HOME");
    if (home.empty()) return out;
    out.path = std::string(home) + "/.config/gcloud/application_default_credentials.json";
  }
  auto content = sys::ReadSecretFile(out.path, kMaxGCPCredentialFile);
  if (!content.ok()) {
    if (errors::Is(content.error(), sys::ErrNotExist)) {
      // Only a path the user named is an error when missing; the default locations are optional.
      if (named.empty()) return out;
      return errors::Error(
          fmt::format("kms: {} names {}, which does not exist", kGCPCredentialsVariable, out.path));
    }
    return errors::Format("kms: reading {}: {}", out.path, content.error());
  }
  gcpServiceAccount account;
  const errors::Status decoded =
      decodeJSONString(content->view(), [&](const jsonio::Value& doc) -> errors::Status {
        // Both readers get the same document: the first takes the plain account members, the last
        // fills at most one federated part, chosen by type.
        RETURN_IF_ERROR(readAccountMembers(doc, account));
        RETURN_IF_ERROR(jsonio::ReadString(doc, "quota_project_id", out.quota_project_id));
        return readFederatedMembers(doc, out);
      });
  if (!decoded.ok()) {
    return errors::Format("kms: {} is not a Google credential file: {}", out.path, decoded.error());
  }
  // Set last, so a filled account means the whole document was decoded. gcpAccessToken relies on
  // this to tell a file from none.
  out.account = std::move(account);
  return out;
}

// Unwraps the key in layers, PEM to DER to PKCS#8, with a separate message for each so the user
// learns which one is wrong.
errors::Result<crypto::PKey> parseRSAPrivateKey(std::string_view pem) {
  auto block = crypto::DecodePEM(pem);
  if (!block.ok()) return errors::Error("kms: the service account's private_key is not PEM");
  auto key = crypto::ParsePKCS8PrivateKey(block->der.view());
  if (!key.ok()) {
    return errors::Format("kms: the service account's private_key is not a PKCS#8 key: {}",
                          key.error());
  }
  // signedJWT makes RS256 signatures, so a key of another kind, such as an elliptic-curve one, is
  // refused before it gets that far.
  if (!crypto::IsRSA(key->get())) {
    return errors::Error(
        fmt::format("kms: the service account's private_key is a {}, and Google issues RSA",
                    crypto::PrivateKeyTypeName(key->get())));
  }
  return std::move(*key);
}

errors::Result<std::string> jsonBase64URL(const jsonio::Value& v) {
  auto text = jsonio::Write(jsonio::SortedTable(v));
  if (!text.ok()) return errors::Format("kms: encoding a token segment: {}", text.error());
  return crypto::Base64URLEncode(*text);
}

errors::Result<secret::Bytes> selfSignedJWT(const gcpServiceAccount& account,
                                            std::string_view audience) {
  if (account.client_email.empty() || account.private_key.empty()) {
    return errors::Error("kms: the service-account file has no client_email or no private_key");
  }
  ASSIGN_OR_RETURN(crypto::PKey key, parseRSAPrivateKey(account.private_key.view()));
  // Whole seconds since the Unix epoch, as JWT times are counted. With iat 1700000000, exp becomes
  // 1700003600.
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  jsonio::Value header = {{"alg", "RS256"}, {"typ", "JWT"}};
  // Tells the verifier which of the account's keys signed. Without an id in the file the member is
  // left out, not sent empty.
  if (!account.private_key_id.empty()) header["kid"] = account.private_key_id;
  // The account vouches for itself, so issuer and subject are both its client_email.
  const jsonio::Value claims = {{"aud", audience},
                                {"exp", iat + kJWTLifetimeSeconds},
                                {"iat", iat},
                                {"iss", account.client_email},
                                {"sub", account.client_email}};
  auto token = signedJWT(key.get(), header, claims);
  if (!token.ok()) {
    return errors::Format("kms: signing the service-account assertion: {}", token.error());
  }
  return token;
}

errors::Result<secret::Bytes> signedJWT(const EVP_PKEY* key, const jsonio::Value& header,
                                        const jsonio::Value& claims) {
  ASSIGN_OR_RETURN(std::string encoded_header, jsonBase64URL(header));
  ASSIGN_OR_RETURN(std::string encoded_claims, jsonBase64URL(claims));
  // The signature covers exactly this text, and the token begins with the same string, so what is
  // sent is what was signed.
  const std::string input = encoded_header + "." + encoded_claims;
  ASSIGN_OR_RETURN(std::string signature, crypto::SignRSAPKCS1SHA256(key, input));
  secret::Bytes token(input);
  token.push_back('.');
  token.append(crypto::Base64URLEncode(signature));
  return token;
}

errors::Result<bearerToken> gcpRefreshedToken(const context::Context& ctx,
                                              const gcpServiceAccount& account) {
  // The endpoint comes from outside(), not from the account, so the credential file does not
  // choose where the refresh token goes.
  return tokenGrant(ctx, kTokenEndpointName, at(outside().gcp_token),
                    {{"client_id", account.client_id},
                     {"client_secret", account.client_secret.view()},
                     {"grant_type", "refresh_token"},
                     {"refresh_token", account.refresh_token.view()}});
}

errors::Result<bearerToken> gcpMetadataToken(const context::Context& ctx) {
  ASSIGN_OR_RETURN(
      std::string body,
      fetchMetadata(ctx, "GET", at(outside().gcp_metadata, kMetadataTokenPath),
                    {{"Metadata-Flavor", "Google"}},
                    {.unanswered =
                         [](const errors::Error& why) {
                           // Mentions the earlier sources as well, because this is the last one
                           // tried.
                           return errors::Format(
                               "kms: no Google credentials in {}, none in the application "
                               "default credentials file, and the metadata server did not "
                               "answer: {}",
                               kBearerTokenVariable, why);
                         },
                     .refused =
                         [](long status, std::string_view) {
                           return errors::Error(fmt::format(
                               "kms: the metadata server answered {} for an access token", status));
                         }}));
  bearerToken token;
  const errors::Status decoded = decodeJSONString(body, bearerInto(token));
  // Wiped before the result is judged, so the response text is cleared on the failing path too.
  wipe(body);
  // Undecodable text and an empty token share one message, and the decoding error is not passed
  // on.
  if (!decoded.ok() || token.value.empty()) {
    return errors::Error("kms: the metadata server returned no usable access token");
  }
  return token;
}

}  // namespace korvane::credentials
