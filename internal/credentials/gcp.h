// Google credentials as google-auth finds them: KORVANE_KMS_BEARER_TOKEN,
// the application default credentials file of each type (service account,
// authorized user, external account, workforce user, impersonation), and the
// metadata server; the token with the expiry its issuer gave.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/context/context.h"
#include "internal/credentials/tokens.h"
#include "internal/crypto/crypto.h"
#include "internal/errors/result.h"
#include "internal/jsonio/jsonio.h"
#include "internal/secret/secret.h"

namespace korvane::credentials {

// The audience of a self-signed service-account token: the Cloud KMS
// service URL.
inline constexpr std::string_view kGCPAudience = "https://cloudkms.googleapis.com/";
inline constexpr std::string_view kGCPCredentialsVariable = "GOOGLE_APPLICATION_CREDENTIALS";
// Hosts (comma-separated, "host" or "host:port") besides the metadata
// services that a credential file's credential_source.url may name: the
// subject token and its headers are sent nowhere else.
inline constexpr std::string_view kSubjectTokenHosts = "KORVANE_SUBJECT_TOKEN_HOSTS";
// Longest credential file read.
inline constexpr size_t kMaxGCPCredentialFile = 1 << 20;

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

// credential_source of an AWS-sourced external account: the metadata URLs
// of the region and the role's credential (each "" when not given), of the
// IMDSv2 session token ("": none is asked), and the STS GetCallerIdentity
// URL to sign, with "{region}" in it.
struct gcpAWSSource {
  std::string region_url;
  std::string url;
  std::string imdsv2_session_token_url;
  std::string verification_url;
};

// A workload identity federation file ("type": "external_account"): where
// the subject token comes from, where it is exchanged, and the service
// account it then stands for, if any.
struct gcpExternalAccount {
  std::string audience;
  std::string subject_token_type;
  std::string token_url;
  std::string impersonation_url;  // "" without impersonation
  // credential_source: exactly one of file, url and command is set.
  std::string file;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string format_type;  // "text" (or "") or "json"
  std::string field_name;   // subject_token_field_name, with json
  std::string command;      // executable.command
  int64_t timeout_millis = 0;
  // environment_id aws1: the subject token is a GetCallerIdentity request
  // signed with the AWS credential found as google-auth finds it.
  std::optional<gcpAWSSource> aws;
  // Sent to the exchange as its userProject option, for a workforce pool's
  // audience without impersonation.
  std::string workforce_pool_user_project;
};

// "type": "external_account_authorized_user" (workforce identity federation
// after a browser sign-in): a refresh token traded at the file's own
// token_url with the client's id and secret as Basic authentication.
struct gcpExternalUser {
  std::string audience;
  std::string client_id;
  secret::Bytes client_secret;
  secret::Bytes refresh_token;
  std::string token_url;
};

// "type": "impersonated_service_account": a source credential of the kinds
// above traded for the service account's token.
struct gcpImpersonation {
  std::string url;  // service_account_impersonation_url
  std::vector<std::string> delegates;
  gcpServiceAccount source;
};

struct gcpCredentialFile {
  std::optional<gcpServiceAccount> account;  // none: no file, not an error
  std::string path;                          // the path tried ("" without a home)
  std::optional<gcpExternalAccount> external;
  std::optional<gcpImpersonation> impersonation;
  std::optional<gcpExternalUser> external_user;
  std::string quota_project_id;
};

// The members of gcpServiceAccount in doc (a file, or its
// source_credentials).
errors::Status readAccountMembers(const jsonio::Value& doc, gcpServiceAccount& account);
// Reads the external_account and impersonated_service_account members of a
// credential file into file (its account's type decides which).
errors::Status readFederatedMembers(const jsonio::Value& doc, gcpCredentialFile& file);
// The external account's access token: its subject token exchanged at
// token_url, then, with an impersonation URL, traded for the service
// account's; kChainTimeout for the chain, kTokenTimeout for each request.
errors::Result<bearerToken> gcpExternalAccountToken(const context::Context& ctx,
                                                    const gcpExternalAccount& account);
// The source credential's token traded for the service account's.
errors::Result<bearerToken> gcpImpersonatedToken(const context::Context& ctx,
                                                 const gcpImpersonation& impersonation);
// The workforce user's refresh token traded at the file's token_url (held
// to Google's security token service), never at Google's OAuth endpoint.
errors::Result<bearerToken> gcpExternalUserToken(const context::Context& ctx,
                                                 const gcpExternalUser& user);
// The serialised, signed GetCallerIdentity request an AWS-sourced account
// presents as its subject token (what google-auth sends): region and
// credential from the environment, else from the metadata URLs the file
// names (held to the instance metadata service's address).
errors::Result<secret::Bytes> gcpAWSSubjectToken(const context::Context& ctx,
                                                 const gcpExternalAccount& account);
// What --verbose says of an external account or an impersonation.
std::string describeExternal(const gcpExternalAccount& account);
// Whether a credential file's token_url may be sent a subject token: https to
// Google's security token service in a form google-auth accepts.
bool googleExchangeURLAllowed(std::string_view url);
std::string serviceAccountOf(std::string_view impersonation_url);

// KORVANE_KMS_BEARER_TOKEN, then the credential file, then the metadata
// server; the token with the expiry its issuer gave.
errors::Result<bearerToken> gcpAccessToken(const context::Context& ctx);
// The same, the token alone.
errors::Result<secret::Bytes> gcpToken(const context::Context& ctx);
// GOOGLE_APPLICATION_CREDENTIALS, else application_default_credentials.json
// in CLOUDSDK_CONFIG, else in ~/.config/gcloud.
errors::Result<gcpCredentialFile> loadApplicationDefaultCredentials();
// The project key-store requests are billed to (x-goog-user-project):
// GOOGLE_CLOUD_QUOTA_PROJECT, else the credential file's quota_project_id;
// "" for none. A file that cannot be read names none (the token's own
// resolution reports why).
std::string gcpQuotaProject();
// An RS256 JWT made with the account's key; sends nothing.
errors::Result<secret::Bytes> selfSignedJWT(const gcpServiceAccount& account,
                                            std::string_view audience = kGCPAudience);
errors::Result<crypto::PKey> parseRSAPrivateKey(std::string_view pem);
// header.claims.signature, each part base64url, signed by key with RS256
// (the service-account and client-certificate assertions).
errors::Result<secret::Bytes> signedJWT(const EVP_PKEY* key, const jsonio::Value& header,
                                        const jsonio::Value& claims);
// Compact JSON of v in base64url without padding.
errors::Result<std::string> jsonBase64URL(const jsonio::Value& v);
errors::Result<bearerToken> gcpRefreshedToken(const context::Context& ctx,
                                              const gcpServiceAccount& account);
errors::Result<bearerToken> gcpMetadataToken(const context::Context& ctx);

}  // namespace korvane::credentials
