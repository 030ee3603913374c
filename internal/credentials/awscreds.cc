/*
 * Builds AWS credentials from environment variables, from the instance metadata service and from
 * the JSON a credential process prints. The metadata path makes three requests in a fixed order: a
 * PUT for a session token, a GET for the role's name and a GET for that role's document, the last
 * two carrying the token. Role documents and process output have separate decoders because their
 * keys differ, but both, like the environment, pass their expiry through one check that refuses a
 * credential already out of date. Text that held a token or a secret key is wiped once it has been
 * decoded.
 */
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "internal/credentials/aws.h"
#include "internal/credentials/helper.h"
#include "internal/credentials/report.h"
#include "internal/credentials/sts.h"
#include "internal/credentials/tokens.h"
#include "internal/jsonio/value.h"
#include "internal/text/text.h"

namespace korvane::credentials {
namespace {

// Used twice: as it stands it lists the role, and with the role's name appended it gives the
// credential. The final slash is needed for the second use.
constexpr std::string_view kRolesPath = "/latest/meta-data/iam/security-credentials/";

}  // namespace

// An empty expiration gives nullopt, a credential with no known end. The text in who must end in a
// verb, since the message runs on from it: "the container credentials endpoint returned" becomes
// "kms: the container credentials endpoint returned a credential that has expired".
errors::Result<std::optional<text::Time>> credentialExpiry(std::string_view expiration,
                                                           std::string_view who) {
  if (expiration.empty()) return std::optional<text::Time>();
  auto when = text::ParseRFC3339(expiration);
  if (!when.ok()) {
    return errors::Error(fmt::format("kms: {} an Expiration that is not an RFC 3339 time", who));
  }
  // A time equal to now already counts as expired.
  if (*when <= text::Time::Now()) {
    return errors::Error(fmt::format("kms: {} a credential that has expired", who));
  }
  return std::optional<text::Time>(*when);
}

awsCredential copyCredential(const awsCredential& c) {
  return awsCredential{.accessKeyID = c.accessKeyID,
                       .secretAccessKey = secret::Bytes(c.secretAccessKey.view()),
                       .sessionToken = secret::Bytes(c.sessionToken.view()),
                       .expiration = c.expiration};
}

errors::Result<std::optional<awsCredential>> awsCredentialFromEnv() {
  const std::string_view id = envValue("AWS_ACCESS_KEY_ID");
  const std::string_view secret_key = envValue("AWS_SECRET_ACCESS_KEY");
  // Without a key id the environment offers nothing, even if a secret or a token is set, and the
  // empty optional leaves the caller free to try another source. A key id without its secret is an
  // error instead, so a half-made setting is not silently passed over.
  if (id.empty()) return std::optional<awsCredential>();
  if (secret_key.empty()) {
    return errors::Error(
        "kms: AWS_ACCESS_KEY_ID is set and AWS_SECRET_ACCESS_KEY is not. Set both, or unset "
        "AWS_ACCESS_KEY_ID to use a profile");
  }
  // AWS_SECURITY_TOKEN is the older name, and botocore reads it first.
  std::string_view token = envValue("AWS_SECURITY_TOKEN");
  // An AWS_SECURITY_TOKEN that is set but empty does not hide AWS_SESSION_TOKEN. With neither, the
  // credential simply has an empty token.
  if (token.empty()) token = envValue("AWS_SESSION_TOKEN");
  ASSIGN_OR_RETURN(std::optional<text::Time> expiration,
                   credentialExpiry(envValue("AWS_CREDENTIAL_EXPIRATION"),
                                    "AWS_CREDENTIAL_EXPIRATION says this is"));
  return std::optional<awsCredential>(awsCredential{.accessKeyID = std::string(id),
                                                    .secretAccessKey = secret::Bytes(secret_key),
                                                    .sessionToken = secret::Bytes(token),
                                                    .expiration = expiration});
}

// Reads the document shape that the metadata service and the container endpoint share, in which
// the session token is called "Token". The caller still owns the text and has to wipe it.
errors::Result<awsCredential> decodeRoleDocument(std::string_view document, std::string_view who) {
  awsCredential found;
  std::string expiration;
  const errors::Status decoded =
      decodeJSONString(document, [&](const jsonio::Value& doc) -> errors::Status {
        RETURN_IF_ERROR(jsonio::ReadString(doc, "AccessKeyId", found.accessKeyID));
        RETURN_IF_ERROR(jsonio::ReadSecret(doc, "SecretAccessKey", found.secretAccessKey));
        RETURN_IF_ERROR(jsonio::ReadString(doc, "Expiration", expiration));
        return jsonio::ReadSecret(doc, "Token", found.sessionToken);
      });
  if (!decoded.ok()) {
    return errors::Format("kms: {} returned a credential this build cannot read: {}", who,
                          decoded.error());
  }
  // The token is not required here; only a missing key id or secret makes the credential
  // incomplete.
  if (found.accessKeyID.empty() || found.secretAccessKey.empty()) {
    return errors::Error(fmt::format("kms: {} returned an incomplete credential", who));
  }
  ASSIGN_OR_RETURN(found.expiration, credentialExpiry(expiration, fmt::format("{} returned", who)));
  return found;
}

// The session token is asked for with PUT and lives for 60 seconds, which has to cover the two
// reads that follow. As this is the first request to the service, a silent service is reported
// here, in a message that also names the sources that had nothing.
errors::Result<secret::Bytes> imdsToken(const context::Context& ctx) {
  ASSIGN_OR_RETURN(
      std::string body,
      fetchMetadata(ctx, "PUT", at(outside().aws_imds, "/latest/api/token"),
                    {{"X-aws-ec2-metadata-token-ttl-seconds", "60"}},
                    {.unanswered =
                         [](const errors::Error& why) {
                           return errors::Format(
                               "kms: no AWS credentials in AWS_ACCESS_KEY_ID/"
                               "AWS_SECRET_ACCESS_KEY, none in ~/.aws/credentials, and the "
                               "instance metadata service did not answer: {}",
                               why);
                         },
                     .refused =
                         [](long status, std::string_view) {
                           return errors::Error(fmt::format(
                               "kms: the instance metadata service refused a session token: {}",
                               status));
                         }}));
  // The token moves to wiped memory, and the plain response body is then cleared.
  secret::Bytes token(body);
  wipe(body);
  return token;
}

// Only the messages use the escaped path; the request sends the path as given.
errors::Result<std::string> imdsGet(const context::Context& ctx, const secret::Bytes& token,
                                    std::string_view path) {
  // The path ends in the role name the service listed.
  const std::string shown = text::EscapeControls(path, false);
  return fetchMetadata(
      ctx, "GET", at(outside().aws_imds, path),
      {{"X-aws-ec2-metadata-token", std::string(token.view())}},
      {.unanswered =
           [&shown](const errors::Error& why) {
             return errors::Format("kms: reading {} from the instance metadata service: {}", shown,
                                   why);
           },
       .refused =
           [&shown](long status, std::string_view) {
             return errors::Error(fmt::format(
                 "kms: the instance metadata service answered {} for {}", status, shown));
           }});
}

errors::Result<awsCredential> awsCredentialFromIMDS(const context::Context& ctx) {
  ASSIGN_OR_RETURN(secret::Bytes token, imdsToken(ctx));
  ASSIGN_OR_RETURN(std::string roles, imdsGet(ctx, token, kRolesPath));
  // The first line of the list is taken as the role. " \nrole-a \nrole-b\n" is trimmed to "role-a
  // \nrole-b", cut at the line break to "role-a " and trimmed again to "role-a". The result is a
  // view into roles, which must outlive it.
  std::string_view role = text::TrimSpace(roles);
  role = text::TrimSpace(role.substr(0, role.find('\n')));
  if (role.empty()) {
    return errors::Error(
        "kms: this instance has no IAM role attached, and no AWS credentials were found in the "
        "environment or in ~/.aws/credentials");
  }
  ASSIGN_OR_RETURN(std::string document,
                   imdsGet(ctx, token, std::string(kRolesPath) + std::string(role)));
  auto found = decodeRoleDocument(document, "the instance metadata service");
  wipe(document);
  return found;
}

// Here the session token is called "SessionToken", not "Token" as in a role document, and a
// Version is required.
errors::Result<awsCredential> parseProcessCredential(std::string_view output,
                                                     std::string_view what) {
  awsCredential found;
  int64_t version = 0;
  std::string expiration;
  const errors::Status decoded =
      decodeJSONString(output, [&](const jsonio::Value& doc) -> errors::Status {
        if (!doc.is_object()) return errors::Error("not a JSON object");
        RETURN_IF_ERROR(jsonio::ReadInteger(doc, "Version", version));
        RETURN_IF_ERROR(jsonio::ReadString(doc, "AccessKeyId", found.accessKeyID));
        RETURN_IF_ERROR(jsonio::ReadSecret(doc, "SecretAccessKey", found.secretAccessKey));
        RETURN_IF_ERROR(jsonio::ReadSecret(doc, "SessionToken", found.sessionToken));
        return jsonio::ReadString(doc, "Expiration", expiration);
      });
  if (!decoded.ok()) {
    return errors::Format("kms: {} printed something other than its credential JSON: {}", what,
                          decoded.error());
  }
  // version starts at 0, so output that never sets it is refused as well. Checking it before the
  // keys means that another format is reported by its Version and not as missing keys.
  if (version != 1) {
    return errors::Error(
        fmt::format("kms: {} printed Version {}, and korvane reads Version 1", what, version));
  }
  if (found.accessKeyID.empty() || found.secretAccessKey.empty()) {
    return errors::Error(fmt::format("kms: {} printed no AccessKeyId or no SecretAccessKey", what));
  }
  ASSIGN_OR_RETURN(found.expiration, credentialExpiry(expiration, fmt::format("{} printed", what)));
  return found;
}

// "us-east-1" passes; "US-east-1" fails on its first letter, "us--east" on the double hyphen and
// "us-east-" on its last character. The empty test has to come first, because front and back may
// not be called on an empty view.
bool validRegion(std::string_view region) {
  if (region.empty() || region.size() > 63 || region.front() < 'a' || region.front() > 'z' ||
      region.back() == '-' || region.find("--") != std::string_view::npos) {
    return false;
  }
  return region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") ==
         std::string_view::npos;
}

}  // namespace korvane::credentials
