// AWS credentials beyond keys: a web identity traded at a fake STS over TLS
// (the form it checks, the XML it answers, hostile answers), the config
// file's web identity and credential_process (a real script), and where
// they stand among the other sources, as --verbose reports it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/credentials/aws.h"
#include "internal/credentials/sts.h"
#include "internal/credentials/xml.h"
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
// The ARN given in AWS_ROLE_ARN and in role_arn. It exercises the form's encoding as well, since
// its colons go out as %3A and its slash as %2F.
constexpr const char* kRole = "arn:aws:iam::123456789012:role/ci";

// Fixture that runs the resolver against the fake cloud. A test sets variables and files, calls
// resolve(), and then checks the credential or error, the requests the fake recorded, and lines_,
// which holds what --verbose reported. Requests and lines pile up over the calls of one test, so a
// loop over cases has to clear lines_ and compare request counts.
class AWSFederatedTest : public fakes::FederatedTest {
 protected:
  // Each call gets a fresh deadline, so one test can resolve repeatedly with different variables.
  // Tests that must tell the caller's deadline from a shorter one inside the resolver pass their
  // own limit.
  static errors::Result<awsCredential> resolve(
      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const context::Cancellable ctx = context::WithTimeout(context::Context::Background(), limit);
    return awsCredentials(ctx.context(), "eu-central-1");
  }
  // Picks the STS calls out of the fake's log by method and path, in order of arrival. The log
  // spans the whole test: after two calls of resolve(), index 1 is the second call's form.
  std::vector<fakes::Recorded> stsRequests() const {
    std::vector<fakes::Recorded> out;
    for (const auto& r : cloud_.Requests()) {
      if (r.method == "POST" && r.path == "/") out.push_back(r);
    }
    return out;
  }
  // A script in HOME that is run as a credential helper.
  std::string script(const std::string& name, const std::string& body) {
    // The interpreter line is added here, so body is plain shell text. Writing the same name again
    // replaces the script, which lets CredentialProcessFailures reuse one path for its cases.
    const std::string path = WriteHomeFile(name, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0700);
    return path;
  }
};

TEST_F(AWSFederatedTest, WebIdentityFromTheEnvironment) {
  SetEnv("AWS_WEB_IDENTITY_TOKEN_FILE", token_);
  SetEnv("AWS_ROLE_ARN", kRole);
  auto got = resolve();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->accessKeyID, FakeCloud::kSTSKeyID);
  EXPECT_EQ(got->secretAccessKey.view(), FakeCloud::kSTSSecret);
  EXPECT_EQ(got->sessionToken.view(), FakeCloud::kSTSSession);

  SetEnv("AWS_ROLE_SESSION_NAME", "pipeline 42");
  ASSERT_THAT(resolve(), IsOk());
  const auto sent = stsRequests();
  // One request for each call, so the second neither reused the first answer nor sent an extra
  // one. Stopping here protects the indexing below.
  ASSERT_EQ(sent.size(), 2u);
  // The form, unsigned, its fields in order; the session name generated
  // first, then the one given.
  const std::string tail = "&Version=2011-06-15&WebIdentityToken=eyJ.fake-federated-token";
  // The session name is compared up to korvane- because the rest is generated. The fields after it
  // are compared from the end of the body, so the two checks pin the order without knowing the
  // generated part.
  EXPECT_TRUE(sent[0].body.starts_with(
      "Action=AssumeRoleWithWebIdentity&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fci"
      "&RoleSessionName=korvane-"))
      << sent[0].body;
  EXPECT_TRUE(sent[0].body.ends_with(tail)) << sent[0].body;
  EXPECT_NE(sent[1].body.find("&RoleSessionName=pipeline+42&"), std::string::npos);
  EXPECT_EQ(sent[0].headers.count("Authorization"), 0u);
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.front(),
            "AWS credentials: web identity, role arn:aws:iam::123456789012:role/ci (skipped "
            "environment: AWS_ACCESS_KEY_ID is not set)");
}

