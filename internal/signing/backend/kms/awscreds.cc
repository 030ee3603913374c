/*
 * Finds the AWS credential to sign with by trying sources in a fixed order: environment keys, a
 * web identity traded at STS, keys from the two AWS files, a credential_process, then the instance
 * metadata service. awsCredentials drives that order; a source that is not set up is passed over,
 * while an error from one ends the search instead of moving on to another identity. Both files go
 * through parseAWSConfig once, and the later steps read the resulting profiles. The helper's
 * output and the metadata document are decoded from JSON and share credentialExpiry, which turns
 * away a credential already past its time.
 */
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

// Used in two ways: requested as it stands it lists the role names, and with a name appended it
// reads that role's credential. The trailing slash is what lets the name be joined on directly.
constexpr std::string_view kRolesPath = "/latest/meta-data/iam/security-credentials/";

// Calls take with each key and value of the wanted profile, in order, under
// the rules both AWS files share: [name] or [profile name] sections, "#" and
// ";" lines skipped, blanks around keys and values trimmed. True when the
// profile has a section.
bool forEachProfileLine(std::string_view text, std::string_view profile,
                        const std::function<void(std::string_view, std::string_view)>& take) {
  // Both flags start false, so lines above the first header belong to no profile. wanted follows
  // the current section, while found stays true once a header has matched; a profile with an empty
  // section is therefore still reported as present. The views passed to take point into text, so a
  // callback that keeps them has to copy.
  bool wanted = false;
  bool found = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = text::TrimSpace(rest.substr(0, lf));
    // A last line without a line feed leaves rest empty, which ends the loop after that line has
    // been handled.
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // Strips the brackets from both ends: "[ dev ]" becomes " dev " and is trimmed next. "[]"
      // has nothing but brackets, so it gets the empty name.
      const size_t first = line.find_first_not_of("[]");
      std::string_view name = first == std::string_view::npos
                                  ? std::string_view()
                                  : line.substr(first, line.find_last_not_of("[]") - first + 1);
      name = text::TrimSpace(name);
      // Makes "[profile dev]" and "[dev]" the same name, so one parser serves both files.
      if (name.starts_with("profile ")) name.remove_prefix(8);
      // Reassigned at every header, so another section's header ends the wanted one. If the same
      // profile has two sections, the lines of both reach take.
      wanted = name == profile;
      found = found || wanted;
      continue;
    }
    if (!wanted) continue;
    // Splits at the first "=", so a value may contain more of them: "k = ab==" gives the key "k"
    // and the value "ab==". A line without "=" is skipped, not treated as an error.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = text::TrimSpace(line.substr(0, eq));
    const std::string_view value = text::TrimSpace(line.substr(eq + 1));
    take(key, value);
  }
  return found;
}

// An unset variable and one set to nothing both come back empty, so callers treat them alike. The
// view points into the process environment and holds until that variable is changed; callers that
// keep a value copy it into a string.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

// The settings korvane does not act on yet: a profile that holds one of them
// is refused, since skipping it would sign with some other identity.
bool unsupportedSetting(std::string_view key) {
  return key == "source_profile" || key == "credential_source" || key.starts_with("sso_");
}

// The profile the operator chose and the variable that chose it ("" for the
// default). botocore reads AWS_DEFAULT_PROFILE before AWS_PROFILE.
struct chosenProfile {
  std::string name;
  std::string_view variable;
};
// With AWS_DEFAULT_PROFILE=a and AWS_PROFILE=b this gives a; an empty variable is passed over.
// Naming "default" explicitly still fills in variable, and awsCredentials treats that as a choice:
// it will then not go on to the instance's role.
chosenProfile wantedProfile() {
  for (const char* variable : {"AWS_DEFAULT_PROFILE", "AWS_PROFILE"}) {
    if (const std::string_view named = env(variable); !named.empty()) {
      return {std::string(named), variable};
    }
  }
  return {"default", ""};
}

