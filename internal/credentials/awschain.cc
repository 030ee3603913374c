// The order AWS credentials are looked for in, as botocore looks: the
// environment, then the profile's sources, then the container's, then the
// instance's, and every choice the operator made honoured or refused.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/credentials/aws.h"
#include "internal/credentials/awsconfig.h"
#include "internal/credentials/helper.h"
#include "internal/credentials/report.h"
#include "internal/credentials/sts.h"
#include "internal/credentials/tokens.h"
#include "internal/text/text.h"

namespace korvane::credentials {
namespace {

// Only the word true counts, in any letter case and with blanks around it; a value such as 1
// leaves the metadata service in use.
bool metadataDisabled() {
  return text::AsciiStrToLower(text::TrimSpace(envValue("AWS_EC2_METADATA_DISABLED"))) == "true";
}

// The profile the operator chose and the variable that chose it ("" for the
// default). botocore reads AWS_DEFAULT_PROFILE before AWS_PROFILE.
struct chosenProfile {
  // An empty variable means nobody named a profile. awsCredentials relies on that difference:
  // AWS_PROFILE=default makes a missing default profile an error and rules out the instance's
  // role, while the same name reached by default does neither.
  std::string name;
  std::string_view variable;
};
chosenProfile wantedProfile() {
  for (const char* variable : {"AWS_DEFAULT_PROFILE", "AWS_PROFILE"}) {
    // A variable that is set but empty counts as unset, so an empty AWS_DEFAULT_PROFILE lets
    // AWS_PROFILE decide.
    if (const std::string_view named = envValue(variable); !named.empty()) {
      return {std::string(named), variable};
    }
  }
  return {"default", ""};
}

// The static keys of one file's section; an empty key id when it has none.
// The older aws_security_token wins over aws_session_token, as botocore
// reads them.
errors::Result<awsCredential> keysOf(const awsSection* section, std::string_view profile,
                                     std::string_view path) {
  awsCredential found;
  found.accessKeyID = std::string(sectionValue(section, "aws_access_key_id"));
  // No key id is not an error: the empty accessKeyID tells the caller to try its next source. Only
  // a key id without its secret is refused, because the operator has begun to choose these keys.
  if (found.accessKeyID.empty()) return found;
  const std::string_view secret_key = sectionValue(section, "aws_secret_access_key");
  if (secret_key.empty()) {
    return errors::Error(fmt::format(
        "kms: the {} profile in {} has an access key id and no secret access key", profile, path));
  }
  found.secretAccessKey = secret::Bytes(secret_key);
  std::string_view token = sectionValue(section, "aws_security_token");
  if (token.empty()) token = sectionValue(section, "aws_session_token");
  found.sessionToken = secret::Bytes(token);
  return found;
}

// A web identity token traded at STS, the whole within one exchange's limit.
errors::Result<awsCredential> webIdentity(const context::Context& ctx, std::string_view region,
                                          std::string_view what, const std::string& token_file,
                                          std::string_view role_arn,
                                          std::string_view session_name) {
  // The clock starts before the token file is read, so a read that takes half a second leaves STS
  // a second and a half of the two.
  const context::Cancellable limited = context::WithTimeout(ctx, kCredentialTimeout);
  ASSIGN_OR_RETURN(secret::Bytes token, readTokenFile(limited.context(), what, token_file));
  return assumeRoleWithWebIdentity(limited.context(), region, role_arn, session_name, token);
}

// Splits the command line into arguments first, so that a quoting mistake is reported before
// anything runs. The caller's context is handed on without kCredentialTimeout, since a helper has
// kHelperTimeout of its own. The same description of the process goes to the runner and to the
// parser, so that their messages agree.
errors::Result<awsCredential> credentialProcess(const context::Context& ctx,
                                                std::string_view command_line,
                                                std::string_view what) {
  auto argv = splitCommandLine(command_line);
  if (!argv.ok())
    return errors::Format("kms: the credential_process in {}: {}", what, argv.error());
  const std::string shown = fmt::format("the credential_process in {}", what);
  ASSIGN_OR_RETURN(secret::Bytes output, runHelper(ctx, shown, helperCloud::kAWS, *argv));
  return parseProcessCredential(output.view(), shown);
}

// One resolution's state: where STS is asked and the source profiles
// already followed, so that a chain that comes back is refused.
struct resolution {
  // The context and the settings are held by reference and must outlive the resolution;
  // awsCredentials keeps both alive for the whole call.
  const context::Context& ctx;
  std::string_view region;
  const awsSettings& settings;
  // Starts with the chosen profile, and fromSourceProfile adds each name it follows, so the list
  // also spells out the chain for the error message.
  std::vector<std::string> visited;
};

// A role the profile assumes with another credential, not a web identity.
bool assumesRole(const awsProfile& p) {
  return p.has("role_arn") && !p.has("web_identity_token_file");
}

// Either key is enough. A source profile with an access key id and no secret therefore goes to
// fromProfile, where keysOf refuses the unfinished pair, and is not taken for a role to assume.
bool hasStaticKeys(const awsProfile& p) {
  return p.has("aws_access_key_id") || p.has("aws_secret_access_key");
}

// The sources inside one profile, in botocore's order: a web identity (the
// environment's variables first when use_env), IAM Identity Center, the
// credentials file's keys, a credential_process, the config file's keys.
// Nothing when the profile holds none of them; trail, when given, hears
// what was skipped.
errors::Result<std::optional<foundCredential>> fromProfile(resolution& r, const awsProfile& p,
                                                           bool use_env, sourceTrail* trail) {
  // Only the profile the operator chose reads the environment. For a source_profile use_env is
  // false, otherwise AWS_WEB_IDENTITY_TOKEN_FILE would replace the identity that the profile was
  // named for.
  std::string token_file(use_env ? envValue("AWS_WEB_IDENTITY_TOKEN_FILE") : "");
  std::string what = "AWS_WEB_IDENTITY_TOKEN_FILE";
  if (token_file.empty() && !p.value("web_identity_token_file").empty()) {
    token_file = std::string(p.value("web_identity_token_file"));
    what = p.where("web_identity_token_file");
  }
  if (!token_file.empty()) {
    std::string role(use_env ? envValue("AWS_ROLE_ARN") : "");
    // Role and session name fall back to the profile separately, so AWS_ROLE_ARN can be combined
    // with the profile's role_session_name.
    if (role.empty()) role = std::string(p.value("role_arn"));
    if (role.empty()) {
      return errors::Error(
          fmt::format("kms: {} names a web identity token file and no role to assume with it. Set "
                      "AWS_ROLE_ARN, or role_arn in the profile",
                      what));
    }
    std::string session(use_env ? envValue("AWS_ROLE_SESSION_NAME") : "");
    if (session.empty()) session = std::string(p.value("role_session_name"));
    // From here on the source is chosen: a failed exchange ends the resolution with its error and
    // does not fall through to the sources below. The same holds for each source in this method.
    ASSIGN_OR_RETURN(awsCredential found,
                     webIdentity(r.ctx, r.region, what, token_file, role, session));
    return std::optional<foundCredential>(
        foundCredential{std::move(found),
                        what == "AWS_WEB_IDENTITY_TOKEN_FILE"
                            ? fmt::format("web identity, role {}", role)
                            : fmt::format("web identity of profile {}, role {}", p.name(), role)});
  }
  if (trail != nullptr) trail->skip("web identity", "AWS_WEB_IDENTITY_TOKEN_FILE is not set");

  // botocore asks IAM Identity Center only when the profile names an
  // account or a role there.
  if (p.has("sso_account_id") || p.has("sso_role_name")) {
    ASSIGN_OR_RETURN(foundCredential found, awsSSOCredential(r.ctx, p));
    return std::optional<foundCredential>(std::move(found));
  }

  // Reads the credentials file's section alone, not the merged view that awsProfile::get gives,
  // because credential_process ranks between the two files. Keys found only in the config file
  // must wait until after it.
  ASSIGN_OR_RETURN(awsCredential keys,
                   keysOf(p.credentials(), p.name(), r.settings.credentials.path));
  if (!keys.accessKeyID.empty()) {
    return std::optional<foundCredential>(foundCredential{
        std::move(keys), fmt::format("shared credentials file, profile {}", p.name())});
  }
  if (trail != nullptr) {
    trail->skip("shared credentials file",
                fmt::format("no access key id for profile {}", p.name()));
  }

  if (const std::string_view line = p.value("credential_process"); !line.empty()) {
    ASSIGN_OR_RETURN(awsCredential found,
                     credentialProcess(r.ctx, line, p.where("credential_process")));
    return std::optional<foundCredential>(foundCredential{
        std::move(found), fmt::format("credential_process of profile {}", p.name())});
  }

  ASSIGN_OR_RETURN(awsCredential config_keys, keysOf(p.config(), p.name(), r.settings.config.path));
  if (!config_keys.accessKeyID.empty()) {
    return std::optional<foundCredential>(
        foundCredential{std::move(config_keys), fmt::format("config file, profile {}", p.name())});
  }
  if (trail != nullptr) {
    // The path is empty only when awsSettingsPath found neither the variable nor HOME; a file that
    // does not exist still has its path recorded.
    trail->skip("config file", r.settings.config.path.empty()
                                   ? std::string("no HOME and no AWS_CONFIG_FILE")
                                   : fmt::format("no credential_process or web identity for "
                                                 "profile {}",
                                                 p.name()));
  }
  // Finding nothing is a success with an empty optional, and the caller decides what it means:
  // awsCredentials moves on to the container, while fromSourceProfile reports an error.
  return std::optional<foundCredential>();
}

// Declared ahead because assumeRoleOf and fromSourceProfile call each other, once for each link of
// a source_profile chain. The visited list is what makes the recursion end.
errors::Result<foundCredential> assumeRoleOf(resolution& r, const awsProfile& p);

// The credential a role is assumed with when the profile names it by
// credential_source.
errors::Result<foundCredential> fromCredentialSource(resolution& r, const awsProfile& p) {
  const std::string_view source = p.value("credential_source");
  const std::string where = p.where("credential_source");
  // The names are compared exactly, so environment in lower case falls through to the error at the
  // end. A source that turns out to be empty is an error here, not a reason to look elsewhere,
  // since the profile asked for that one.
  if (source == "Environment") {
    ASSIGN_OR_RETURN(std::optional<awsCredential> found, awsCredentialFromEnv());
    if (!found) {
      return errors::Error(fmt::format(
          "kms: {} sets credential_source = Environment, and AWS_ACCESS_KEY_ID is not set", where));
    }
    return foundCredential{std::move(*found), "the environment's AWS_ACCESS_KEY_ID"};
  }
  if (source == "Ec2InstanceMetadata") {
    if (metadataDisabled()) {
      return errors::Error(fmt::format(
          "kms: {} sets credential_source = Ec2InstanceMetadata, and AWS_EC2_METADATA_DISABLED "
          "keeps korvane off the instance metadata service",
          where));
    }
    // The metadata service gets its own limit here, taken from the resolution's context, so time
    // spent on other links of the chain does not shorten it.
    const context::Cancellable limited = context::WithTimeout(r.ctx, kCredentialTimeout);
    ASSIGN_OR_RETURN(awsCredential found, awsCredentialFromIMDS(limited.context()));
    return foundCredential{std::move(found), "the instance metadata service"};
  }
  if (source == "EcsContainer") {
    ASSIGN_OR_RETURN(std::optional<foundCredential> found, awsContainerCredential(r.ctx));
    if (!found) {
      return errors::Error(fmt::format(
          "kms: {} sets credential_source = EcsContainer, and neither "
          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is set",
          where));
    }
    return std::move(*found);
  }
  return errors::Error(fmt::format(
      "kms: {} sets credential_source = {}, which is none of Environment, Ec2InstanceMetadata "
      "and EcsContainer",
      where, text::Quote(source)));
}

// The credential a role is assumed with when the profile names it by
// source_profile: that profile's keys or other sources, or the role it
// assumes in turn. A chain that comes back to a profile already followed
// is refused, unless a profile names itself and holds keys.
errors::Result<foundCredential> fromSourceProfile(resolution& r, const awsProfile& p) {
  const std::string name(p.value("source_profile"));
  const awsProfile source(r.settings, name);
  if (!source.exists()) {
    return errors::Error(
        fmt::format("kms: {} names the source_profile {}, which neither {} nor {} has",
                    p.where("source_profile"), text::Quote(name), r.settings.credentials.path,
                    r.settings.config.path));
  }
  // With a naming b and b naming a, the list is a, b when a comes up again; the current profile is
  // b, so the chain is refused as a → b → a even if a holds keys. A profile a that names itself
  // passes only when it has static keys, because those end the chain at once.
  if (std::find(r.visited.begin(), r.visited.end(), name) != r.visited.end() &&
      (name != p.name() || !hasStaticKeys(source))) {
    std::string chain = fmt::format("{}", fmt::join(r.visited, " → "));
    return errors::Error(fmt::format(
        "kms: the source_profile chain {} → {} comes back to a profile it has already followed",
        chain, name));
  }
  // Recorded before any recursion, so that the next link already sees this name.
  r.visited.push_back(name);
  // Static keys win over a role here, the opposite of the chosen profile, whose role
  // awsCredentials tries first. This lets a profile with role_arn, keys and itself as
  // source_profile supply the keys for its own role; going by the role first would recurse.
  if (hasStaticKeys(source) || !assumesRole(source)) {
    ASSIGN_OR_RETURN(std::optional<foundCredential> found,
                     fromProfile(r, source, /*use_env=*/false, nullptr));
    if (!found) {
      return errors::Error(
          fmt::format("kms: {} names the source_profile {}, which holds no credential",
                      p.where("source_profile"), text::Quote(name)));
    }
    return std::move(*found);
  }
  return assumeRoleOf(r, source);
}

// Checks the profile's settings first, then resolves the credential to assume the role with, which
// may recurse through fromSourceProfile, and last asks STS. The innermost source is thus resolved
// first and each role is assumed with the result of the link below it. A mistake in this profile
// is reported before its source is contacted.
errors::Result<foundCredential> assumeRoleOf(resolution& r, const awsProfile& p) {
  const std::string where = p.where("role_arn");
  const bool by_profile = p.has("source_profile");
  const bool by_source = p.has("credential_source");
  if (!by_profile && !by_source) {
    return errors::Error(
        fmt::format("kms: {} sets role_arn and no web_identity_token_file, source_profile or "
                    "credential_source to assume it with",
                    where));
  }
  if (by_profile && by_source) {
    return errors::Error(
        fmt::format("kms: {} sets both source_profile and credential_source; keep one", where));
  }
  if (p.has("mfa_serial")) {
    return errors::Error(fmt::format(
        "kms: {} sets mfa_serial, and korvane does not ask for MFA codes. Export the role's "
        "credentials (aws configure export-credentials --profile {} --format env)",
        p.where("mfa_serial"), p.name()));
  }
  assumeRoleRequest request{.role_arn = std::string(p.value("role_arn")),
                            .session_name = std::string(p.value("role_session_name")),
                            .external_id = std::string(p.value("external_id")),
                            .duration_seconds = 0};
  // The whole value must be a number: 3600s stops at the s and is refused, as is a number too
  // large for int64_t. 900 and 43200 are accepted, 899 and 43201 are not. Without the setting the
  // request keeps its 0.
  if (const std::string_view duration = p.value("duration_seconds"); !duration.empty()) {
    int64_t seconds = 0;
    const auto [end, ec] =
        std::from_chars(duration.data(), duration.data() + duration.size(), seconds);
    if (ec != std::errc() || end != duration.data() + duration.size() || seconds < 900 ||
        seconds > 43200) {
      return errors::Error(
          fmt::format("kms: {} sets duration_seconds to {}, and a role session lasts 900 to "
                      "43200 seconds",
                      p.where("duration_seconds"), text::Quote(duration)));
    }
    request.duration_seconds = seconds;
  }
  ASSIGN_OR_RETURN(foundCredential source,
                   by_source ? fromCredentialSource(r, p) : fromSourceProfile(r, p));
  // Started only after the source is resolved, so a slow helper or an earlier role further down
  // the chain does not use up this exchange's two seconds. The resolution's own context still
  // bounds the total.
  const context::Cancellable limited = context::WithTimeout(r.ctx, kCredentialTimeout);
  ASSIGN_OR_RETURN(awsCredential assumed,
                   assumeRole(limited.context(), r.region, request, source.credential));
  // The source names nest, so --verbose shows the chain: role R of profile a, assumed with shared
  // credentials file, profile b.
  return foundCredential{std::move(assumed),
                         fmt::format("role {} of profile {}, assumed with {}", request.role_arn,
                                     p.name(), source.source)};
}

}  // namespace

// Both settings files are loaded although only the credentials section is used, so a config file
// that cannot be parsed fails this call too. A named profile that does not exist gives an empty
// key id here; the refusal is made in awsCredentials.
errors::Result<awsCredential> awsCredentialFromFile() {
  const chosenProfile profile = wantedProfile();
  ASSIGN_OR_RETURN(std::unique_ptr<awsSettings> settings, loadAWSSettings());
  const awsProfile p(*settings, profile.name);
  return keysOf(p.credentials(), profile.name, settings->credentials.path);
}

errors::Result<awsCredential> parseSharedCredentials(std::string_view text,
                                                     std::string_view profile,
                                                     std::string_view path) {
  ASSIGN_OR_RETURN(awsSections sections, parseAWSINI(text));
  const auto it = sections.find(profile);
  // A null section reads as one without settings, so an unknown profile gives an empty key id and
  // no error.
  return keysOf(it == sections.end() ? nullptr : &it->second, profile, path);
}

// Walks the sources in order and returns the first credential found. An error from a source ends
// the walk; only a source that was not configured is skipped. The trail is told of skipped sources
// and of the one used, so a new source should report to it as well.
errors::Result<awsCredential> awsCredentials(const context::Context& ctx, std::string_view region) {
  sourceTrail trail("AWS");
  // Comes before any file is read, so complete keys in the environment work even when the settings
  // files are broken.
  ASSIGN_OR_RETURN(std::optional<awsCredential> from_env, awsCredentialFromEnv());
  if (from_env) {
    trail.use("environment, AWS_ACCESS_KEY_ID");
    return std::move(*from_env);
  }
  trail.skip("environment", "AWS_ACCESS_KEY_ID is not set");

  const chosenProfile chosen = wantedProfile();
  ASSIGN_OR_RETURN(std::unique_ptr<awsSettings> settings, loadAWSSettings());
  const awsProfile profile(*settings, chosen.name);
  // Only a profile named by a variable has to exist. Without one, a missing default profile is
  // normal and the search goes on to the container and the instance.
  if (!chosen.variable.empty() && !profile.exists()) {
    return errors::Error(fmt::format(
        "kms: {} names the profile {}, and neither {} nor {} has it", chosen.variable,
        text::Quote(chosen.name),
        settings->credentials.path.empty() ? "~/.aws/credentials" : settings->credentials.path,
        settings->config.path.empty() ? "~/.aws/config" : settings->config.path));
  }
  // The chosen profile counts as visited from the start, so a chain that leads back to it is
  // caught.
  resolution r{.ctx = ctx, .region = region, .settings = *settings, .visited = {chosen.name}};
  // Tested before the profile's other sources, so a role_arn wins over static keys in the same
  // profile: those keys are used only if the profile reaches itself through source_profile.
  if (assumesRole(profile)) {
    ASSIGN_OR_RETURN(foundCredential found, assumeRoleOf(r, profile));
    trail.use(found.source);
    return std::move(found.credential);
  }
  ASSIGN_OR_RETURN(std::optional<foundCredential> found,
                   fromProfile(r, profile, /*use_env=*/true, &trail));
  if (found) {
    trail.use(found->source);
    return std::move(found->credential);
  }
  // A profile that names an IAM Identity Center session or portal without
  // an account and a role there names no identity korvane could sign as.
  for (const char* key : {"sso_session", "sso_start_url", "sso_region"}) {
    // Reached only when the profile gave no credential, so a profile that has sso_region next to
    // usable static keys has already returned.
    if (profile.has(key)) {
      return errors::Error(
          fmt::format("kms: {} sets {} and no sso_account_id and sso_role_name, so it names no "
                      "role to sign as",
                      profile.where(key), key));
    }
  }

  // Asked before the check on a named profile, so container credentials are still used when
  // AWS_PROFILE names an existing profile that holds none.
  ASSIGN_OR_RETURN(std::optional<foundCredential> container, awsContainerCredential(ctx));
  if (container) {
    trail.use(container->source);
    return std::move(container->credential);
  }
  // A profile the operator named is that identity or none: never the
  // instance's role instead.
  if (!chosen.variable.empty()) {
    return errors::Error(fmt::format(
        "kms: {} names the profile {}, which holds no credential korvane can use (keys, a role, a "
        "web identity, IAM Identity Center or a credential_process)",
        chosen.variable, text::Quote(chosen.name)));
  }
  if (metadataDisabled()) {
    return errors::Error(
        "kms: no AWS credentials in the environment or the default profile, and "
        "AWS_EC2_METADATA_DISABLED keeps korvane off the instance metadata service");
  }
  trail.skip("container", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and _FULL_URI are not set");

  // The limit begins at the request itself, so time spent on files and the sources before it is
  // not counted.
  const context::Cancellable limited = context::WithTimeout(ctx, kCredentialTimeout);
  ASSIGN_OR_RETURN(awsCredential from_instance, awsCredentialFromIMDS(limited.context()));
  trail.use("instance metadata service");
  return from_instance;
}

}  // namespace korvane::credentials