// The sources carry distinct key ids (ENV, FILE, PROC, CK and the fake STS's own), so the id tells
// which one was used, and the reported line tells which were passed over before it and why.
TEST_F(AWSFederatedTest, OrderOfTheSources) {
  const std::string keys =
      WriteHomeFile("credentials", "[default]\naws_access_key_id=FILE\naws_secret_access_key=FS\n");
  const std::string process =
      script("process",
             "echo '{\"Version\": 1, \"AccessKeyId\": \"PROC\", \"SecretAccessKey\": \"PS\"}'\n");
  const std::string config_process =
      WriteHomeFile("config-process", "[profile ci]\ncredential_process = " + process + "\n");
  // One profile holding a process, a web identity and static keys together. A wrong precedence
  // inside the profile shows as PROC or CK where the STS key id is expected.
  const std::string config_both = WriteHomeFile(
      "config-both", "[profile ci]\ncredential_process = " + process + "\nrole_arn = " + kRole +
                         "\nweb_identity_token_file = " + token_ +
                         "\naws_access_key_id = CK\naws_secret_access_key = CS\n");
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string want_id;
    std::string want_line;
  };
  const std::string no_env = "environment: AWS_ACCESS_KEY_ID is not set";
  const std::string no_web = "web identity: AWS_WEB_IDENTITY_TOKEN_FILE is not set";
  const std::string no_file = "shared credentials file: no access key id for profile ci";
  // The skipped list shows where a source stands. The credential_process case expects the
  // environment, the web identity and the credentials file before it. The profile's web identity
  // expects the environment alone, so it is found at the web identity step, before the credentials
  // file is tried.
  const Case cases[] = {
      {"keys in the environment come first",
       {{"AWS_ACCESS_KEY_ID", "ENV"},
        {"AWS_SECRET_ACCESS_KEY", "ES"},
        {"AWS_WEB_IDENTITY_TOKEN_FILE", token_},
        {"AWS_ROLE_ARN", kRole}},
       "ENV",
       "AWS credentials: environment, AWS_ACCESS_KEY_ID"},
      {"a web identity before the credentials file",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", token_},
        {"AWS_ROLE_ARN", kRole},
        {"AWS_SHARED_CREDENTIALS_FILE", keys},
        {"AWS_PROFILE", "default"}},
       FakeCloud::kSTSKeyID,
       "AWS credentials: web identity, role " + std::string(kRole) + " (skipped " + no_env + ")"},
      {"the credentials file before the config file",
       {{"AWS_SHARED_CREDENTIALS_FILE", keys}, {"AWS_CONFIG_FILE", config_process}},
       "FILE",
       "AWS credentials: shared credentials file, profile default (skipped " + no_env + "; " +
           no_web + ")"},
      {"the config file's credential_process",
       {{"AWS_CONFIG_FILE", config_process}, {"AWS_PROFILE", "ci"}},
       "PROC",
       "AWS credentials: credential_process of profile ci (skipped " + no_env + "; " + no_web +
           "; " + no_file + ")"},
      {"the profile's web identity before its keys and its process",
       {{"AWS_CONFIG_FILE", config_both}, {"AWS_PROFILE", "ci"}},
       FakeCloud::kSTSKeyID,
       "AWS credentials: web identity of profile ci, role " + std::string(kRole) + " (skipped " +
           no_env + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unsets what an earlier case, or the shell that started the tests, left behind. A leftover
    // AWS_ACCESS_KEY_ID would win over the sources the next case sets.
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_WEB_IDENTITY_TOKEN_FILE",
          "AWS_ROLE_ARN", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE", "AWS_PROFILE"}) {
      SetEnv(name, std::nullopt);
    }
    for (const auto& [name, value] : c.env) SetEnv(name, value);
    lines_.clear();
    auto got = resolve();
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->accessKeyID, c.want_id);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], c.want_line);
  }
}

