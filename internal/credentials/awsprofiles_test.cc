// AWS profiles as botocore reads them, against fakes over TLS: roles
// assumed at STS (signed with the source's credential) through chains of
// source_profile and through credential_source, IAM Identity Center from
// the CLI's token cache, container credentials, and which file holds what.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/credentials/aws.h"
#include "internal/signing/backend/kms/fakes.h"
#include "internal/testing/status.h"

namespace korvane::credentials {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

namespace fakes = signing::backend::kms::fakes;
using cloudapi::outsideOverride;
using cloudapi::outsideTable;

using fakes::FakeCloud;
// Start of the role ARNs below; a role name is appended. The key id expected from an assumed role
// is ASIA- and that name, so role/first gives ASIA-first.
constexpr const char* kAccount = "arn:aws:iam::123456789012:role/";

// Every variable the AWS sources read, cleared before each case.
constexpr const char* kAWSVariables[] = {"AWS_ACCESS_KEY_ID",
                                         "AWS_SECRET_ACCESS_KEY",
                                         "AWS_SESSION_TOKEN",
                                         "AWS_SECURITY_TOKEN",
                                         "AWS_CREDENTIAL_EXPIRATION",
                                         "AWS_WEB_IDENTITY_TOKEN_FILE",
                                         "AWS_ROLE_ARN",
                                         "AWS_ROLE_SESSION_NAME",
                                         "AWS_SHARED_CREDENTIALS_FILE",
                                         "AWS_CONFIG_FILE",
                                         "AWS_PROFILE",
                                         "AWS_DEFAULT_PROFILE",
                                         "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                                         "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                                         "AWS_CONTAINER_AUTHORIZATION_TOKEN",
                                         "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
                                         "AWS_EC2_METADATA_DISABLED"};

// One run of the resolver, as Run() plays it. An empty want_error means success is expected and
// want_id is compared; otherwise want_id and want_line are ignored. The variables are set in the
// order given, so a later pair replaces an earlier one of the same name.
struct Case {
  const char* name;
  std::vector<std::pair<const char*, std::string>> env;
  std::string want_id;     // the credential used, or
  std::string want_error;  // the error's start
  std::string want_line;   // when set, what --verbose says
};

// Fixture for the profile tests. SetUp() points the resolver at the fake metadata service and
// tells the fake STS whose signatures to accept, Run() plays one Case, and assumed() reads back
// who signed which role request. The fakes last for the whole test, so their logs cover its cases
// in the order they ran.
class AWSProfilesTest : public fakes::FederatedTest {
 protected:
  // The base class goes first, as the address table changed here and the fake cloud are its own.
  // The other entries of the table stay as the base left them.
  void SetUp() override {
    FederatedTest::SetUp();
    outsideTable t = Table();
    t.aws_imds = imds_.URL();
    Apply(std::move(t));
    // A key id with its secret and session token. Long-term keys have an empty token; the
    // instance's key and the one traded for a web identity are temporary and come with one.
    cloud_.SetSTSCallers({{"DEV", {"DS", ""}},
                          {"SELF", {"SS", ""}},
                          {"ENV", {"ES", ""}},
                          {"INSTANCE", {"IS", "IT"}},
                          {FakeCloud::kSTSKeyID, {FakeCloud::kSTSSecret, FakeCloud::kSTSSession}}});
  }

  // Starts from a cleared environment, so cases do not depend on each other's variables. A failed
  // assertion returns from this helper and not from the test, so the cases after it still run. The
  // variables of the last case stay set afterwards.
  void Run(const Case& c) {
    SCOPED_TRACE(c.name);
    for (const char* name : kAWSVariables) SetEnv(name, std::nullopt);
    for (const auto& [name, value] : c.env) SetEnv(name, value);
    lines_.clear();
    const context::Cancellable ctx =
        context::WithTimeout(context::Context::Background(), std::chrono::seconds(10));
    auto got = awsCredentials(ctx.context(), FakeCloud::kSTSRegion);
    if (!c.want_error.empty()) {
      ASSERT_THAT(got, Not(IsOk())) << got->accessKeyID;
      EXPECT_TRUE(got.error().Text().starts_with(c.want_error)) << got.error().Text();
      EXPECT_EQ(got.error().Text().find("secret-"), std::string::npos);
      return;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->accessKeyID, c.want_id);
    if (!c.want_line.empty()) {
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_EQ(lines_[0], c.want_line);
    }
  }

