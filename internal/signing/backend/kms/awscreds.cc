#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "internal/jsonio/value.h"
#include "internal/signing/backend/kms/aws.h"
#include "internal/signing/backend/kms/sources.h"
#include "internal/signing/backend/kms/sts.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"

namespace korvane::signing::backend::kms {
namespace {

constexpr std::string_view kRolesPath = "/latest/meta-data/iam/security-credentials/";

// Calls take with each key and value of the wanted profile, in order, under
// the rules both AWS files share: [name] or [profile name] sections, "#" and
// ";" lines skipped, blanks around keys and values trimmed.
void forEachProfileLine(std::string_view text, std::string_view profile,
                        const std::function<void(std::string_view, std::string_view)>& take) {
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
    take(key, value);
  }
}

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
  forEachProfileLine(text, profile, [&found](std::string_view key, std::string_view value) {
    if (key == "aws_access_key_id") {
      found.accessKeyID = std::string(value);
    } else if (key == "aws_secret_access_key") {
      found.secretAccessKey = secret::Bytes(value);
    } else if (key == "aws_session_token") {
      found.sessionToken = secret::Bytes(value);
    }
  });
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

namespace {

// A path under HOME unless variable names one; nullopt without either.
std::optional<std::string> settingsPath(const char* variable, std::string_view under_home) {
  if (std::string_view named = env(variable); !named.empty()) return std::string(named);
  const std::string_view home = env("HOME");
  if (home.empty()) return std::nullopt;
  return std::string(home) + std::string(under_home);
}

std::string wantedProfile() {
  std::string profile(env("AWS_PROFILE"));
  return profile.empty() ? "default" : profile;
}

// A web identity token traded at STS, the whole within one exchange's limit.
errors::Result<awsCredential> webIdentity(const context::Context& ctx, std::string_view region,
                                          std::string_view what, const std::string& token_file,
                                          std::string_view role_arn,
                                          std::string_view session_name) {
  const context::Cancellable limited = context::WithTimeout(ctx, kCredentialTimeout);
  ASSIGN_OR_RETURN(secret::Bytes token, readTokenFile(limited.context(), what, token_file));
  return assumeRoleWithWebIdentity(limited.context(), region, role_arn, session_name, token);
}

errors::Result<awsCredential> credentialProcess(const context::Context& ctx,
                                                std::string_view command_line,
                                                std::string_view what) {
  auto argv = splitCommandLine(command_line);
  if (!argv.ok())
    return errors::Format("kms: the credential_process in {}: {}", what, argv.error());
  const std::string shown = fmt::format("the credential_process in {}", what);
  ASSIGN_OR_RETURN(secret::Bytes output, runHelper(ctx, shown, *argv));
  return parseProcessCredential(output.view(), shown);
}

}  // namespace

awsConfigProfile parseAWSConfig(std::string_view text, std::string_view profile) {
  awsConfigProfile found;
  forEachProfileLine(text, profile, [&found](std::string_view key, std::string_view value) {
    if (key == "credential_process") {
      found.credential_process = std::string(value);
    } else if (key == "role_arn") {
      found.role_arn = std::string(value);
    } else if (key == "web_identity_token_file") {
      found.web_identity_token_file = std::string(value);
    } else if (key == "role_session_name") {
      found.role_session_name = std::string(value);
    }
  });
  return found;
}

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
  if (version != 1) {
    return errors::Error(
        fmt::format("kms: {} printed Version {}, and korvane reads Version 1", what, version));
  }
  if (found.accessKeyID.empty() || found.secretAccessKey.empty()) {
    return errors::Error(fmt::format("kms: {} printed no AccessKeyId or no SecretAccessKey", what));
  }
  if (!expiration.empty()) {
    auto when = text::ParseRFC3339(expiration);
    if (!when.ok()) {
      return errors::Error(
          fmt::format("kms: {} printed an Expiration that is not an RFC 3339 time", what));
    }
    if (*when <= text::Time::Now()) {
      return errors::Error(fmt::format("kms: {} printed a credential that has expired", what));
    }
  }
  return found;
}

errors::Result<awsCredential> awsCredentials(const context::Context& ctx, std::string_view region) {
  sourceTrail trail("AWS");
  if (auto from_env = awsCredentialFromEnv()) {
    trail.use("environment, AWS_ACCESS_KEY_ID");
    return std::move(*from_env);
  }
  trail.skip("environment", env("AWS_ACCESS_KEY_ID").empty() ? "AWS_ACCESS_KEY_ID is not set"
                                                             : "AWS_SECRET_ACCESS_KEY is not set");

  const std::string token_file(env("AWS_WEB_IDENTITY_TOKEN_FILE"));
  const std::string_view role = env("AWS_ROLE_ARN");
  if (!token_file.empty() && !role.empty()) {
    ASSIGN_OR_RETURN(awsCredential found,
                     webIdentity(ctx, region, "AWS_WEB_IDENTITY_TOKEN_FILE", token_file, role,
                                 env("AWS_ROLE_SESSION_NAME")));
    trail.use(fmt::format("web identity, role {}", role));
    return found;
  }
  trail.skip("web identity", token_file.empty() ? "AWS_WEB_IDENTITY_TOKEN_FILE is not set"
                                                : "AWS_ROLE_ARN is not set");

  ASSIGN_OR_RETURN(awsCredential from_file, awsCredentialFromFile());
  if (!from_file.accessKeyID.empty()) {
    trail.use(fmt::format("shared credentials file, profile {}", wantedProfile()));
    return from_file;
  }
  trail.skip("shared credentials file",
             fmt::format("no access key id for profile {}", wantedProfile()));

  if (const auto path = settingsPath("AWS_CONFIG_FILE", "/.aws/config")) {
    auto content = sys::ReadSecretFile(*path, kMaxCredentialsFile);
    if (!content.ok() && !errors::Is(content.error(), sys::ErrNotExist)) {
      return errors::Format("kms: reading {}: {}", *path, content.error());
    }
    const awsConfigProfile config =
        content.ok() ? parseAWSConfig(content->view(), wantedProfile()) : awsConfigProfile{};
    const std::string what = fmt::format("the {} profile in {}", wantedProfile(), *path);
    if (!config.role_arn.empty() && !config.web_identity_token_file.empty()) {
      ASSIGN_OR_RETURN(awsCredential found,
                       webIdentity(ctx, region, what, config.web_identity_token_file,
                                   config.role_arn, config.role_session_name));
      trail.use(fmt::format("web identity from the config file, role {}", config.role_arn));
      return found;
    }
    if (!config.credential_process.empty()) {
      ASSIGN_OR_RETURN(awsCredential found,
                       credentialProcess(ctx, config.credential_process, what));
      trail.use(fmt::format("credential_process of profile {}", wantedProfile()));
      return found;
    }
    trail.skip("config file", content.ok() ? fmt::format("no credential_process or web identity "
                                                         "for profile {}",
                                                         wantedProfile())
                                           : fmt::format("no {}", *path));
  } else {
    trail.skip("config file", "no HOME and no AWS_CONFIG_FILE");
  }

  const context::Cancellable limited = context::WithTimeout(ctx, kCredentialTimeout);
  ASSIGN_OR_RETURN(awsCredential found, awsCredentialFromIMDS(limited.context()));
  trail.use("instance metadata service");
  return found;
}

}  // namespace korvane::signing::backend::kms
