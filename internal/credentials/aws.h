// AWS credentials as botocore finds them: the credential itself, the chain
// of sources in botocore's order, and each source that tests reach.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/context/context.h"
#include "internal/credentials/awsconfig.h"
#include "internal/credentials/tokens.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"
#include "internal/text/rfc3339.h"

namespace korvane::credentials {

// One credential to sign with; the secret parts live in wiped memory.
struct awsCredential {
  std::string accessKeyID;
  secret::Bytes secretAccessKey;
  secret::Bytes sessionToken;  // empty for long-term keys
  // When the source says the credential stops working; none for long-term
  // keys and sources that do not say.
  std::optional<text::Time> expiration;
};
// A copy in fresh wiped memory.
awsCredential copyCredential(const awsCredential& c);

// The credential the operator chose, found in botocore's order: the
// environment's keys; then the profile (AWS_DEFAULT_PROFILE, then
// AWS_PROFILE, then "default") of the shared credentials and config files:
// a role assumed at STS with the credential of a source_profile (a chain of
// them, a cycle refused) or of a credential_source (Environment,
// Ec2InstanceMetadata, EcsContainer); a web identity (AWS_WEB_IDENTITY_TOKEN_FILE
// or the profile's); IAM Identity Center (the CLI's cached token traded at
// the portal); the credentials file's static keys; a credential_process; the
// config file's static keys; then container credentials; then, when nothing
// was named, the instance metadata service. Whatever was named and cannot
// be honoured (a profile that does not exist, an unfinished setting, a token
// file without a role, AWS_EC2_METADATA_DISABLED) is refused, never skipped.
// ctx bounds them all; each exchange has kCredentialTimeout of its own, a
// helper kHelperTimeout. region is where STS is asked.
errors::Result<awsCredential> awsCredentials(const context::Context& ctx,
                                             std::string_view region = "us-east-1");
// Found only when both the key id and the secret are set and not empty; a key
// id without a secret is refused. AWS_SECURITY_TOKEN wins over
// AWS_SESSION_TOKEN and AWS_CREDENTIAL_EXPIRATION is the expiry, as botocore
// reads them.
errors::Result<std::optional<awsCredential>> awsCredentialFromEnv();
// The wanted profile's static keys in the shared credentials file; an empty
// accessKeyID when the file, the home directory or the profile is absent.
errors::Result<awsCredential> awsCredentialFromFile();
// The wanted profile's fields of a shared credentials file's text; path
// only names the file in the message.
errors::Result<awsCredential> parseSharedCredentials(std::string_view text,
                                                     std::string_view profile,
                                                     std::string_view path);
errors::Result<awsCredential> awsCredentialFromIMDS(const context::Context& ctx);

// A credential and how --verbose names where it came from.
struct foundCredential {
  awsCredential credential;
  std::string source;
};

// The credential document the instance metadata service and the container
// endpoint serve (AccessKeyId, SecretAccessKey, Token, Expiration); who
// names the peer in messages.
errors::Result<awsCredential> decodeRoleDocument(std::string_view document, std::string_view who);

// Container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI at the ECS
// endpoint, else AWS_CONTAINER_CREDENTIALS_FULL_URI where botocore allows it,
// with the Authorization of AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or
// AWS_CONTAINER_AUTHORIZATION_TOKEN; nothing when neither URI is set.
errors::Result<std::optional<foundCredential>> awsContainerCredential(const context::Context& ctx);
// Whether a full container credentials URI may be asked: any https URL,
// and plain http only to a loopback address or to 169.254.170.2,
// 169.254.170.23 or fd00:ec2::23.
errors::Status containerURLAllowed(std::string_view url);

// IAM Identity Center: the profile's sso_account_id and sso_role_name, its
// sso_session's (or its own legacy) sso_start_url and sso_region, the
// access token the CLI cached in ~/.aws/sso/cache/<sha1 of the session name
// or start URL>.json traded at the portal's GetRoleCredentials. A missing or
// expired token says to run aws sso login.
errors::Result<foundCredential> awsSSOCredential(const context::Context& ctx,
                                                 const awsProfile& profile);

// A region as AWS names them (eu-central-1, us-gov-west-1, cn-north-1): it
// becomes one label of an endpoint's host name.
bool validRegion(std::string_view region);

// An Expiration as the sources write it (RFC 3339): none when empty; one
// already past is refused, worded "kms: <who> a credential that has expired".
errors::Result<std::optional<text::Time>> credentialExpiry(std::string_view expiration,
                                                           std::string_view who);

// The JSON a credential_process prints: Version 1, AccessKeyId,
// SecretAccessKey, optional SessionToken and Expiration. what names the
// process in messages; nothing of the output is quoted.
errors::Result<awsCredential> parseProcessCredential(std::string_view output,
                                                     std::string_view what);
errors::Result<secret::Bytes> imdsToken(const context::Context& ctx);
errors::Result<std::string> imdsGet(const context::Context& ctx, const secret::Bytes& token,
                                    std::string_view path);

// Longest shared credentials file read.
inline constexpr size_t kMaxCredentialsFile = 1 << 20;
// Limit of one credential resolution.
inline constexpr std::chrono::seconds kCredentialTimeout{2};
// How long a provider signs with a credential it resolved before resolving
// again, when the credential's own expiry does not come first.
inline constexpr std::chrono::minutes kCredentialReuse{5};
}  // namespace korvane::credentials