  // The key id each AssumeRole was signed with, and its form, in order.
  std::vector<std::pair<std::string, std::string>> assumed() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : cloud_.Requests()) {
      // The ampersand in the prefix matters: without it Action=AssumeRoleWithWebIdentity would
      // match too, and those calls are not signed.
      if (r.method != "POST" || r.path != "/" || !r.body.starts_with("Action=AssumeRole&")) {
        continue;
      }
      const auto auth = r.headers.find("Authorization");
      std::string key = auth == r.headers.end() ? "" : auth->second;
      const size_t at = key.find("Credential=");
      // Cuts the key id from between "Credential=", which is 11 characters long, and the next
      // slash. In "AWS4-HMAC-SHA256 Credential=DEV/..." the match is at 17 and the slash at 31, so
      // 31 - 17 - 11 leaves the 3 characters of DEV. A request without the header is kept with an
      // empty key, so an unsigned call shows up in the list.
      key = at == std::string::npos ? "" : key.substr(at + 11, key.find('/', at) - at - 11);
      out.emplace_back(key, r.body);
    }
    return out;
  }

  // A member, so it is constructed before SetUp() asks for its URL.
  fakes::FakeIMDS imds_{"127.0.0.1", 0, "instance-role\n", "INSTANCE", "IS", "IT"};
};

