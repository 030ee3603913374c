// Google tokens by workload identity federation (an external_account file
// whose subject token comes from a file, a URL or an executable, exchanged
// at a fake security token service and optionally traded at a fake IAM
// credentials service) and by impersonation, as --verbose reports them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/credentials/gcp.h"
#include "internal/signing/backend/kms/fakes.h"
#include "internal/testing/status.h"

namespace korvane::credentials {
namespace {

using korvane::testing::HasText;
using korvane::testing::IsOk;
using ::testing::Not;

namespace fakes = signing::backend::kms::fakes;

using fakes::FakeCloud;
using json = nlohmann::json;
// The percent-encoded form body expected in Sources spells this value out by hand, and the helper
// script there compares it with its environment, so a change here has to be carried into that
// literal too.
constexpr const char* kAudience =
    "//iam.googleapis.com/projects/1/locations/global/workloadIdentityPools/ci/providers/gh";
constexpr const char* kEmail = "signer@ops.iam.gserviceaccount.com";

// external() builds a credential file as JSON, tests alter single fields of it, resolve() writes
// it out and asks for a token, and requestsTo() reads back what the fakes received. The request
// log lasts for the whole test, so loops over cases count the requests before and after a call
// instead of expecting an empty log.
class GCPFederatedTest : public fakes::FederatedTest {
 protected:
  // The address carries kEmail, which is also the name that the reported line is expected to show
  // after "impersonating", since the credential file has no other field that names the account.
  std::string impersonationURL() const {
    return https_->url(std::string("/v1/projects/-/serviceAccounts/") + kEmail +
                       ":generateAccessToken");
  }
  // The result is a valid workload file whose exchange goes to the fake, so a test that wants one
  // thing wrong overwrites just that field afterwards. The source goes in unchecked, which lets
  // Refusals pass one with two kinds in it.
  json external(json source, bool impersonate = false) const {
    // A braced list of pairs that each start with a string becomes a JSON object, both here and in
    // the nested sources that callers pass in.
    json file = {{"type", "external_account"},
                 {"audience", kAudience},
                 {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
                 {"token_url", https_->url("/v1/token")},
                 {"credential_source", std::move(source)}};
    if (impersonate) file["service_account_impersonation_url"] = impersonationURL();
    return file;
  }
  // Writes the credential file, names it, and resolves a token.
  errors::Result<secret::Bytes> resolve(const json& file) {
    // Each call overwrites the same adc.json, which is why the expected lines and errors can be
    // built from one path before any case has run.
    SetEnv("GOOGLE_APPLICATION_CREDENTIALS", WriteHomeFile("adc.json", file.dump()));
    // This has to come before the token is asked for, because the tests read lines_ and sent_
    // right after resolve(). They expect exactly one line per call, even on later passes of a
    // loop.
    Collect();
    // Twenty seconds is deliberately looser than the eight that Refusals allows a case. A read
    // that hangs must be ended by a shorter limit inside the call, and if it were ended by this
    // deadline the test would fail.
    const context::Cancellable ctx =
        context::WithTimeout(context::Context::Background(), std::chrono::seconds(20));
    return gcpToken(ctx.context());
  }
  // Copies come back in the order the requests arrived, so front() is the oldest and back() the
  // newest. The match is on the start of the path: "/v1/token" doesn't pick up "/v1/oauthtoken",
  // while "/latest/meta-data/" takes in everything below it.
  std::vector<fakes::Recorded> requestsTo(const std::string& prefix) const {
    std::vector<fakes::Recorded> out;
    for (const auto& r : cloud_.Requests()) {
      if (r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
};

// Each case checks the token returned, the one line reported and the bearer of the IAM call, if
// there is one. The request bodies are checked once after the loop, and those checks depend on the
// order of the cases.
TEST_F(GCPFederatedTest, Sources) {
  // The script exits with 7 unless the audience reached it through the environment, so getting a
  // token from this case also proves that the variable was passed on. The case adds " --flag" to
  // the command, which would name no existing file if the whole string were taken as a path.
  const std::string helper = WriteHomeFile(
      "helper", "#!/bin/sh\n[ \"$GOOGLE_EXTERNAL_ACCOUNT_AUDIENCE\" = '" + std::string(kAudience) +
                    "' ] || exit 7\necho '{\"version\": 1, \"success\": true, \"token_type\": "
                    "\"urn:ietf:params:oauth:token-type:jwt\", \"id_token\": \"" +
                    FakeCloud::kFederatedToken + "\"}'\n");
  // The script is started by its path, so its owner needs the execute bit.
  chmod(helper.c_str(), 0700);
  // The token sits under a key here, unlike in token_, and is found through the format's
  // subject_token_field_name.
  const std::string json_token =
      WriteHomeFile("token.json", json{{"id_token", FakeCloud::kFederatedToken}}.dump());
  const std::string adc = home_ + "/adc.json";
  // Every expected line in this test ends with this, so the cases hold only while that variable is
  // unset.
  const std::string skipped = " (skipped KORVANE_KMS_BEARER_TOKEN: not set)";
  struct Case {
    const char* name;
    json file;
    std::string want_token;
    std::string want_line;
    std::string want_bearer;  // of the IAM call; "" when none is made
  };
  // The second case takes the longest path: the token in token.json is exchanged for
  // kFederatedAccessToken, which is the bearer of the IAM call, which returns kImpersonatedToken.
  // In the last case the bearer is kAccessToken, because its source is a user's refresh token and
  // not an exchange. Keep the plain file case first and the one with delegates last, since the
  // body checks after the loop read the first exchange and the last IAM call.
  const Case cases[] = {
      {"a file, as text", external({{"file", token_}}), FakeCloud::kFederatedAccessToken,
       "Google credentials: external account, subject token from file (" + adc + ")" + skipped, ""},
      {"a file, as json, impersonating",
       external({{"file", json_token},
                 {"format", {{"type", "json"}, {"subject_token_field_name", "id_token"}}}},
                true),
       FakeCloud::kImpersonatedToken,
       "Google credentials: external account, subject token from file, impersonating " +
           std::string(kEmail) + " (" + adc + ")" + skipped,
       FakeCloud::kFederatedAccessToken},
      {"a URL with its headers",
       external({{"url", https_->url("/subject_token")},
                 {"headers", {{"X-Workload", "ci"}}},
                 {"format", {{"type", "json"}, {"subject_token_field_name", "id_token"}}}}),
       FakeCloud::kFederatedAccessToken,
       "Google credentials: external account, subject token from url (" + adc + ")" + skipped, ""},
      {"an executable, allowed", external({{"executable", {{"command", helper + " --flag"}}}}),
       FakeCloud::kFederatedAccessToken,
       "Google credentials: external account, subject token from executable (" + adc + ")" +
           skipped,
       ""},
      {"an impersonated user credential",
       {{"type", "impersonated_service_account"},
        {"service_account_impersonation_url", impersonationURL()},
        {"delegates", json::array({"a@ops.iam.gserviceaccount.com"})},
        {"source_credentials",
         {{"type", "authorized_user"},
          {"client_id", "c.apps"},
          {"client_secret", "s"},
          {"refresh_token", "1//r"}}}},
       FakeCloud::kImpersonatedToken,
       "Google credentials: impersonated service account " + std::string(kEmail) + " (" + adc +
           ")" + skipped,
       FakeCloud::kAccessToken},
  };
  // Without this the executable case would be refused before the helper ran, as the first case of
  // Refusals shows.
  SetEnv("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", "1");
  SetEnv("PATH", "/usr/bin:/bin");
  // The fake's host comes second, after a comma and a space, so the URL case passes only if the
  // list is split and the space is dropped.
  SetEnv("KORVANE_SUBJECT_TOKEN_HOSTS", "example.org, " + hostOf(https_->url("")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases may have left IAM calls in the log, so only the growth during this case
    // counts.
    const size_t iam_before = requestsTo("/v1/projects/-/serviceAccounts/").size();
    auto got = resolve(c.file);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->view(), c.want_token);
    // An ASSERT, because lines_[0] below would read past the end of an empty vector.
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], c.want_line);
    const auto iam = requestsTo("/v1/projects/-/serviceAccounts/");
    if (c.want_bearer.empty()) {
      EXPECT_EQ(iam.size(), iam_before);
      continue;
    }
    // Growth by exactly one is what makes iam.back() the call of this case and not of an earlier
    // one.
    ASSERT_EQ(iam.size(), iam_before + 1);
    EXPECT_EQ(iam.back().headers.at("Authorization"), "Bearer " + c.want_bearer);
  }
  // The exchange's form, names in order, and the IAM call's body.
  const auto sts = requestsTo("/v1/token");
  ASSERT_FALSE(sts.empty());
  // The first exchange belongs to the plain text case, so subject_token is the file's content as
  // it stands. The comparison covers the whole string, so it fixes the escaping as well: "//iam"
  // must arrive as "%2F%2Fiam", while dots and hyphens stay as they are.
  EXPECT_EQ(sts.front().body,
            "audience=%2F%2Fiam.googleapis.com%2Fprojects%2F1%2Flocations%2Fglobal%"
            "2FworkloadIdentityPools%2Fci%2Fproviders%2Fgh&grant_type=urn%3Aietf%3Aparams%3Aoauth%"
            "3Agrant-type%3Atoken-exchange&requested_token_type=urn%3Aietf%3Aparams%3Aoauth%"
            "3Atoken-type%3Aaccess_token&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcloud-"
            "platform&subject_token=eyJ.fake-federated-token&subject_token_type=urn%3Aietf%"
            "3Aparams%3Aoauth%3Atoken-type%3Ajwt");
  // The newest IAM call is that of the impersonated user credential, the one case with delegates.
  // The body is compared as text, so key order and the lack of spaces count.
  EXPECT_EQ(
      requestsTo("/v1/projects/-/serviceAccounts/").back().body,
      R"({"delegates":["a@ops.iam.gserviceaccount.com"],"scope":["https://www.googleapis.com/auth/cloud-platform"]})");
}

// Besides the start of its message, each refusal must keep the federated token out of the error
// text and return within eight seconds.
TEST_F(GCPFederatedTest, Refusals) {
  const std::string fifo = home_ + "/fifo";
  // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
  // here does, so a plain read of this subject token would never return.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // This script exits normally and reports its failure in the JSON. The message decodes to a real
  // escape byte, which the error must show as the visible text \x1b so that it can't control a
  // terminal.
  const std::string failing =
      WriteHomeFile("failing",
                    "#!/bin/sh\necho '{\"version\": 1, \"success\": false, \"code\": \"401\", "
                    "\"message\": \"not logged in\\u001b[2J\"}'\n");
  chmod(failing.c_str(), 0700);
  // The file is otherwise valid, so the scheme of the token URL is the only thing left to refuse.
  json plain_token_url = external({{"file", token_}});
  plain_token_url["token_url"] = "http://127.0.0.1:1/v1/token";
  // Either source would do by itself; having both is the error.
  json two_sources = external({{"file", token_}, {"url", https_->url("/subject_token")}});
  const std::string not_file = " is not a Google credential file: ";
  struct Case {
    const char* name;
    json file;
    bool allow_executables;
    std::string want;  // the error's start
  };
  // The URL case uses the same address as in Sources but leaves out the X-Workload header, and the
  // fake answers 403. The last case sends a subject token other than the one the fake accepts, so
  // it does reach the exchange and is turned down there with a 400.
  const Case cases[] = {
      {"an executable without the variable", external({{"executable", {{"command", failing}}}}),
       false,
       "kms: the credential file names an executable to run for its subject token, and "
       "executables run only with GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES=1 in the environment"},
      {"an executable that fails", external({{"executable", {{"command", failing}}}}), true,
       "kms: the credential file's executable failed: 401: not logged in\\x1b[2J"},
      {"a token URL over plain http", plain_token_url, false,
       "kms: the credential file's token_url is \"http://127.0.0.1:1/v1/token\", and a token is "
       "sent only to an https URL"},
      {"a subject token URL that refuses", external({{"url", https_->url("/subject_token")}}),
       false, "kms: the subject token URL answered 403: {}"},
      {"two sources", two_sources, false,
       "kms: " + home_ + "/adc.json" + not_file +
           "credential_source: exactly one of file, url and executable is needed"},
      {"no audience", json{{"type", "external_account"}}, false,
       "kms: " + home_ + "/adc.json" + not_file + "an external_account needs audience"},
      {"a subject token file nobody writes", external({{"file", fifo}}), false,
       "kms: reading the token in credential_source.file (" + fifo +
           "): context deadline exceeded"},
      {"an exchange that is refused", external({{"file", WriteHomeFile("other", "eyJ.other")}}),
       false, "kms: Google's security token service answered 400: "},
  };
  // The fake has to be an accepted subject token host here, or the URL case would stop at the host
  // check and never see the 403.
  SetEnv("KORVANE_SUBJECT_TOKEN_HOSTS", hostOf(https_->url("")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on each pass, so that the permission given to the second case doesn't carry over to
    // those after it.
    SetEnv("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", c.allow_executables ? "1" : "");
    const auto start = std::chrono::steady_clock::now();
    auto got = resolve(c.file);
    ASSERT_THAT(got, Not(IsOk()));
    // Only the start is compared, because some messages go on with details such as the server's
    // answer.
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
    EXPECT_EQ(got.error().Text().find(FakeCloud::kFederatedToken), std::string::npos);
    // This bound matters most for the FIFO, where it tells a limit on the read itself from the
    // twenty seconds in resolve().
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  }
}

// A crafted file that points its exchange, its impersonation or its subject
// token at a host of its own gets nothing sent there: not the subject token
// read from a local file or a metadata service, not a federated token.
TEST_F(GCPFederatedTest, CraftedFileNamingForeignHostsGetsNothing) {
  // A loopback port nobody trusts; nothing may reach it, or any other host.
  const std::string foreign = "https://" + hostOf(http_->url(""));
  // With a good exchange address in the last two cases, the impersonation or subject token URL is
  // the only foreign one, and the error must be about that.
  const std::string sts = https_->url("/v1/token");
  const std::string not_sts =
      "and its secrets go only to Google's security token service (sts.googleapis.com";
  const std::string not_iam =
      "and its secrets go only to the IAM credentials service (iamcredentials.googleapis.com";
  const std::string not_subject =
      "and its secrets go only to a metadata service or a host named in "
      "KORVANE_SUBJECT_TOKEN_HOSTS";
  struct Case {
    const char* name;
    std::string token_url;
    std::string impersonation_url;  // "" for none
    json source;
    std::string want;  // a part of the error
  };
  // The look-alike begins with the right name but ends in another domain, so comparing the start
  // of the host isn't enough. The next one does end in the right name but has two labels before
  // it, where the regional form has one.
  const Case cases[] = {
      {"an exchange at a foreign host", foreign + "/v1/token", "", json{{"file", token_}}, not_sts},
      {"a look-alike of STS", "https://sts.googleapis.com.evil.example/v1/token", "",
       json{{"file", token_}}, not_sts},
      {"STS under another label depth", "https://a.b.sts.googleapis.com/v1/token", "",
       json{{"file", token_}}, not_sts},
      {"an impersonation at a foreign host", sts,
       foreign + "/v1/projects/-/serviceAccounts/x:generateAccessToken", json{{"file", token_}},
       not_iam},
      {"the subject token from a foreign host", sts, "", json{{"url", foreign + "/subject_token"}},
       not_subject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json file = external(c.source);
    file["token_url"] = c.token_url;
    if (!c.impersonation_url.empty())
      file["service_account_impersonation_url"] = c.impersonation_url;
    // The count covers the whole log, not one path. In the impersonation case even the exchange at
    // the accepted address must not happen, so the foreign URL has to be refused before the first
    // request.
    const size_t before = cloud_.Requests().size();
    auto got = resolve(file);
    ASSERT_THAT(got, HasText(c.want));
    EXPECT_EQ(cloud_.Requests().size(), before);
  }
}

// The sources google-auth reads beyond a workload's own token: a workforce
// user's refresh at the file's token_url with Basic authentication, an
// AWS-sourced account (a signed GetCallerIdentity request, checked by the
// fake exchange as AWS would, from the environment's credential or the
// metadata service's), and a workforce pool billed to the user's project.
// Given this environment and this file: this source, or this error, and
// nothing sent anywhere else.
TEST_F(GCPFederatedTest, WorkforceAndAWSSources) {
  const std::string adc = home_ + "/adc.json";
  const std::string imds = http_->url("/latest");
  const std::string verification =
      "https://sts.{region}.amazonaws.com?Action=GetCallerIdentity&Version=2011-06-15";
  // The revoke_url is there because such files carry one; the expected paths show that resolving a
  // token sends nothing to it.
  const json workforce_user = {{"type", "external_account_authorized_user"},
                               {"audience",
                                "//iam.googleapis.com/locations/global/"
                                "workforcePools/staff/providers/sso"},
                               {"client_id", FakeCloud::kWorkforceClient},
                               {"client_secret", FakeCloud::kWorkforceSecret},
                               {"refresh_token", FakeCloud::kWorkforceRefresh},
                               {"token_url", https_->url("/v1/oauthtoken")},
                               {"revoke_url", "https://sts.googleapis.com/v1/oauthtoken/revoke"}};
  // The flag decides whether the file names a session token URL, and so whether the metadata reads
  // are preceded by a request to /latest/api/token. The subject token type that external() sets is
  // for a JWT and has to be replaced.
  const auto aws_source = [&](bool imdsv2) {
    json source = {{"environment_id", "aws1"},
                   {"region_url", imds + "/meta-data/placement/availability-zone"},
                   {"url", imds + "/meta-data/iam/security-credentials"},
                   {"regional_cred_verification_url", verification}};
    if (imdsv2) source["imdsv2_session_token_url"] = imds + "/api/token";
    json file = external(source);
    file["subject_token_type"] = "urn:ietf:params:aws:token-type:aws4_request";
    return file;
  };
  // A user project is accepted only with a workforce pool's audience, so the workload audience
  // from external() is replaced. user_project_of_workload keeps it and must be refused.
  json workforce_pool = external({{"file", token_}});
  workforce_pool["audience"] =
      "//iam.googleapis.com/locations/global/workforcePools/staff/"
      "providers/oidc";
  workforce_pool["workforce_pool_user_project"] = "billing-1";
  json at_oauth2 = workforce_user;
  at_oauth2["token_url"] = "https://oauth2.googleapis.com/token";
  // The address belongs to a fake too, but not to the one that plays the metadata service, so it
  // must be refused without a request.
  json aws_elsewhere = aws_source(false);
  aws_elsewhere["credential_source"]["url"] = https_->url("/latest/meta-data/iam/x");
  json aws_other_sts = aws_source(false);
  aws_other_sts["credential_source"]["regional_cred_verification_url"] =
      "https://sts.evil.example?Action=GetCallerIdentity&Version=2011-06-15";
  // With no region_url, the region can come only from the environment, which this case leaves
  // without one.
  json aws_no_region = aws_source(false);
  aws_no_region["credential_source"].erase("region_url");
  json user_project_of_workload = external({{"file", token_}});
  user_project_of_workload["workforce_pool_user_project"] = "billing-1";
  const std::string env_key = std::string("AWS_ACCESS_KEY_ID=") + FakeCloud::kAWSEnvKeyID;
  struct Case {
    const char* name;
    json file;
    std::vector<std::string> env;         // NAME=value
    std::string want;                     // the token, or the error's start
    std::string want_line;                // "": an error is wanted
    std::vector<std::string> want_paths;  // of every request sent, in order
  };
  const std::string skipped = " (skipped KORVANE_KMS_BEARER_TOKEN: not set)";
  const std::string meta = "/latest/meta-data/";
  const std::string roles = meta + "iam/security-credentials";
  // The paths show what each source reads. Credential and region from the environment leave only
  // the exchange, even though the file names metadata URLs. A region alone saves the
  // availability-zone read but not the two for the role and its credential. The request for
  // another STS host is refused after those two reads but before the exchange. The workforce pool
  // must stay the last case that reaches /v1/token, since a check after the loop reads the newest
  // exchange.
  const Case cases[] = {
      {"a workforce user",
       workforce_user,
       {},
       FakeCloud::kFederatedAccessToken,
       "Google credentials: workforce identity user (" + adc + ")" + skipped,
       {"/v1/oauthtoken"}},
      {"AWS: the environment's credential and region",
       aws_source(true),
       {env_key, std::string("AWS_SECRET_ACCESS_KEY=") + FakeCloud::kAWSEnvSecret,
        "AWS_REGION=eu-west-1"},
       FakeCloud::kFederatedAccessToken,
       "Google credentials: external account, subject token from AWS (" + adc + ")" + skipped,
       {"/v1/token"}},
      {"AWS: the metadata service with a session token",
       aws_source(true),
       {},
       FakeCloud::kFederatedAccessToken,
       "Google credentials: external account, subject token from AWS (" + adc + ")" + skipped,
       {"/latest/api/token", meta + "placement/availability-zone", roles,
        roles + "/" + FakeCloud::kAWSRole, "/v1/token"}},
      {"AWS: the metadata service, region from the environment",
       aws_source(false),
       {"AWS_DEFAULT_REGION=us-west-2"},
       FakeCloud::kFederatedAccessToken,
       "Google credentials: external account, subject token from AWS (" + adc + ")" + skipped,
       {roles, roles + "/" + FakeCloud::kAWSRole, "/v1/token"}},
      {"a workforce pool billed to the user's project",
       workforce_pool,
       {},
       FakeCloud::kFederatedAccessToken,
       "Google credentials: external account, subject token from file (" + adc + ")" + skipped,
       {"/v1/token"}},
      {"a workforce refresh never at Google's OAuth endpoint",
       at_oauth2,
       {},
       "kms: the credential file's token_url is \"https://oauth2.googleapis.com/token\", and its "
       "secrets go only to Google's security token service",
       "",
       {}},
      {"AWS: a credential URL off the metadata service",
       aws_elsewhere,
       {},
       "kms: the credential file's credential_source.url is \"" +
           https_->url("/latest/meta-data/iam/x") +
           "\", and its secrets go only to the AWS instance metadata service",
       "",
       {}},
      {"AWS: a request signed for another host",
       aws_other_sts,
       {"AWS_REGION=eu-west-1"},
       "kms: the credential file's regional_cred_verification_url is "
       "\"https://sts.evil.example?Action=GetCallerIdentity&Version=2011-06-15\", and korvane "
       "signs a GetCallerIdentity request only for https://sts.eu-west-1.amazonaws.com",
       "",
       {roles, roles + "/" + FakeCloud::kAWSRole}},
      {"AWS: no region anywhere",
       aws_no_region,
       {},
       "kms: the credential file's AWS source has no region_url, and neither AWS_REGION nor "
       "AWS_DEFAULT_REGION is set",
       "",
       {}},
      {"a user project for a workload pool",
       user_project_of_workload,
       {},
       "kms: " + adc +
           " is not a Google credential file: workforce_pool_user_project is set, "
           "and the audience is not a workforce pool's",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing these first keeps a case from using values of an earlier one or of the machine
    // running the tests. The case without a region follows one that sets AWS_REGION and would
    // otherwise find it.
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                             "AWS_REGION", "AWS_DEFAULT_REGION"}) {
      SetEnv(name, std::nullopt);
    }
    // The split is at the first equals sign: "AWS_REGION=eu-west-1" has it at index 10, so the
    // name is the first 10 characters and the value starts at 11. An equals sign further on stays
    // in the value.
    for (const std::string& e : c.env) {
      SetEnv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1));
    }
    const size_t before = cloud_.Requests().size();
    auto got = resolve(c.file);
    std::vector<std::string> paths;
    // One snapshot serves both the bound and the reads, and starting at the earlier count leaves
    // just this case's requests.
    const auto sent = cloud_.Requests();
    for (size_t i = before; i < sent.size(); ++i) paths.push_back(sent[i].path);
    // Checked before the outcome, so that refused cases also prove what they sent.
    EXPECT_EQ(paths, c.want_paths);
    if (c.want_line.empty()) {
      ASSERT_THAT(got, Not(IsOk()));
      EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->view(), c.want);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], c.want_line);
    // --verbose names the one host the secrets went to.
    EXPECT_EQ(sent_, std::vector<std::string>{"sending secrets to Google's security token "
                                              "service at " +
                                              hostOf(https_->url(""))});
  }
  // What went over the wire: the client's Basic authentication and nothing
  // of it in the form; the user's project as the exchange's option; the
  // metadata service's session token on the reads that followed it.
  const auto oauth = requestsTo("/v1/oauthtoken");
  // One request, from the workforce user; the case that points the same refresh at the OAuth
  // endpoint must not add another.
  ASSERT_EQ(oauth.size(), 1u);
  EXPECT_EQ(oauth[0].body, "grant_type=refresh_token&refresh_token=workforce-refresh-token");
  const auto exchanges = requestsTo("/v1/token");
  ASSERT_FALSE(exchanges.empty());
  // The escaped value is {"userProject":"billing-1"}. The ampersands on both sides make it a
  // complete field with others before and after it.
  EXPECT_NE(exchanges.back().body.find("&options=%7B%22userProject%22%3A%22billing-1%22%7D&"),
            std::string::npos)
      << exchanges.back().body;
  // Files made by aws_source(false) have no session token to send, so the value is checked only
  // where the header is present. The prefix leaves out the request that fetched the session token.
  for (const auto& r : requestsTo("/latest/meta-data/")) {
    if (r.headers.contains("X-aws-ec2-metadata-token")) {
      EXPECT_EQ(r.headers.at("X-aws-ec2-metadata-token"), "imds-session");
    }
  }
}

// Each token comes with the expiry its issuer gave, which the cache keeps
// it by: the security token service's expires_in, the IAM credentials
// service's expireTime.
TEST_F(GCPFederatedTest, TokensCarryTheirExpiry) {
  struct Case {
    const char* name;
    json file;
    int64_t want_unix;  // 0: an hour from now
  };
  // The exchange gives a lifetime, so its expiry is counted from the present, while the IAM
  // service gives a fixed moment that can be written down. The impersonated token must carry the
  // second, not the expiry of the federated token it was obtained with.
  const Case cases[] = {
      {"an exchange", external({{"file", token_}}), 0},
      {"an impersonation", external({{"file", token_}}, true), 4070908800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps of resolve() are repeated here because it returns only the token's bytes, and the
    // expiry is needed too.
    SetEnv("GOOGLE_APPLICATION_CREDENTIALS", WriteHomeFile("adc.json", c.file.dump()));
    const context::Cancellable ctx =
        context::WithTimeout(context::Context::Background(), std::chrono::seconds(20));
    auto got = gcpAccessToken(ctx.context());
    ASSERT_THAT(got, IsOk());
    ASSERT_TRUE(got->expires.has_value());
    // The present is read after the call, so the expected value can be slightly later than the
    // real expiry. If the token was issued two seconds earlier, the difference is 2, well inside
    // the 60 allowed.
    const int64_t want = c.want_unix != 0 ? c.want_unix : text::Time::Now().UnixSeconds() + 3599;
    EXPECT_NEAR(double(got->expires->UnixSeconds()), double(want), 60.0);
  }
}

// The forms google-auth accepts for its services, and their neighbours.
TEST(GoogleServiceHostTest, Forms) {
  struct Case {
    const char* url;
    bool sts_ok;
  };
  // Accepted forms differ in letter case, an explicit port 443, one region label before or after
  // "sts", a hyphenated region, and the "p" and "mtls" hosts. Among the refused,
  // "stsxgoogleapis.com" catches a pattern whose dot matches any character, and
  // "evil.com/sts.googleapis.com" one that looks at the path instead of the host. Another port,
  // another Google service and plain http are refused even though the rest of the address looks
  // right.
  const Case cases[] = {
      {"https://sts.googleapis.com/v1/token", true},
      {"https://sts.googleapis.com:443/v1/token", true},
      {"https://STS.googleapis.com/v1/token", true},
      {"https://sts.mtls.googleapis.com/v1/token", true},
      {"https://us-east1.sts.googleapis.com/v1/token", true},
      {"https://sts.us-east1.googleapis.com/v1/token", true},
      {"https://us-east1-sts.googleapis.com/v1/token", true},
      {"https://sts-xyz123.p.googleapis.com/v1/token", true},
      {"https://sts-xyz123.p.mtls.googleapis.com/v1/token", true},
      {"https://sts.googleapis.com:8443/v1/token", false},
      {"https://stsxgoogleapis.com/v1/token", false},
      {"https://evil.com/sts.googleapis.com", false},
      {"https://sts.googleapis.com.evil.com/v1/token", false},
      {"https://a.b.sts.googleapis.com/v1/token", false},
      {"https://iamcredentials.googleapis.com/v1/token", false},
      {"http://sts.googleapis.com/v1/token", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(googleExchangeURLAllowed(c.url), c.sts_ok);
  }
}

}  // namespace
}  // namespace korvane::credentials
