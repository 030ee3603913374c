#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "internal/signing/backend/kms/aws.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"

namespace korvane::signing::backend::kms {
namespace {

constexpr std::string_view kRolesPath = "/latest/meta-data/iam/security-credentials/";

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

}  // namespace

std::optional<awsCredential> awsCredentialFromEnv() {
  const std::string_view id = env("AWS_ACCESS_KEY_ID");
  const std::string_view secret_key = env("AWS_SECRET_ACCESS_KEY");
  if (id.empty() || secret_key.empty()) return std::nullopt;
  return awsCredential{.accessKeyID = std::string(id),
                       .secretAccessKey = secret::Bytes(secret_key),
                       .sessionToken = secret::Bytes(env("AWS_SESSION_TOKEN"))};
}

errors::Result<awsCredential> awsCredentialFromFile() {
  std::string path(env("AWS_SHARED_CREDENTIALS_FILE"));
  if (path.empty()) {
    const std::string_view home = env("HOME");
    if (home.empty()) return awsCredential{};
    path = std::string(home) + "/.aws/credentials";
  }
  auto content = sys::ReadSecretFile(path, kMaxCredentialsFile);
  if (!content.ok()) {
    if (errors::Is(content.error(), sys::ErrNotExist)) return awsCredential{};
    return errors::Format("kms: reading {}: {}", path, content.error());
  }
  std::string profile(env("AWS_PROFILE"));
  if (profile.empty()) profile = "default";
  return parseSharedCredentials(content->view(), profile, path);
}

errors::Result<awsCredential> parseSharedCredentials(std::string_view text,
                                                     std::string_view profile,
                                                     std::string_view path) {
  awsCredential found;
  bool wanted = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = text::TrimSpace(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      const size_t first = line.find_first_not_of("[]");
      std::string_view name = first == std::string_view::npos
                                  ? std::string_view()
                                  : line.substr(first, line.find_last_not_of("[]") - first + 1);
      name = text::TrimSpace(name);
      if (name.starts_with("profile ")) name.remove_prefix(8);
      wanted = name == profile;
      continue;
    }
    if (!wanted) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = text::TrimSpace(line.substr(0, eq));
    const std::string_view value = text::TrimSpace(line.substr(eq + 1));
    if (key == "aws_access_key_id") {
      found.accessKeyID = std::string(value);
    } else if (key == "aws_secret_access_key") {
      found.secretAccessKey = secret::Bytes(value);
    } else if (key == "aws_session_token") {
      found.sessionToken = secret::Bytes(value);
    }
  }
  if (!found.accessKeyID.empty() && found.secretAccessKey.empty()) {
    return errors::Error(fmt::format(
        "kms: the {} profile in {} has an access key id and no secret access key", profile, path));
  }
  return found;
}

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
  secret::Bytes token(body);
  wipe(body);
  return token;
}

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
  std::string_view role = text::TrimSpace(roles);
  role = text::TrimSpace(role.substr(0, role.find('\n')));
  if (role.empty()) {
    return errors::Error(
        "kms: this instance has no IAM role attached, and no AWS credentials were found in the "
        "environment or in ~/.aws/credentials");
  }
  ASSIGN_OR_RETURN(std::string document,
                   imdsGet(ctx, token, std::string(kRolesPath) + std::string(role)));
  awsCredential found;
  const errors::Status decoded =
      decodeJSONString(document, [&](const jsonio::Value& doc) -> errors::Status {
        RETURN_IF_ERROR(jsonio::ReadString(doc, "AccessKeyId", found.accessKeyID));
        RETURN_IF_ERROR(jsonio::ReadSecret(doc, "SecretAccessKey", found.secretAccessKey));
        return jsonio::ReadSecret(doc, "Token", found.sessionToken);
      });
  wipe(document);
  if (!decoded.ok()) {
    return errors::Format(
        "kms: the instance metadata service returned a credential this build cannot read: {}",
        decoded.error());
  }
  if (found.accessKeyID.empty() || found.secretAccessKey.empty()) {
    return errors::Error("kms: the instance metadata service returned an incomplete credential");
  }
  return found;
}

errors::Result<awsCredential> awsCredentials(const context::Context& ctx) {
  if (auto from_env = awsCredentialFromEnv()) return std::move(*from_env);
  ASSIGN_OR_RETURN(awsCredential from_file, awsCredentialFromFile());
  if (!from_file.accessKeyID.empty()) return from_file;
  return awsCredentialFromIMDS(ctx);
}

}  // namespace korvane::signing::backend::kms