// A path under HOME unless variable names one; nullopt without either.
std::optional<std::string> settingsPath(const char* variable, std::string_view under_home) {
  // The variable's value is taken as written, with no expansion of "~" and no check that the file
  // exists.
  if (std::string_view named = env(variable); !named.empty()) return std::string(named);
  const std::string_view home = env("HOME");
  if (home.empty()) return std::nullopt;
  return std::string(home) + std::string(under_home);
}

// The profile's section of one file; an absent file holds no section.
struct profileFile {
  std::string path;  // "" without HOME and without the variable
  awsConfigProfile profile;
};
errors::Result<profileFile> readProfile(const char* variable, std::string_view under_home,
                                        std::string_view profile) {
  profileFile out;
  const auto path = settingsPath(variable, under_home);
  // Having no path is not an error: the result has an empty path and a profile with found unset,
  // and the search goes on to other sources.
  if (!path) return out;
  out.path = *path;
  auto content = sys::ReadSecretFile(*path, kMaxCredentialsFile);
  if (!content.ok()) {
    // Only a missing file counts as an empty one. A file that exists and can't be read, for
    // instance for lack of permission, is an error, since passing over it could end in signing
    // with a different identity. The path stays in out for later messages.
    if (errors::Is(content.error(), sys::ErrNotExist)) return out;
    return errors::Format("kms: reading {}: {}", *path, content.error());
  }
  out.profile = parseAWSConfig(content->view(), profile);
  return out;
}

}  // namespace

// who is the start of a sentence, verb included: "the instance metadata service returned" yields
// "kms: the instance metadata service returned a credential that has expired".
errors::Result<std::optional<text::Time>> credentialExpiry(std::string_view expiration,
                                                           std::string_view who) {
  // No expiration given means a credential without a known end, which is a success holding
  // nullopt, not a failure.
  if (expiration.empty()) return std::optional<text::Time>();
  auto when = text::ParseRFC3339(expiration);
  if (!when.ok()) {
    return errors::Error(fmt::format("kms: {} an Expiration that is not an RFC 3339 time", who));
  }
  // The comparison includes equality, so a credential that ends at this very moment already counts
  // as expired.
  if (*when <= text::Time::Now()) {
    return errors::Error(fmt::format("kms: {} a credential that has expired", who));
  }
  return std::optional<text::Time>(*when);
}

// The secrets are rebuilt from their views, giving the copy its own secret::Bytes next to the
// original's.
awsCredential copyCredential(const awsCredential& c) {
  return awsCredential{.accessKeyID = c.accessKeyID,
                       .secretAccessKey = secret::Bytes(c.secretAccessKey.view()),
                       .sessionToken = secret::Bytes(c.sessionToken.view()),
                       .expiration = c.expiration};
}

// Has three outcomes: nullopt when there is no access key id, so the caller can try the next
// source; an error when the id stands without its secret; otherwise the credential. A secret
// without an id counts as nothing set. The environment carries no expiry, so expiration stays
// nullopt.
errors::Result<std::optional<awsCredential>> awsCredentialFromEnv() {
  const std::string_view id = env("AWS_ACCESS_KEY_ID");
  const std::string_view secret_key = env("AWS_SECRET_ACCESS_KEY");
  if (id.empty()) return std::optional<awsCredential>();
  if (secret_key.empty()) {
    return errors::Error(
        "kms: AWS_ACCESS_KEY_ID is set and AWS_SECRET_ACCESS_KEY is not. Set both, or unset "
        "AWS_ACCESS_KEY_ID to use a profile");
  }
  // AWS_SECURITY_TOKEN is the older name botocore still reads.
  std::string_view token = env("AWS_SESSION_TOKEN");
  // Reached with an empty token for long-lived keys too, so an empty sessionToken is a valid
  // result and not an error.
  if (token.empty()) token = env("AWS_SECURITY_TOKEN");
  return std::optional<awsCredential>(awsCredential{.accessKeyID = std::string(id),
                                                    .secretAccessKey = secret::Bytes(secret_key),
                                                    .sessionToken = secret::Bytes(token),
                                                    .expiration = std::nullopt});
}

