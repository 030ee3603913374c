// The AWS side of the key-store package: request signing (Signature
// Version 4), credential discovery and the KMS provider's pieces that tests
// reach directly.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/http/http.h"
#include "internal/secret/secret.h"
#include "internal/signing/backend/kms/internal.h"

namespace korvane::signing::backend::kms {

// One credential to sign with; the secret parts live in wiped memory.
struct awsCredential {
  std::string accessKeyID;
  secret::Bytes secretAccessKey;
  secret::Bytes sessionToken;  // empty for long-term keys
};

// Adds Host, X-Amz-Date, X-Amz-Security-Token (only with a session token)
// and Authorization to a finished request; body is exactly what is sent.
void signV4(http::Request& request, std::string_view body, std::string_view region,
            std::string_view service, std::string_view access_key_id,
            const secret::Bytes& secret_access_key, const secret::Bytes& session_token,
            std::chrono::system_clock::time_point now);

struct canonicalHeaders {
  std::string signed_headers;  // "content-type;host;..."
  std::string block;           // "name:value\n" per header
};
canonicalHeaders canonicalHeaderSet(const http::Request& request);
std::string canonicalQuery(const http::Request& request);
std::string canonicalURI(const http::Request& request);
std::string rfc3986Escape(std::string_view text);
std::string deriveSigningKey(const secret::Bytes& secret_access_key, std::string_view date_stamp,
                             std::string_view region, std::string_view service);
std::string hmacSHA256(std::string_view key, std::string_view message);

// The environment's keys, a web identity named in the environment, the
// shared credentials file, the config file's profile (a web identity, then a
// credential_process), then the instance metadata service. ctx bounds them
// all; each exchange has kCredentialTimeout of its own, a helper
// kHelperTimeout. region is where STS is asked.
errors::Result<awsCredential> awsCredentials(const context::Context& ctx,
                                             std::string_view region = "us-east-1");
// Found only when both the key id and the secret are set and not empty.
std::optional<awsCredential> awsCredentialFromEnv();
// An empty accessKeyID when the file, the home directory or the profile is
// absent.
errors::Result<awsCredential> awsCredentialFromFile();
// The wanted profile's fields of a shared credentials file's text; path
// only names the file in the message.
errors::Result<awsCredential> parseSharedCredentials(std::string_view text,
                                                     std::string_view profile,
                                                     std::string_view path);
errors::Result<awsCredential> awsCredentialFromIMDS(const context::Context& ctx);

// The settings of the wanted profile in an AWS config file's text, read with
// the shared credentials file's rules ([name] or [profile name]); only the
// keys korvane acts on are kept.
struct awsConfigProfile {
  std::string credential_process;
  std::string role_arn;
  std::string web_identity_token_file;
  std::string role_session_name;
};
awsConfigProfile parseAWSConfig(std::string_view text, std::string_view profile);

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
// again.
inline constexpr std::chrono::minutes kCredentialReuse{5};
// Largest Ed25519 payload KMS signs with MessageType RAW.
inline constexpr size_t kMaxEd25519Payload = 4096;

// The KMS endpoint's host for a region: kms.<region>.amazonaws.com, and
// amazonaws.com.cn for the China regions (cn-*).
std::string awsKMSHost(std::string_view region);

// The provider with its clock and credential source replaceable by tests.
struct awsHooks {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<errors::Result<awsCredential>(const context::Context&)> credentials;
};
errors::Result<std::unique_ptr<provider>> newAWSWith(std::string_view resource, awsHooks hooks);

}  // namespace korvane::signing::backend::kms