TEST_F(AWSProfilesTest, RolesAssumedThroughSourceProfilesAndCredentialSources) {
  const std::string keys =
      WriteHomeFile("credentials",
                    "[dev]\naws_access_key_id = DEV\naws_secret_access_key = DS\n"
                    "[self]\naws_access_key_id = SELF\naws_secret_access_key = SS\n"
                    // A role in the credentials file is a role too.
                    "[in-credentials]\nrole_arn = " +
                        std::string(kAccount) + "keys\nsource_profile = dev\n");
  // A role profile gets its signing credential from source_profile or credential_source. The
  // profile second builds on first, which builds on the keys of dev. The profile self names itself
  // and finds its keys under the same name in the credentials file. The two loop profiles name
  // each other, and the source region-only exists but holds no credential.
  const std::string config = WriteHomeFile(
      "config",
      "[profile first]\nrole_arn = " + std::string(kAccount) +
          "first\nsource_profile = dev\n"
          "[profile second]\nrole_arn = " +
          kAccount +
          "second\nsource_profile = first\nexternal_id = ext-1\n"
          "role_session_name = deploy\nduration_seconds = 1800\n"
          "[profile self]\nrole_arn = " +
          kAccount +
          "self\nsource_profile = self\n"
          "[profile loop-a]\nrole_arn = " +
          kAccount + "a\nsource_profile = loop-b\n[profile loop-b]\nrole_arn = " + kAccount +
          "b\nsource_profile = loop-a\n"
          "[profile missing-source]\nrole_arn = " +
          kAccount +
          "m\nsource_profile = nowhere\n"
          "[profile both]\nrole_arn = " +
          kAccount +
          "both\nsource_profile = dev\ncredential_source = Environment\n"
          "[profile from-env]\nrole_arn = " +
          kAccount +
          "env\ncredential_source = Environment\n"
          "[profile from-instance]\nrole_arn = " +
          kAccount +
          "instance\ncredential_source = Ec2InstanceMetadata\n"
          "[profile from-container]\nrole_arn = " +
          kAccount +
          "container\ncredential_source = EcsContainer\n"
          "[profile bad-source]\nrole_arn = " +
          kAccount +
          "bad\ncredential_source = Ec2Instance\n"
          "[profile mfa]\nrole_arn = " +
          kAccount +
          "mfa\nsource_profile = dev\nmfa_serial = arn:aws:iam::123456789012:mfa/op\n"
          "[profile federated]\nrole_arn = " +
          kAccount + "ci\nweb_identity_token_file = " + token_ +
          "\n[profile web-source]\nrole_arn = " + kAccount +
          "webrole\nsource_profile = federated\n"
          "[profile region-only]\nregion = eu-west-1\n"
          "[profile empty-source]\nrole_arn = " +
          kAccount + "empty\nsource_profile = region-only\n[profile long]\nrole_arn = " + kAccount +
          "long\nsource_profile = dev\nduration_seconds = 90000\n");
  SetEnv("AWS_SHARED_CREDENTIALS_FILE", keys);
  SetEnv("AWS_CONFIG_FILE", config);
  // Run() clears the two file variables, so each case has to bring them along. They are put in
  // front of the case's own pairs, which could then still override them.
  const auto with = [&](std::vector<std::pair<const char*, std::string>> more) {
    more.insert(more.begin(), {{"AWS_SHARED_CREDENTIALS_FILE", keys}, {"AWS_CONFIG_FILE", config}});
    return more;
  };
  const std::string no_env = " (skipped environment: AWS_ACCESS_KEY_ID is not set)";
  // The reported line runs from the role that was asked for back to the credential that started
  // the chain, joined by "assumed with". The key id is that of the last role assumed: profile
  // second gives ASIA-second, although ASIA-first was fetched on the way.
  const Case cases[] = {
      {"a role assumed with a profile's keys", with({{"AWS_PROFILE", "first"}}), "ASIA-first", "",
       "AWS credentials: role " + std::string(kAccount) +
           "first of profile first, assumed with shared credentials file, profile dev" + no_env},
      {"a chain of two roles", with({{"AWS_PROFILE", "second"}}), "ASIA-second", "",
       "AWS credentials: role " + std::string(kAccount) +
           "second of profile second, assumed with role " + kAccount +
           "first of profile first, assumed with shared credentials file, profile dev" + no_env},
      {"a role in the credentials file", with({{"AWS_PROFILE", "in-credentials"}}), "ASIA-keys", "",
       ""},
      {"a profile that is its own source with keys", with({{"AWS_PROFILE", "self"}}), "ASIA-self",
       "", ""},
      {"a chain that comes back", with({{"AWS_PROFILE", "loop-a"}}), "",
       "kms: the source_profile chain loop-a → loop-b → loop-a comes back to a profile it has "
       "already followed",
       ""},
      {"a source profile that is not there", with({{"AWS_PROFILE", "missing-source"}}), "",
       "kms: the missing-source profile in " + config +
           " names the source_profile \"nowhere\", which neither " + keys + " nor " + config +
           " has",
       ""},
      {"a source profile without credentials", with({{"AWS_PROFILE", "empty-source"}}), "",
       "kms: the empty-source profile in " + config +
           " names the source_profile \"region-only\", which holds no credential",
       ""},
      {"both kinds of source", with({{"AWS_PROFILE", "both"}}), "",
       "kms: the both profile in " + config +
           " sets both source_profile and credential_source; keep one",
       ""},
      {"Environment with nothing there", with({{"AWS_PROFILE", "from-env"}}), "",
       "kms: the from-env profile in " + config +
           " sets credential_source = Environment, and AWS_ACCESS_KEY_ID is not set",
       ""},
      // The environment's keys come before any profile, as in botocore.
      {"the environment's keys before a role",
       with({{"AWS_PROFILE", "from-env"},
             {"AWS_ACCESS_KEY_ID", "ENV"},
             {"AWS_SECRET_ACCESS_KEY", "ES"}}),
       "ENV", "", ""},
      {"Ec2InstanceMetadata", with({{"AWS_PROFILE", "from-instance"}}), "ASIA-instance", "",
       "AWS credentials: role " + std::string(kAccount) +
           "instance of profile from-instance, assumed with the instance metadata service" +
           no_env},
      {"Ec2InstanceMetadata turned off",
       with({{"AWS_PROFILE", "from-instance"}, {"AWS_EC2_METADATA_DISABLED", "true"}}), "",
       "kms: the from-instance profile in " + config +
           " sets credential_source = Ec2InstanceMetadata, and AWS_EC2_METADATA_DISABLED keeps",
       ""},
      {"EcsContainer",
       with({{"AWS_PROFILE", "from-container"},
             {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/task"}}),
       "ASIA-container", "", ""},
      {"EcsContainer without a container", with({{"AWS_PROFILE", "from-container"}}), "",
       "kms: the from-container profile in " + config +
           " sets credential_source = EcsContainer, and neither",
       ""},
      {"a credential_source botocore does not know", with({{"AWS_PROFILE", "bad-source"}}), "",
       "kms: the bad-source profile in " + config +
           " sets credential_source = \"Ec2Instance\", which is none of",
       ""},
      {"a role that wants an MFA code", with({{"AWS_PROFILE", "mfa"}}), "",
       "kms: the mfa profile in " + config + " sets mfa_serial, and korvane does not ask", ""},
      {"a session longer than a role's", with({{"AWS_PROFILE", "long"}}), "",
       "kms: the long profile in " + config + " sets duration_seconds to \"90000\"", ""},
      {"a source profile's web identity", with({{"AWS_PROFILE", "web-source"}}), "ASIA-webrole", "",
       "AWS credentials: role " + std::string(kAccount) +
           "webrole of profile web-source, assumed with web identity of profile federated, role " +
           kAccount + "ci" + no_env},
  };
  // The order of the cases matters here, because the list of signers below is the log of this
  // whole loop.
  for (const Case& c : cases) Run(c);

  // What STS was asked, and with whose signature.
  const auto sent = assumed();
  std::vector<std::string> signers;
  for (const auto& [key, form] : sent) signers.push_back(key);
  // First signs with DEV. Second takes two calls, DEV for the first role and then ASIA-first for
  // the second. After that come in-credentials with DEV, self with SELF, then the instance, the
  // container and the key traded for a web identity. The refused cases and the one with the
  // environment's keys add nothing, so this also shows that they stopped before assuming a role.
  EXPECT_EQ(signers,
            (std::vector<std::string>{"DEV", "DEV", "ASIA-first", "DEV", "SELF", "INSTANCE",
                                      "ASIA-CONTAINER", FakeCloud::kSTSKeyID}));
  ASSERT_GE(sent.size(), 3u);
  EXPECT_TRUE(
      sent[0].second.starts_with("Action=AssumeRole&RoleArn=arn%3Aaws%3Aiam%3A%3A"
                                 "123456789012%3Arole%2Ffirst&RoleSessionName=korvane-"))
      << sent[0].second;
  // Index 2 is the second leg of the chain of two; index 1 is the call for its source. The whole
  // body is compared, which is possible because this profile sets its session name. External id
  // and duration come from the profile second, and the fields are in alphabetical order.
  EXPECT_EQ(sent[2].second,
            "Action=AssumeRole&DurationSeconds=1800&ExternalId=ext-1&RoleArn=arn%3Aaws%3Aiam%3A%3A"
            "123456789012%3Arole%2Fsecond&RoleSessionName=deploy&Version=2011-06-15");

  // STS's refusal names who asked for what.
  cloud_.SetFault(fakes::Fault::kTokenRefused);
  // Run after the signers were compared, so its request cannot add to that list. DEV in the
  // message is the key id that signed.
  Run({"STS refuses", with({{"AWS_PROFILE", "first"}}), "",
       "kms: AWS STS refused to let DEV assume " + std::string(kAccount) +
           "first (403): AccessDenied: not authorized to perform: sts:AssumeRole",
       ""});
}

TEST_F(AWSProfilesTest, IAMIdentityCenterFromTheCLIsCache) {
  // The profile sso takes its portal and region from a named session, while legacy carries them
  // itself. The rest are a session that does not exist, a region that contradicts the session's,
  // settings left out, and a profile with both a portal and keys, where CK would show that the
  // keys had won.
  const std::string config = WriteHomeFile(
      "config",
      "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\n"
      "sso_region = eu-west-1\n"
      "[profile sso]\nsso_session = corp\nsso_account_id = 111122223333\n"
      "sso_role_name = Deployer\n"
      "[profile legacy]\nsso_start_url = https://legacy.awsapps.com/start\n"
      "sso_region = us-east-1\nsso_account_id = 111122223333\nsso_role_name = Legacy\n"
      "[profile no-session]\nsso_session = nowhere\nsso_account_id = 1\nsso_role_name = x\n"
      "[profile mismatch]\nsso_session = corp\nsso_region = us-west-2\nsso_account_id = 1\n"
      "sso_role_name = x\n"
      "[profile incomplete]\nsso_start_url = https://corp.awsapps.com/start\n"
      "sso_account_id = 1\n"
      // botocore asks the portal before the profile's keys.
      "[profile sso-and-keys]\nsso_session = corp\nsso_account_id = 111122223333\n"
      "sso_role_name = Deployer\naws_access_key_id = CK\naws_secret_access_key = CS\n");
  // The CLI names its cache files by the SHA-1 of the session's name, or of
  // the start URL for the legacy keys.
  const std::string session_cache = ".aws/sso/cache/ee0bfd2552fbd840c02cc48b6e823320543c450f.json";
  const std::string legacy_cache = ".aws/sso/cache/79e435d7a515078e81c9dffc35f38d5687ebd3a7.json";
  // Writes a token file, replacing an earlier one of the same name, so the later steps can change
  // the token or its expiry. The startUrl and region inside are the same for both files, also for
  // the legacy profile, whose own settings differ.
  const auto cache = [&](const std::string& file, const std::string& token,
                         const std::string& expires) {
    return WriteHomeFile(file,
                         "{\"startUrl\": \"https://corp.awsapps.com/start\", "
                         "\"region\": \"eu-west-1\", \"accessToken\": \"" +
                             token + "\", \"expiresAt\": \"" + expires + "\"}");
  };
  const std::string session_path =
      cache(session_cache, FakeCloud::kSSOToken, "2099-01-01T00:00:00Z");
  // Older versions of the CLI wrote "UTC" for "Z".
  cache(legacy_cache, FakeCloud::kSSOToken, "2099-01-01T00:00:00UTC");
  const auto named = [&](const char* profile) {
    return std::vector<std::pair<const char*, std::string>>{{"AWS_CONFIG_FILE", config},
                                                            {"AWS_PROFILE", profile}};
  };
  // The three successes end in the role name, Deployer or Legacy, which shows whose settings were
  // used. The three refusals concern the config file alone and are to name the profile and the
  // file.
  const Case cases[] = {
      {"an sso-session", named("sso"), "ASIA-SSO-Deployer", "",
       "AWS credentials: IAM Identity Center, profile sso, role Deployer in account 111122223333 "
       "(skipped environment: AWS_ACCESS_KEY_ID is not set; web identity: "
       "AWS_WEB_IDENTITY_TOKEN_FILE is not set)"},
      {"the legacy keys", named("legacy"), "ASIA-SSO-Legacy", "", ""},
      {"before the profile's keys", named("sso-and-keys"), "ASIA-SSO-Deployer", "", ""},
      {"an sso-session that is not there", named("no-session"), "",
       "kms: the no-session profile in " + config + " names the sso-session \"nowhere\", and " +
           config + " has no [sso-session nowhere] section",
       ""},
      {"a region other than the session's", named("mismatch"), "",
       "kms: the mismatch profile in " + config +
           " sets sso_region to another value than its sso-session \"corp\" does",
       ""},
      {"settings missing", named("incomplete"), "",
       "kms: the incomplete profile in " + config +
           " is set up for IAM Identity Center and lacks sso_region, sso_role_name",
       ""},
  };
  for (const Case& c : cases) Run(c);
  const auto asked = [&] {
    std::vector<fakes::Recorded> out;
    for (const auto& r : cloud_.Requests()) {
      if (r.path.starts_with("/federation/credentials")) out.push_back(r);
    }
    return out;
  };
  // One portal request for each of the three successes, so the refused profiles did not get as far
  // as asking.
  ASSERT_EQ(asked().size(), 3u);
  EXPECT_EQ(asked()[0].path, "/federation/credentials?account_id=111122223333&role_name=Deployer");
  EXPECT_EQ(asked()[0].headers.at("x-amz-sso_bearer_token"), FakeCloud::kSSOToken);

  // No browser login: a token that is missing, expired or refused says
  // what to run.
  const std::string login = ": run aws sso login --profile sso";
  // The token itself is still the one the portal takes; just the date in the file is past, so the
  // refusal has to come from reading the cache.
  cache(session_cache, FakeCloud::kSSOToken, "2020-01-01T00:00:00Z");
  Run({"an expired token", named("sso"), "",
       "kms: the IAM Identity Center token for profile sso in " + session_path + " has expired" +
           login,
       ""});
  // The reverse: the date is good and the token is not, so it has to be sent before the portal can
  // refuse it.
  cache(session_cache, "revoked", "2099-01-01T00:00:00Z");
  Run({"a revoked token", named("sso"), "",
       "kms: the IAM Identity Center token for profile sso was refused by the portal" + login, ""});
  // If the file stayed, the next run would meet the revoked token and test the wrong thing.
  ASSERT_EQ(::unlink(session_path.c_str()), 0);
  Run({"no token", named("sso"), "",
       "kms: the IAM Identity Center token for profile sso is not cached in " + session_path +
           login,
       ""});
  // The three from before and the revoked token's make four. The expired and the missing token
  // were refused without asking the portal.
  EXPECT_EQ(asked().size(), 4u);
}

TEST_F(AWSProfilesTest, ContainerCredentials) {
  cloud_.SetContainerToken("Bearer pod-identity");
  // The newline at the end must not reach the header. The count of exact matches below would be
  // one short if it did.
  const std::string token_file = WriteHomeFile("pod-token", "Bearer pod-identity\n");
  const std::string full = http_->url("/v2/credentials/full");
  // In the second case the variable holds a wrong token, so success shows that the file was used.
  // Put behind a host, a relative URI that begins with @ would turn that host into user
  // information and what follows into the host, hence the demand for a path. A line break in the
  // token would begin a new header line in the request.
  const Case cases[] = {
      {"a relative URI with the token",
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/task"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer pod-identity"}},
       "ASIA-CONTAINER",
       "",
       "AWS credentials: container credentials, AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (skipped "
       "environment: AWS_ACCESS_KEY_ID is not set; web identity: AWS_WEB_IDENTITY_TOKEN_FILE is "
       "not set; shared credentials file: no access key id for profile default; config file: no "
       "credential_process or web identity for profile default)"},
      {"a full URI on loopback with the token's file before the variable",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", full},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong"}},
       "ASIA-CONTAINER",
       "",
       ""},
      {"the relative URI wins",
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/task"},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/never"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer pod-identity"}},
       "ASIA-CONTAINER",
       "",
       ""},
      {"a token the endpoint refuses",
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/task"}},
       "",
       "kms: the container credentials endpoint (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI) answered "
       "401",
       ""},
      {"a relative URI that is no path",
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "@192.0.2.1/v2"}},
       "",
       "kms: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is \"@192.0.2.1/v2\", which is not a path",
       ""},
      {"plain http elsewhere",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}},
       "",
       "kms: AWS_CONTAINER_CREDENTIALS_FULL_URI is \"http://192.0.2.1/creds\": plain http is only "
       "sent to",
       ""},
      {"a token with a line break",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", full},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer a\r\nX-Injected: 1"}},
       "",
       "kms: the container authorization token holds a line break",
       ""},
  };
  for (const Case& c : cases) Run(c);
  size_t with_token = 0;
  for (const auto& r : cloud_.Requests()) {
    if (!r.path.starts_with("/v2/credentials/")) continue;
    const auto auth = r.headers.find("Authorization");
    // Counts exact matches, so a header with a stray newline or another token does not count.
    // Three are expected, one for each success; the case without a token does reach the endpoint
    // and is answered 401, but carries no such header.
    with_token += auth != r.headers.end() && auth->second == "Bearer pod-identity" ? 1U : 0U;
    EXPECT_NE(r.path, "/never");
  }
  EXPECT_EQ(with_token, 3u);
  // Once container credentials are configured, a failure there is final and does not lead on to
  // the instance.
  EXPECT_TRUE(imds_.Requests().empty());
}