// Reads just the shared credentials file. A missing file or profile still succeeds, with an empty
// accessKeyID, so a caller must check that field before using the result.
errors::Result<awsCredential> awsCredentialFromFile() {
  const chosenProfile profile = wantedProfile();
  ASSIGN_OR_RETURN(profileFile file,
                   readProfile("AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials", profile.name));
  if (!file.profile.access_key_id.empty() && file.profile.secret_access_key.empty()) {
    return errors::Error(
        fmt::format("kms: the {} profile in {} has an access key id and no secret access key",
                    profile.name, file.path));
  }
  return awsCredential{.accessKeyID = file.profile.access_key_id,
                       .secretAccessKey = std::move(file.profile.secret_access_key),
                       .sessionToken = std::move(file.profile.session_token),
                       .expiration = std::nullopt};
}

// Does the same as awsCredentialFromFile for text already in memory; path serves the error message
// alone and nothing is opened. Here too, a profile that isn't there gives an empty credential and
// no error.
errors::Result<awsCredential> parseSharedCredentials(std::string_view text,
                                                     std::string_view profile,
                                                     std::string_view path) {
  awsConfigProfile found = parseAWSConfig(text, profile);
  if (!found.access_key_id.empty() && found.secret_access_key.empty()) {
    return errors::Error(fmt::format(
        "kms: the {} profile in {} has an access key id and no secret access key", profile, path));
  }
  return awsCredential{.accessKeyID = std::move(found.access_key_id),
                       .secretAccessKey = std::move(found.secret_access_key),
                       .sessionToken = std::move(found.session_token),
                       .expiration = std::nullopt};
}

// First step of the metadata exchange: the token returned here goes into the header of each later
// imdsGet. It is asked to live 60 seconds, so it has to be fetched anew for each lookup and not
// kept. The unanswered message lists the other places searched because awsCredentials comes here
// last.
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
  // The token must be taken into secret::Bytes before body is wiped; the other way round it would
  // hold the wiped content.
  secret::Bytes token(body);
  wipe(body);
  return token;
}