// What the operator named is used or refused, naming it; the instance's own
// role is asked only when nothing was named.
TEST_F(AWSFederatedTest, ExplicitChoiceIsHonouredOrRefused) {
  // Hands out the key id INSTANCE and records its requests. Its URL goes into a copy of the
  // address table, which Apply then puts in force, so the resolver asks this fake and the test can
  // tell whether it did.
  fakes::FakeIMDS imds("127.0.0.1", 0, "instance-role\n", "INSTANCE", "IS", "IT");
  outsideTable t = Table();
  t.aws_imds = imds.URL();
  Apply(std::move(t));
  // This is the default place under HOME, read by cases that name no file. The default profile
  // holds complete keys, so a resolver that fell back from a misspelt name would return DEFAULT
  // where an error is expected.
  const std::string keys =
      WriteHomeFile(".aws/credentials",
                    "[default]\naws_access_key_id=DEFAULT\naws_secret_access_key=DS\n"
                    "[dev]\naws_access_key_id=DEV\naws_secret_access_key=VS\n"
                    "[prod]\naws_access_key_id=PROD\naws_secret_access_key=PS\n");
  const std::string config = WriteHomeFile(
      ".aws/config",
      "[profile chained]\nrole_arn = " + std::string(kRole) +
          "\nsource_profile = dev\n"
          "[profile instance]\nrole_arn = " +
          kRole +
          "\ncredential_source = Ec2InstanceMetadata\n"
          "[profile sso]\nsso_session = corp\nsso_account_id = 1\n"
          "[profile legacy-sso]\nsso_start_url = https://corp.awsapps.com/start\n"
          "[profile role-only]\nrole_arn = " +
          kRole +
          "\n"
          "[profile region-only]\nregion = eu-central-1\n"
          "[profile config-keys]\naws_access_key_id = CONFIG\naws_secret_access_key = CS\n");
  const std::string sso_default =
      WriteHomeFile("sso-default", "[default]\nsso_session = corp\nregion = eu-west-1\n");
  // Pointing both file variables here hides the files under .aws, whose default keys would
  // otherwise answer before the container or the instance is considered.
  const std::string empty = WriteHomeFile("empty", "");
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string want_id;     // the credential used, or
    std::string want_error;  // the error's start
  };
  // Errors are given by their beginning, up to the variable, profile or file they have to name.
  // With AWS_DEFAULT_PROFILE misspelt, AWS_PROFILE still names a good profile, and the refusal
  // shows that it is no fallback. Port 1 on loopback serves as a place where nothing is expected
  // to answer, so the proxy case succeeds only when the proxy is bypassed.
  const Case cases[] = {
      {"AWS_PROFILE picks its profile", {{"AWS_PROFILE", "dev"}}, "DEV", ""},
      {"AWS_DEFAULT_PROFILE wins over AWS_PROFILE, as botocore reads them",
       {{"AWS_PROFILE", "dev"}, {"AWS_DEFAULT_PROFILE", "prod"}},
       "PROD",
       ""},
      {"a misspelt profile is refused",
       {{"AWS_PROFILE", "prdo"}},
       "",
       "kms: AWS_PROFILE names the profile \"prdo\", and neither " + keys + " nor " + config +
           " has it"},
      {"a misspelt default profile is refused",
       {{"AWS_DEFAULT_PROFILE", "prdo"}, {"AWS_PROFILE", "dev"}},
       "",
       "kms: AWS_DEFAULT_PROFILE names the profile \"prdo\""},
      {"an sso-session that is not there",
       {{"AWS_PROFILE", "sso"}},
       "",
       "kms: the sso profile in " + config + " names the sso-session \"corp\", and " + config +
           " has no [sso-session corp] section"},
      {"a portal without an account and a role",
       {{"AWS_PROFILE", "legacy-sso"}},
       "",
       "kms: the legacy-sso profile in " + config +
           " sets sso_start_url and no sso_account_id and sso_role_name"},
      {"an SSO default profile, not named, is refused too",
       {{"AWS_CONFIG_FILE", sso_default}, {"AWS_SHARED_CREDENTIALS_FILE", empty}},
       "",
       "kms: the default profile in " + sso_default + " sets sso_session"},
      {"role_arn without a way to assume it",
       {{"AWS_PROFILE", "role-only"}},
       "",
       "kms: the role-only profile in " + config + " sets role_arn and no web_identity_token_file"},
      {"a named profile without credentials",
       {{"AWS_PROFILE", "region-only"}},
       "",
       "kms: AWS_PROFILE names the profile \"region-only\", which holds no credential korvane "
       "can use"},
      {"keys in the config file", {{"AWS_PROFILE", "config-keys"}}, "CONFIG", ""},
      {"a token file without a role",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", token_}},
       "",
       "kms: AWS_WEB_IDENTITY_TOKEN_FILE names a web identity token file and no role"},
      {"a key id without a secret",
       {{"AWS_ACCESS_KEY_ID", "ENV"}},
       "",
       "kms: AWS_ACCESS_KEY_ID is set and AWS_SECRET_ACCESS_KEY is not"},
      {"AWS_SECURITY_TOKEN is the session token's older name",
       {{"AWS_ACCESS_KEY_ID", "ENV"},
        {"AWS_SECRET_ACCESS_KEY", "ES"},
        {"AWS_SECURITY_TOKEN", "OLD"}},
       "ENV",
       ""},
      {"container credentials before the instance's",
       {{"AWS_SHARED_CREDENTIALS_FILE", empty},
        {"AWS_CONFIG_FILE", empty},
        {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/x"}},
       "ASIA-CONTAINER",
       ""},
      {"container credentials that do not answer are no reason to ask the instance",
       {{"AWS_SHARED_CREDENTIALS_FILE", empty},
        {"AWS_CONFIG_FILE", empty},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:1/creds"}},
       "",
       "kms: the container credentials endpoint (AWS_CONTAINER_CREDENTIALS_FULL_URI) did not "
       "answer: "},
      {"the metadata service turned off",
       {{"AWS_SHARED_CREDENTIALS_FILE", empty},
        {"AWS_CONFIG_FILE", empty},
        {"AWS_EC2_METADATA_DISABLED", "True"}},
       "",
       "kms: no AWS credentials in the environment or the default profile, and "
       "AWS_EC2_METADATA_DISABLED keeps korvane off the instance metadata service"},
      {"nothing named: the instance's role",
       {{"AWS_SHARED_CREDENTIALS_FILE", empty}, {"AWS_CONFIG_FILE", empty}},
       "INSTANCE",
       ""},
      // Never through a proxy, which would be handed the credential.
      {"the instance's role past a proxy setting",
       {{"AWS_SHARED_CREDENTIALS_FILE", empty},
        {"AWS_CONFIG_FILE", empty},
        {"http_proxy", "http://127.0.0.1:1"},
        {"HTTP_PROXY", "http://127.0.0.1:1"},
        {"no_proxy", ""},
        {"NO_PROXY", ""}},
       "INSTANCE",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy variables are not in this list, so the case that sets them stands last, where no
    // other case inherits them.
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SECURITY_TOKEN",
          "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_SHARED_CREDENTIALS_FILE",
          "AWS_CONFIG_FILE", "AWS_PROFILE", "AWS_DEFAULT_PROFILE",
          "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
          "AWS_EC2_METADATA_DISABLED"}) {
      SetEnv(name, std::nullopt);
    }
    for (const auto& [name, value] : c.env) SetEnv(name, value);
    // The fake's log grows from case to case, so "not asked" is measured against the count before
    // the call.
    const size_t asked = imds.Requests().size();
    auto got = resolve();
    if (!c.want_error.empty()) {
      // The streamed message is evaluated only when the assertion fails, which is when got does
      // hold a credential, so reading through it is valid there.
      ASSERT_THAT(got, Not(IsOk())) << got->accessKeyID;
      EXPECT_TRUE(got.error().Text().starts_with(c.want_error)) << got.error().Text();
      // A refusal must come before the instance is asked. The STS check can cover the whole test
      // so far, because no case here gets as far as trading a token.
      EXPECT_EQ(imds.Requests().size(), asked);
      EXPECT_TRUE(stsRequests().empty());
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->accessKeyID, c.want_id);
    if (c.want_id == "ENV") {
      EXPECT_EQ(got->sessionToken.view(), "OLD");
    }
    if (c.want_id != "INSTANCE") {
      EXPECT_EQ(imds.Requests().size(), asked);
    }
  }
}

TEST_F(AWSFederatedTest, HostileOrFailingSTSAnswers) {
  SetEnv("AWS_WEB_IDENTITY_TOKEN_FILE", token_);
  SetEnv("AWS_ROLE_ARN", kRole);
  // Each entity is ten copies of the one before: lol2 is 10 times lol, lol3 is 100 times, and lol9
  // is 100,000,000 times, or 300 million bytes for one key id. The rest has the expected shape, so
  // the refusal must come from the document type and not from missing fields.
  const std::string laughs =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n"
      " <!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
      " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
      " <!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
      " <!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">\n"
      " <!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">\n"
      " <!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">\n"
      " <!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">\n"
      " <!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">\n]>\n"
      "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
      "<AccessKeyId>&lol9;</AccessKeyId><SecretAccessKey>s</SecretAccessKey>"
      "<SessionToken>t</SessionToken></Credentials></AssumeRoleWithWebIdentityResult>"
      "</AssumeRoleWithWebIdentityResponse>";
  const std::string external =
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
      "<AccessKeyId>&x;</AccessKeyId><SecretAccessKey>s</SecretAccessKey><SessionToken>t"
      "</SessionToken></Credentials></AssumeRoleWithWebIdentityResult>"
      "</AssumeRoleWithWebIdentityResponse>";
  const std::string not_expected = "kms: the AWS STS response is not the XML this expects: ";
  // An answer given here is sent with Fault::kNone. Where it is std::nullopt, the fault shapes
  // what the fake sends by itself.
  struct Case {
    const char* name;
    fakes::Fault fault;
    std::optional<std::string> answer;
    std::string want;  // the error's start
  };
  // The huge body is well-formed, 200,000 spaces against a bound of 65,536 bytes, so its length is
  // what the refusal must name. In the last case the newline and tab of the STS message are
  // expected as a backslash and a letter.
  const Case cases[] = {
      {"billion laughs", fakes::Fault::kNone, laughs,
       not_expected + "the answer declares a document type"},
      {"an external entity", fakes::Fault::kNone, external,
       not_expected + "the answer declares a document type"},
      {"a huge body", fakes::Fault::kNone,
       "<AssumeRoleWithWebIdentityResponse>" + std::string(200000, ' ') +
           "</AssumeRoleWithWebIdentityResponse>",
       not_expected + "the answer is longer than 65536 bytes"},
      {"not XML", fakes::Fault::kNone, "{\"Credentials\": {}}",
       not_expected + "the answer is not well-formed XML"},
      {"cut inside the secret", fakes::Fault::kNone,
       "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
       "<SecretAccessKey>half-a-secr",
       not_expected + "the answer is not well-formed XML"},
      {"another document", fakes::Fault::kNone, "<AssumeRoleResponse/>",
       not_expected + "the answer is not an AssumeRoleWithWebIdentityResponse"},
      {"no session token", fakes::Fault::kNoToken, std::nullopt,
       not_expected +
           "the answer's Credentials lack an AccessKeyId, a SecretAccessKey or a SessionToken"},
      {"an error answer, escaped", fakes::Fault::kTokenRefused, std::nullopt,
       "kms: AWS STS refused the web identity (400): InvalidIdentityToken: Couldn't retrieve "
       "verification key from your identity provider\\n\\tsee the logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.SetFault(c.fault);
    cloud_.SetSTSAnswer(c.answer);
    auto got = resolve();
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
    // The error may end up in a log or on a terminal. It must hold neither the fake's secret nor
    // the piece of one in the cut answer, and no raw escape, newline or tab character.
    EXPECT_EQ(got.error().Text().find(FakeCloud::kSTSSecret), std::string::npos);
    EXPECT_EQ(got.error().Text().find("half-a"), std::string::npos);
    EXPECT_EQ(got.error().Text().find_first_of("\x1b\n\t"), std::string::npos);
  }
}

TEST_F(AWSFederatedTest, TokenFileThatNeverEndsStopsAtTheLimit) {
  // Nothing writes to this FIFO, so a plain blocking open would wait for a writer without end.
  const std::string fifo = home_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  SetEnv("AWS_WEB_IDENTITY_TOKEN_FILE", fifo);
  SetEnv("AWS_ROLE_ARN", kRole);
  const auto start = std::chrono::steady_clock::now();
  // The caller allows 30 seconds and the test demands an end within 20, so the deadline in the
  // error has to be a shorter one that applies to the read itself. A caller's limit under 20
  // seconds could not tell the two apart.
  auto got = resolve(std::chrono::seconds(30));
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_TRUE(
      got.error().Text().starts_with("kms: reading the token in "
                                     "AWS_WEB_IDENTITY_TOKEN_FILE (" +
                                     fifo + "): context deadline exceeded"))
      << got.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(stsRequests().empty());

  // A directory, and a token file that is empty, are refused the same way.
  SetEnv("AWS_WEB_IDENTITY_TOKEN_FILE", home_);
  got = resolve();
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_TRUE(got.error().Text().starts_with("kms: reading the token in ")) << got.error().Text();
  // The file holds a lone newline, not zero bytes, and must still count as empty: a line end is no
  // token.
  SetEnv("AWS_WEB_IDENTITY_TOKEN_FILE", WriteHomeFile("empty", "\n"));
  got = resolve();
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_TRUE(got.error().Text().ends_with("/empty) is empty")) << got.error().Text();
}

TEST_F(AWSFederatedTest, CredentialProcessFailures) {
  SetEnv("PATH", "/usr/bin:/bin");
  SetEnv("AWS_PROFILE", "ci");
  const std::string what = "kms: the credential_process in the ci profile in " + home_ + "/config";
  struct Case {
    const char* name;
    std::string body;  // the script; "" runs the command line as written
    std::string line;  // credential_process when body is empty
    std::string want;  // the error's start after what
  };
  // The first helper prints JSON too, but its exit status decides, and its stderr goes into the
  // error. With exec the command takes the shell's place, so the helper itself hangs or floods. In
  // the forking case a background sleep inherits stdout and holds the pipe open for 30 seconds, so
  // waiting for end of file would overrun the 5 seconds allowed below.
  const Case cases[] = {
      {"exits non-zero", "echo 'token expired, run login' >&2\necho '{\"Version\":1}'\nexit 3\n",
       "", ": run: " + home_ + "/helper: exit status 3: token expired, run login"},
      // The caller's shorter limit is what ended it, and what is named.
      {"hangs", "exec sleep 30\n", "", ": run: " + home_ + "/helper: context deadline exceeded"},
      {"floods and forks", "sleep 30 &\nexec cat /dev/zero\n", "",
       ": \"" + home_ + "/helper\" printed more than 65536 bytes"},
      {"floods", "exec head -c 20000000 /dev/zero\n", "",
       ": \"" + home_ +
           "/helper\" printed more "
           "than 65536 bytes"},
      {"prints no JSON", "echo 'AccessKeyId=SECRETLY'\n", "",
       " printed something other than its credential JSON: "},
      {"another version",
       "echo '{\"Version\":2,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"S\"}'\n", "",
       " printed Version 2, and korvane reads Version 1"},
      {"no secret", "echo '{\"Version\":1,\"AccessKeyId\":\"A\"}'\n", "",
       " printed no AccessKeyId or no SecretAccessKey"},
      {"expired",
       "echo '{\"Version\":1,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"S\",\"Expiration\":"
       "\"2020-01-01T00:00:00Z\"}'\n",
       "", " printed a credential that has expired"},
      {"not found", "", "no-such-helper --profile ci",
       ": \"no-such-helper\" is not an executable file here or on PATH"},
      {"an open quote", "", "helper \"--profile ci", ": an opening quote is never closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = c.line;
    // With a body, the script is written to HOME/helper and the line is its path. Without one, the
    // line goes into the config as it stands, which is how the missing program and the unclosed
    // quote are reached.
    if (!c.body.empty()) line = script("helper", c.body);
    WriteHomeFile("config", "[profile ci]\ncredential_process = " + line + "\n");
    SetEnv("AWS_CONFIG_FILE", home_ + "/config");
    const auto start = std::chrono::steady_clock::now();
    // The name becomes a std::string because comparing two char pointers would compare addresses.
    // The hanging helper gets 1.5 seconds. The others get 20, well over the 5 allowed below, so
    // they cannot pass by merely running into the caller's limit.
    auto got = resolve(std::string(c.name) == "hangs" ? std::chrono::milliseconds(1500)
                                                      : std::chrono::milliseconds(20000));
    ASSERT_THAT(got, Not(IsOk()));
    // The caller's limit ends a hanging helper (its own limit is 30 s); a
    // flood ends at the bound, not at any limit, even with a child of its
    // own still holding the output.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(got.error().Text().starts_with(what + c.want)) << got.error().Text();
    // Output that is not JSON may still contain a secret, so the error must not quote it.
    EXPECT_EQ(got.error().Text().find("SECRETLY"), std::string::npos);
  }
}

// What a helper leaves running ends with it, on success too, and it sees
// none of the other clouds' secrets or the bearer token.
TEST_F(AWSFederatedTest, CredentialProcessIsContained) {
  SetEnv("PATH", "/usr/bin:/bin");
  SetEnv("KORVANE_KMS_BEARER_TOKEN", "bearer-for-google-or-azure");
  SetEnv("AZURE_CLIENT_SECRET", "azure-secret");
  SetEnv("AWS_PROFILE", "ci");
  const std::string pidfile = home_ + "/left-behind";
  // The shell takes && and || from left to right, so either variable being set leads to exit 9,
  // which would fail the call. The sleep writes to /dev/null and so does not hold the helper's
  // pipe: the resolver can finish at once, and the sleep is gone early only if it is ended
  // deliberately.
  const std::string helper =
      script("helper",
             "[ -z \"$KORVANE_KMS_BEARER_TOKEN\" ] && [ -z \"$AZURE_CLIENT_SECRET\" ] || exit 9\n"
             "sleep 300 >/dev/null 2>&1 &\necho $! > " +
                 pidfile +
                 "\necho '{\"Version\":1,\"AccessKeyId\":\"PROC\",\"SecretAccessKey\":\"PS\"}'\n");
  WriteHomeFile("config", "[profile ci]\ncredential_process = " + helper + "\n");
  SetEnv("AWS_CONFIG_FILE", home_ + "/config");
  auto got = resolve();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->accessKeyID, "PROC");
  std::ifstream in(pidfile);
  pid_t left = 0;
  // This also guards the kill at the end. A failed read leaves 0 in left, and kill with 0 signals
  // the caller's own process group.
  ASSERT_TRUE(in >> left);
  // Ended with its group: gone, or a zombie until whoever adopted it reaps.
  const auto ended = [left] {
    std::ifstream stat("/proc/" + std::to_string(left) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself contain a closing one, so the last is
    // searched for. In "1234 (sleep) Z" the state letter is two characters after it, and the
    // length check keeps a short line from being read past its end.
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
  };
  bool gone = false;
  // The end may take a moment to show, so this polls 200 times at 10 ms, about 2 seconds, against
  // a sleep that would last 300.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ended();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "pid " << left << " outlived its helper";
  if (!gone) ::kill(left, SIGKILL);
}

TEST_F(AWSFederatedTest, CredentialProcessArgumentsAndOutput) {
  SetEnv("PATH", home_ + ":/usr/bin:/bin");
  // The arguments arrive as the operator quoted them, and no shell sees
  // them.
  script("helper",
         "[ \"$1\" = 'a b' ] && [ \"$2\" = '$HOME;x' ] && [ \"$3\" = 'c\"d' ] || exit 9\n"
         "printf '{\"Version\":1,\"AccessKeyId\":\"PROC\",\"SecretAccessKey\":\"PS\","
         "\"SessionToken\":\"PT\",\"Expiration\":\"2999-01-01T00:00:00Z\"}'\n");
  // Once the C++ escapes are resolved, the last argument is written c\"d in the file and must
  // arrive as c"d. The first loses its quotes and keeps its space, and the second arrives as
  // $HOME;x, unexpanded. The helper exits with 9 on anything else. Its bare name is found because
  // HOME is first on PATH.
  WriteHomeFile(".aws/config", "[default]\ncredential_process = helper \"a b\" '$HOME;x' c\\\"d\n");
  auto got = resolve();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->accessKeyID, "PROC");
  EXPECT_EQ(got->secretAccessKey.view(), "PS");
  EXPECT_EQ(got->sessionToken.view(), "PT");
}

// libxml2 is opened on first use; without it the failure names the package.
TEST(XMLLoaderTest, MissingLibraryNamesThePackage) {
  // The loader takes the library's name, so a name that does not exist plays the missing package
  // whether or not libxml2 is installed.
  auto api = loadXMLFrom("libkorvane-no-such-xml2.so.2");
  ASSERT_THAT(api, Not(IsOk()));
  EXPECT_EQ(
      api.error().Text().rfind("kms: libxml2 is not available (install the libxml2 package): ", 0),
      0u)
      << api.error().Text();
  EXPECT_NE(api.error().Text().find("libkorvane-no-such-xml2.so.2"), std::string::npos);
}

}  // namespace
}  // namespace korvane::credentials