TEST(ContainerURLTest, OnlyTheAddressesBotocoreAllows) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://creds.example.com/v1", true},
      {"http://169.254.170.2/v2/credentials/x", true},
      {"http://169.254.170.23/v1/credentials", true},
      {"http://[fd00:ec2::23]/v1/credentials", true},
      {"http://[fd00:ec2:0::23]:80/v1/credentials", true},
      {"http://127.0.0.1:8080/creds", true},
      {"http://127.9.8.7/creds", true},
      {"http://[::1]:8080/creds", true},
      {"http://localhost/creds", false},
      {"http://169.254.169.254/latest/meta-data/", false},
      {"http://169.254.170.3/creds", false},
      {"http://192.0.2.1/creds", false},
      {"http://[fd00:ec2::254]/creds", false},
      {"http://127.0.0.1.example.com/creds", false},
      {"ftp://169.254.170.2/creds", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(containerURLAllowed(c.url).ok(), c.allowed);
  }
}

// Which file holds what, as botocore reads the two files.
TEST_F(AWSProfilesTest, WhichFileHoldsWhat) {
  SetEnv("PATH", "/usr/bin:/bin");
  // The helper answers only to exactly these first three arguments, so PROC proves that the
  // continued line was read and split correctly.
  const std::string helper = WriteHomeFile(
      "helper",
      "#!/bin/sh\n[ \"$1\" = --profile ] && [ \"$2\" = ci ] && [ \"$3\" = --long ] || exit 9\n"
      "echo '{\"Version\":1,\"AccessKeyId\":\"PROC\",\"SecretAccessKey\":\"PS\"}'\n");
  chmod(helper.c_str(), 0700);
  // Each of these two files has its section written the way the other file wants it. The keys in
  // them are complete, so a reader that mixed up the two forms would succeed with AK instead of
  // refusing.
  const std::string prefixed =
      WriteHomeFile("prefixed", "[profile ops]\naws_access_key_id=AK\naws_secret_access_key=SK\n");
  const std::string unprefixed =
      WriteHomeFile("unprefixed", "[ops]\naws_access_key_id=AK\naws_secret_access_key=SK\n");
  // The value goes on in the indented second line. The break has to act as a space between
  // arguments, making --long the third.
  const std::string process_in_keys = WriteHomeFile(
      "process-in-keys", "[ci]\ncredential_process = " + helper + " --profile ci\n  --long\n");
  const std::string twice =
      WriteHomeFile("twice",
                    "[profile ci]\naws_access_key_id = A\n[profile other]\n[profile ci]\n"
                    "aws_secret_access_key = B\n");
  // The two files reached through ~ use different key ids for the same profile name, TILDE and
  // TILDEKEYS, so the id tells which variable was expanded.
  WriteHomeFile("custom-config",
                "[profile tilde]\naws_access_key_id = TILDE\n"
                "aws_secret_access_key = TS\n");
  WriteHomeFile("custom-keys",
                "[tilde]\naws_access_key_id = TILDEKEYS\naws_secret_access_key = TK\n");
  const std::string empty = WriteHomeFile("empty", "");
  const Case cases[] = {
      {"[profile NAME] in the credentials file is another profile",
       {{"AWS_SHARED_CREDENTIALS_FILE", prefixed},
        {"AWS_CONFIG_FILE", empty},
        {"AWS_PROFILE", "ops"}},
       "",
       "kms: AWS_PROFILE names the profile \"ops\", and neither",
       ""},
      {"[NAME] in the config file is no profile",
       {{"AWS_SHARED_CREDENTIALS_FILE", empty},
        {"AWS_CONFIG_FILE", unprefixed},
        {"AWS_PROFILE", "ops"}},
       "",
       "kms: AWS_PROFILE names the profile \"ops\", and neither",
       ""},
      {"a credential_process in the credentials file, continued on an indented line",
       {{"AWS_SHARED_CREDENTIALS_FILE", process_in_keys},
        {"AWS_CONFIG_FILE", empty},
        {"AWS_PROFILE", "ci"}},
       "PROC",
       "",
       ""},
      {"a repeated section",
       {{"AWS_CONFIG_FILE", twice}, {"AWS_PROFILE", "ci"}},
       "",
       "kms: reading " + twice + ": line 4: the section [profile ci] appears a second time",
       ""},
      {"~ in AWS_CONFIG_FILE",
       {{"AWS_CONFIG_FILE", "~/custom-config"}, {"AWS_PROFILE", "tilde"}},
       "TILDE",
       "",
       "AWS credentials: config file, profile tilde (skipped environment: AWS_ACCESS_KEY_ID is not "
       "set; web identity: AWS_WEB_IDENTITY_TOKEN_FILE is not set; shared credentials file: no "
       "access key id for profile tilde)"},
      {"~ in AWS_SHARED_CREDENTIALS_FILE",
       {{"AWS_SHARED_CREDENTIALS_FILE", "~/custom-keys"}, {"AWS_PROFILE", "tilde"}},
       "TILDEKEYS",
       "",
       ""},
      {"AWS_SECURITY_TOKEN before AWS_SESSION_TOKEN",
       {{"AWS_ACCESS_KEY_ID", "ENV"},
        {"AWS_SECRET_ACCESS_KEY", "ES"},
        {"AWS_SESSION_TOKEN", "NEW"},
        {"AWS_SECURITY_TOKEN", "OLD"}},
       "ENV",
       "",
       ""},
      {"AWS_CREDENTIAL_EXPIRATION already past",
       {{"AWS_ACCESS_KEY_ID", "ENV"},
        {"AWS_SECRET_ACCESS_KEY", "ES"},
        {"AWS_CREDENTIAL_EXPIRATION", "2001-01-01T00:00:00Z"}},
       "",
       "kms: AWS_CREDENTIAL_EXPIRATION says this is a credential that has expired",
       ""},
  };
  for (const Case& c : cases) Run(c);

  // The older name's token is the one used.
  for (const char* name : kAWSVariables) SetEnv(name, std::nullopt);
  // Set up by hand because Run() compares the key id and not the session token, so its case passes
  // whichever of the two tokens is taken.
  SetEnv("AWS_ACCESS_KEY_ID", "ENV");
  SetEnv("AWS_SECRET_ACCESS_KEY", "ES");
  SetEnv("AWS_SESSION_TOKEN", "NEW");
  SetEnv("AWS_SECURITY_TOKEN", "OLD");
  auto got = awsCredentials(context::Context::Background(), FakeCloud::kSTSRegion);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->sessionToken.view(), "OLD");
}

}  // namespace
}  // namespace korvane::credentials