errors::Result<std::string> imdsGet(const context::Context& ctx, const secret::Bytes& token,
                                    std::string_view path) {
  // The path ends in the role name the service listed.
  const std::string shown = text::EscapeControls(path, false);
  // The request uses path as it is, while the messages use the escaped copy, so control characters
  // in a role name don't reach the terminal or a log. The callbacks hold shown by reference, which
  // is fine as long as they run within this call.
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

// Takes three requests that build on each other: a session token, the list of roles, then the
// document of the first role. It sets no time limit of its own; the caller's ctx has to bring one.
errors::Result<awsCredential> awsCredentialFromIMDS(const context::Context& ctx) {
  ASSIGN_OR_RETURN(secret::Bytes token, imdsToken(ctx));
  ASSIGN_OR_RETURN(std::string roles, imdsGet(ctx, token, kRolesPath));
  std::string_view role = text::TrimSpace(roles);
  // Keeps the first role listed: "web\nbatch" gives "web". The second trim removes blanks left
  // before the line break, which would otherwise end up in the next request's path.
  role = text::TrimSpace(role.substr(0, role.find('\n')));
  if (role.empty()) {
    return errors::Error(
        "kms: this instance has no IAM role attached, and no AWS credentials were found in the "
        "environment or in ~/.aws/credentials");
  }
  ASSIGN_OR_RETURN(std::string document,
                   imdsGet(ctx, token, std::string(kRolesPath) + std::string(role)));
  awsCredential found;
  std::string expiration;
  const errors::Status decoded =
      decodeJSONString(document, [&](const jsonio::Value& doc) -> errors::Status {
        RETURN_IF_ERROR(jsonio::ReadString(doc, "AccessKeyId", found.accessKeyID));
        RETURN_IF_ERROR(jsonio::ReadSecret(doc, "SecretAccessKey", found.secretAccessKey));
        RETURN_IF_ERROR(jsonio::ReadString(doc, "Expiration", expiration));
        return jsonio::ReadSecret(doc, "Token", found.sessionToken);
      });
  // Wiped before the outcome is looked at, so the text holding the secret is cleared when decoding
  // fails as well.
  wipe(document);
  if (!decoded.ok()) {
    return errors::Format(
        "kms: the instance metadata service returned a credential this build cannot read: {}",
        decoded.error());
  }
  // Valid JSON can still hold an empty id or secret, so both are checked after decoding. The
  // session token is not part of this check.
  if (found.accessKeyID.empty() || found.secretAccessKey.empty()) {
    return errors::Error("kms: the instance metadata service returned an incomplete credential");
  }
  ASSIGN_OR_RETURN(found.expiration,
                   credentialExpiry(expiration, "the instance metadata service returned"));
  return found;
}

namespace {

// A web identity token traded at STS, the whole within one exchange's limit.
errors::Result<awsCredential> webIdentity(const context::Context& ctx, std::string_view region,
                                          std::string_view what, const std::string& token_file,
                                          std::string_view role_arn,
                                          std::string_view session_name) {
  // The deadline starts before the token file is read, so a slow read leaves less time for the STS
  // call. limited has to stay in scope until both are done.
  const context::Cancellable limited = context::WithTimeout(ctx, kCredentialTimeout);
  ASSIGN_OR_RETURN(secret::Bytes token, readTokenFile(limited.context(), what, token_file));
  return assumeRoleWithWebIdentity(limited.context(), region, role_arn, session_name, token);
}

errors::Result<awsCredential> credentialProcess(const context::Context& ctx,
                                                std::string_view command_line,
                                                std::string_view what) {
  // The command is split into separate arguments here, and a line that can't be split fails before
  // anything is run.
  auto argv = splitCommandLine(command_line);
  if (!argv.ok())
    return errors::Format("kms: the credential_process in {}: {}", what, argv.error());
  // what names the profile and file, so messages read like "the credential_process in the dev
  // profile in /home/u/.aws/config".
  const std::string shown = fmt::format("the credential_process in {}", what);
  ASSIGN_OR_RETURN(secret::Bytes output, runHelper(ctx, shown, helperCloud::kAWS, *argv));
  return parseProcessCredential(output.view(), shown);
}

}  // namespace

// Collects settings without judging them: an id without a secret or a role without a token file
// passes through, and the callers decide. Keys it doesn't know, such as region, are ignored. When
// a key is repeated the later line wins, even if its value is empty, and an empty value later
// reads as not set.
awsConfigProfile parseAWSConfig(std::string_view text, std::string_view profile) {
  awsConfigProfile found;
  found.found =
      forEachProfileLine(text, profile, [&found](std::string_view key, std::string_view value) {
        if (key == "credential_process") {
          found.credential_process = std::string(value);
        } else if (key == "role_arn") {
          found.role_arn = std::string(value);
        } else if (key == "web_identity_token_file") {
          found.web_identity_token_file = std::string(value);
        } else if (key == "role_session_name") {
          found.role_session_name = std::string(value);
        } else if (key == "aws_access_key_id") {
          found.access_key_id = std::string(value);
        } else if (key == "aws_secret_access_key") {
          found.secret_access_key = secret::Bytes(value);
        } else if (key == "aws_session_token" || key == "aws_security_token") {
          // Both spellings fill the same field, so if a profile has the two, the one further down
          // is kept.
          found.session_token = secret::Bytes(value);
        } else if (unsupportedSetting(key) && found.unsupported.empty()) {
          found.unsupported = std::string(key);
        }
      });
  return found;
}

// what names the command in each message. The output must be a JSON object with Version 1, an id
// and a secret; a session token and an expiration may be left empty.
errors::Result<awsCredential> parseProcessCredential(std::string_view output,
                                                     std::string_view what) {
  awsCredential found;
  // Starts at 0, a value the check below refuses, so the output is accepted only if decoding
  // really sets 1.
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
  // Checked before the keys, so output in another format is reported by its version and not as
  // missing fields.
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

// Returns the first credential found and doesn't combine keys from different sources. region
// matters just for the STS exchange. trail.use comes after a source has delivered, so a failed one
// is not recorded as used.
errors::Result<awsCredential> awsCredentials(const context::Context& ctx, std::string_view region) {
  sourceTrail trail("AWS");
  ASSIGN_OR_RETURN(std::optional<awsCredential> from_env, awsCredentialFromEnv());
  if (from_env) {
    trail.use("environment, AWS_ACCESS_KEY_ID");
    return std::move(*from_env);
  }
  trail.skip("environment", "AWS_ACCESS_KEY_ID is not set");

  // Both files are read and checked before web identity is tried. An unreadable file or an
  // unsupported setting therefore stops the search even when AWS_WEB_IDENTITY_TOKEN_FILE is set.
  const chosenProfile profile = wantedProfile();
  ASSIGN_OR_RETURN(profileFile keys,
                   readProfile("AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials", profile.name));
  ASSIGN_OR_RETURN(profileFile config,
                   readProfile("AWS_CONFIG_FILE", "/.aws/config", profile.name));
  const auto in = [&](const profileFile& file) {
    return fmt::format("the {} profile in {}", profile.name, file.path);
  };
  // One file having the profile is enough. The default profile may be absent from both, since
  // nobody asked for it by name and later sources can still answer.
  if (!profile.variable.empty() && !keys.profile.found && !config.profile.found) {
    return errors::Error(fmt::format("kms: {} names the profile {}, and neither {} nor {} has it",
                                     profile.variable, text::Quote(profile.name),
                                     keys.path.empty() ? "~/.aws/credentials" : keys.path,
                                     config.path.empty() ? "~/.aws/config" : config.path));
  }
  // Settings korvane does not act on: a role from another profile or from
  // the instance, IAM Identity Center. The credentials file's come first.
  for (const profileFile* file : {&keys, &config}) {
    if (!file->profile.unsupported.empty()) {
      return errors::Error(fmt::format(
          "kms: {} sets {}, which korvane does not support yet. Export that profile's "
          "credentials (aws configure export-credentials --profile {} --format env) or name "
          "another profile",
          in(*file), file->profile.unsupported, profile.name));
    }
  }

  // A web identity: the token file from the environment or the profile, the
  // role likewise; a token file without a role is a choice left unfinished.
  const profileFile& web_file = keys.profile.web_identity_token_file.empty() ? config : keys;
  // The environment wins over the files, and what keeps track of where the path came from for the
  // messages below.
  std::string token_file(env("AWS_WEB_IDENTITY_TOKEN_FILE"));
  std::string what = "AWS_WEB_IDENTITY_TOKEN_FILE";
  if (token_file.empty() && !web_file.profile.web_identity_token_file.empty()) {
    token_file = web_file.profile.web_identity_token_file;
    what = in(web_file);
  }
  // Token file and role are looked up separately, so they may come from different files: with
  // role_arn in the credentials file and web_identity_token_file in the config file, role_file is
  // keys and web_file is config.
  const profileFile& role_file = keys.profile.role_arn.empty() ? config : keys;
  std::string role(env("AWS_ROLE_ARN"));
  if (role.empty()) role = role_file.profile.role_arn;
  if (!token_file.empty()) {
    if (role.empty()) {
      return errors::Error(
          fmt::format("kms: {} names a web identity token file and no role to assume with it. Set "
                      "AWS_ROLE_ARN, or role_arn in the profile",
                      what));
    }
    std::string session(env("AWS_ROLE_SESSION_NAME"));
    // Taken from the file that role_file points to, even when AWS_ROLE_ARN supplied the role. A
    // role_session_name in the other file is not consulted, and session may stay empty.
    if (session.empty()) session = role_file.profile.role_session_name;
    ASSIGN_OR_RETURN(awsCredential found,
                     webIdentity(ctx, region, what, token_file, role, session));
    // what still equals the variable's name only if the token file came from the environment; a
    // description built by in() starts with "the" and can't match it.
    trail.use(what == "AWS_WEB_IDENTITY_TOKEN_FILE"
                  ? fmt::format("web identity, role {}", role)
                  : fmt::format("web identity of profile {}, role {}", profile.name, role));
    return found;
  }
  trail.skip("web identity", "AWS_WEB_IDENTITY_TOKEN_FILE is not set");
  // Looks at the profile's own role_arn and not at role, so AWS_ROLE_ARN alone doesn't fail here.
  // It stands before the static keys on purpose: a profile with both keys and role_arn is refused,
  // as its bare keys would sign as someone other than the role.
  if (!role_file.profile.role_arn.empty()) {
    return errors::Error(fmt::format(
        "kms: {} sets role_arn and no web_identity_token_file to assume it with", in(role_file)));
  }

  // Static keys: the credentials file's, then the config file's.
  for (const profileFile* file : {&keys, &config}) {
    const awsConfigProfile& p = file->profile;
    // A secret without an id is passed over like an empty profile. An id without a secret stops
    // the search, even if the config file has a complete pair, so halves from two files are not
    // mixed.
    if (p.access_key_id.empty()) continue;
    if (p.secret_access_key.empty()) {
      return errors::Error(
          fmt::format("kms: the {} profile in {} has an access key id and no secret access key",
                      profile.name, file->path));
    }
    trail.use(fmt::format("{}, profile {}",
                          file == &keys ? "shared credentials file" : "config file", profile.name));
    return awsCredential{.accessKeyID = p.access_key_id,
                         .secretAccessKey = secret::Bytes(p.secret_access_key.view()),
                         .sessionToken = secret::Bytes(p.session_token.view()),
                         .expiration = std::nullopt};
  }
  trail.skip("shared credentials file",
             fmt::format("no access key id for profile {}", profile.name));

  // Comes after the static keys of both files, so keys in the config file win over a
  // credential_process in the credentials file, and the command is not run.
  const profileFile& process_file = keys.profile.credential_process.empty() ? config : keys;
  if (!process_file.profile.credential_process.empty()) {
    ASSIGN_OR_RETURN(
        awsCredential found,
        credentialProcess(ctx, process_file.profile.credential_process, in(process_file)));
    trail.use(fmt::format("credential_process of profile {}", profile.name));
    return found;
  }
  trail.skip(
      "config file",
      config.path.empty()
          ? std::string("no HOME and no AWS_CONFIG_FILE")
          : fmt::format("no credential_process or web identity for profile {}", profile.name));

  for (const char* variable :
       {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"}) {
    // Refused instead of skipped: going on would lead to the instance's role, which is a different
    // identity from the container's.
    if (!env(variable).empty()) {
      return errors::Error(fmt::format(
          "kms: {} is set, and korvane does not support container credentials yet. Export the "
          "task's credentials as AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN",
          variable));
    }
  }
  // A profile the operator named is that identity or none: never the
  // instance's role instead.
  if (!profile.variable.empty()) {
    return errors::Error(fmt::format(
        "kms: {} names the profile {}, which holds no credential korvane can use (keys, a web "
        "identity or a credential_process)",
        profile.variable, text::Quote(profile.name)));
  }
  // Case and surrounding blanks don't matter, so " True " switches the service off, while other
  // values such as "1" do not.
  if (text::AsciiStrToLower(text::TrimSpace(env("AWS_EC2_METADATA_DISABLED"))) == "true") {
    return errors::Error(
        "kms: no AWS credentials in the environment or the default profile, and "
        "AWS_EC2_METADATA_DISABLED keeps korvane off the instance metadata service");
  }

  // One deadline covers the session token, the role list and the credential document together, not
  // each request by itself.
  const context::Cancellable limited = context::WithTimeout(ctx, kCredentialTimeout);
  ASSIGN_OR_RETURN(awsCredential found, awsCredentialFromIMDS(limited.context()));
  trail.use("instance metadata service");
  return found;
}

}  // namespace korvane::signing::backend::kms
