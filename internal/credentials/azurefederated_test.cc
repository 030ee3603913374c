// Azure tokens beyond a client secret: a workload identity (the federated
// token as the client's assertion, checked by the fake identity platform),
// the az CLI where no managed identity answers (a fake az on PATH), and
// where they stand among the other sources, as --verbose reports it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/credentials/azure.h"
#include "internal/http/testing.h"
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
using fakes::Fault;
constexpr const char* kScope = "https://vault.azure.net/.default";

// Runs the credential chain against a fake cloud, with a home directory that holds a fake az. The
// tests steer it through environment variables and the outsideTable of endpoint addresses, then
// check the token, the requests the cloud recorded and the reported lines.
class AzureFederatedTest : public fakes::FederatedTest {
 protected:
  void SetUp() override {
    // The base class goes first because bin_ is built from home_.
    fakes::FederatedTest::SetUp();
    bin_ = home_ + "/bin";
    // Checks its arguments, then prints what the real CLI prints.
    WriteHomeFile(
        "bin/az",
        "#!/bin/sh\n"
        "[ \"$*\" = 'account get-access-token --resource https://vault.azure.net -o json' "
        "] || { echo \"ERROR: unexpected $*\" >&2; exit 2; }\n"
        "echo '{\"accessToken\": \"az-cli-token\", \"expiresOn\": \"2099-01-01 "
        "00:00:00.000000\", \"tokenType\": \"Bearer\"}'\n");
    // The script needs its execute bit to be run as a program. Its argument check turns any change
    // to the command line built in azureCLIToken() into a failure with exit status 2.
    chmod((bin_ + "/az").c_str(), 0700);
  }
  // Runs the whole chain and returns the token alone. The ten seconds bound the entire call, so a
  // source that hangs fails the test and does not stall it.
  static errors::Result<secret::Bytes> resolve() {
    const context::Cancellable ctx =
        context::WithTimeout(context::Context::Background(), std::chrono::seconds(10));
    return azureToken(ctx.context(), kScope);
  }
  // The managed identity endpoint's address taken away: nothing answers.
  void noManagedIdentity() {
    // Changes a copy of the current table, so addresses set earlier in the test stay as they were.
    // Nothing here restores the old address.
    outsideTable t = Table();
    t.azure_imds = "http://127.0.0.1:" + std::to_string(http::testing::unusedPort());
    Apply(std::move(t));
  }

  // The directory to put on PATH when a case should find az. The az line in the trail shows the
  // full path, bin_ + "/az".
  std::string bin_;
};

// Each case sets up one winning source, often beside others that could also answer, and checks the
// token and the full trail line, so both the order and the stated reasons are pinned.
TEST_F(AzureFederatedTest, OrderOfTheSources) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    bool managed_identity_answers;
    std::string want_token;
    std::string want_line;
  };
  // The reasons most cases share. They repeat the wording in azureAccessToken() exactly, because
  // lines are compared whole.
  const std::string skip_bearer = "KORVANE_KMS_BEARER_TOKEN: not set";
  const std::string skip_secret =
      "client secret: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET are not all set";
  // A source that wins early leaves the later ones out of its line: the client secret case lists
  // only the bearer token as skipped, although a token file is set too. The workload identity case
  // has az on PATH and still must not use it. The case with a client id and a token file but no
  // tenant counts as a managed identity, not as an unfinished set.
  const Case cases[] = {
      {"the given token first",
       {{"KORVANE_KMS_BEARER_TOKEN", "given"}, {"AZURE_FEDERATED_TOKEN_FILE", token_}},
       true,
       "given",
       "Azure credentials: KORVANE_KMS_BEARER_TOKEN"},
      {"a client secret before a workload identity",
       {{"AZURE_TENANT_ID", "t1"},
        {"AZURE_CLIENT_ID", "app-1"},
        {"AZURE_CLIENT_SECRET", "s"},
        {"AZURE_FEDERATED_TOKEN_FILE", token_}},
       true,
       FakeCloud::kAccessToken,
       "Azure credentials: client secret, client id app-1 (skipped " + skip_bearer + ")"},
      {"a workload identity",
       {{"AZURE_TENANT_ID", "t1"},
        {"AZURE_CLIENT_ID", "app-1"},
        {"AZURE_FEDERATED_TOKEN_FILE", token_},
        {"PATH", bin_}},
       true,
       FakeCloud::kAccessToken,
       "Azure credentials: workload identity, client id app-1 (skipped " + skip_bearer + "; " +
           skip_secret + ")"},
      {"a federated token without a tenant leaves the managed identity",
       {{"AZURE_CLIENT_ID", "mi-1"}, {"AZURE_FEDERATED_TOKEN_FILE", token_}, {"PATH", bin_}},
       true,
       FakeCloud::kAccessToken,
       "Azure credentials: managed identity, client id mi-1 (skipped " + skip_bearer + "; " +
           skip_secret +
           "; workload identity: AZURE_TENANT_ID and AZURE_CLIENT_ID are not both "
           "set)"},
      {"az only where no managed identity answers",
       {{"PATH", bin_}},
       false,
       "az-cli-token",
       "Azure credentials: az CLI (" + bin_ + "/az) (skipped " + skip_bearer + "; " + skip_secret +
           "; workload identity: AZURE_FEDERATED_TOKEN_FILE is not set; managed identity: the "
           "endpoint did not answer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every variable the cases use is cleared, PATH included, so neither an earlier case nor an az
    // installed on the machine can decide the result.
    for (const char* name : {"KORVANE_KMS_BEARER_TOKEN", "AZURE_TENANT_ID", "AZURE_CLIENT_ID",
                             "AZURE_CLIENT_SECRET", "AZURE_FEDERATED_TOKEN_FILE", "PATH"}) {
      SetEnv(name, std::nullopt);
    }
    for (const auto& [name, value] : c.env) SetEnv(name, value);
    // The address stays taken away for the rest of the loop, so a case that needs the managed
    // identity must come before this one.
    if (!c.managed_identity_answers) noManagedIdentity();
    // Emptied per case so that the size check below counts this case's line alone.
    lines_.clear();
    auto got = resolve();
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->view(), c.want_token);
    // Asserted, not just expected, because lines_[0] is read next. One line per resolution is the
    // rule, whatever number of sources was skipped.
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], c.want_line);
  }
}

// A set of variables that names a choice and cannot complete it is refused,
// naming what is missing; the managed identity is not asked instead.
TEST_F(AzureFederatedTest, PartialChoiceIsRefused) {
  // The message goes on with advice after these words. The cases compare the start of the error
  // only, so the advice can change freely.
  const std::string partial =
      "kms: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET are set in part";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string want;  // the error's start
  };
  // A client id alone is not among these, nor is a client id with a token file, since both validly
  // name a user-assigned managed identity. A tenant with a token file gets the client secret's
  // message, because the token file's own message is for a file that stands alone.
  const Case cases[] = {
      {"a federated token file alone",
       {{"AZURE_FEDERATED_TOKEN_FILE", token_}},
       "kms: AZURE_FEDERATED_TOKEN_FILE is set, and a workload identity also needs "
       "AZURE_TENANT_ID and AZURE_CLIENT_ID"},
      {"a tenant alone", {{"AZURE_TENANT_ID", "t1"}}, partial},
      {"a secret alone", {{"AZURE_CLIENT_SECRET", "s"}}, partial},
      {"a tenant and a client without a secret",
       {{"AZURE_TENANT_ID", "t1"}, {"AZURE_CLIENT_ID", "app-1"}},
       partial},
      {"a tenant and a token file without a client",
       {{"AZURE_TENANT_ID", "t1"}, {"AZURE_FEDERATED_TOKEN_FILE", token_}},
       partial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET",
                             "AZURE_FEDERATED_TOKEN_FILE"}) {
      SetEnv(name, std::nullopt);
    }
    for (const auto& [name, value] : c.env) SetEnv(name, value);
    // The recorder keeps counting across cases, so the number before the call is compared with the
    // number after it. Equality shows that the machine's identity was not asked for a token.
    const size_t asked = cloud_.Count("/metadata/identity");
    auto got = resolve();
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
    EXPECT_EQ(cloud_.Count("/metadata/identity"), asked);
  }
}

// Pins the exact request of a workload identity: the host it goes to, the escaped tenant in the
// path and the form body byte for byte.
TEST_F(AzureFederatedTest, WorkloadIdentityForm) {
  // A slash in the tenant shows whether it is escaped. Unescaped, it would become two path
  // segments.
  SetEnv("AZURE_TENANT_ID", "a/b");
  SetEnv("AZURE_CLIENT_ID", "app-1");
  SetEnv("AZURE_FEDERATED_TOKEN_FILE", token_);
  // The authority host replaces the identity platform's, trailing slash and
  // all.
  SetEnv("AZURE_AUTHORITY_HOST", https_->url("/"));
  outsideTable t = Table();
  // The built-in login address is pointed at a dead port, so the request can succeed only if
  // AZURE_AUTHORITY_HOST is really used in its place.
  t.azure_login = "https://127.0.0.1:1";
  Apply(std::move(t));
  auto got = resolve();
  ASSERT_THAT(got, IsOk());
  const auto sent = cloud_.Requests();
  // One request means the token came from the first grant, with no probe of a managed identity
  // before it.
  ASSERT_EQ(sent.size(), 1u);
  // The authority was given with a trailing slash, and the path still starts with a single one.
  EXPECT_EQ(sent[0].path, "/a%2Fb/oauth2/v2.0/token");
  // The whole body is compared, so field order and percent encoding count: ":" appears as %3A and
  // "/" as %2F.
  EXPECT_EQ(sent[0].body,
            "client_assertion=eyJ.fake-federated-token&client_assertion_type=urn%3Aietf%3Aparams%"
            "3Aoauth%3Aclient-assertion-type%3Ajwt-bearer&client_id=app-1&grant_type=client_"
            "credentials&scope=https%3A%2F%2Fvault.azure.net%2F.default");
}

// A complete workload identity that fails must end in its own error. Each case breaks one step:
// the authority check, reading the token file, or the platform's answer.
TEST_F(AzureFederatedTest, WorkloadIdentityFailures) {
  SetEnv("AZURE_TENANT_ID", "t1");
  SetEnv("AZURE_CLIENT_ID", "app-1");
  const std::string fifo = home_ + "/fifo";
  // Opening a FIFO for reading blocks until someone opens it for writing, which nobody does here.
  // The read therefore ends only if it obeys the context's deadline.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string file;
    std::string authority;
    std::string want;  // the error's start
  };
  // An empty authority counts as unset, so the last two cases use the fake platform's address from
  // the table. The token in the last case is well placed but not the one the fake accepts, hence
  // the 401.
  const Case cases[] = {
      {"plain http authority", token_, "http://login.example",
       "kms: AZURE_AUTHORITY_HOST is \"http://login.example\", and only an https URL can be sent "
       "a federated token"},
      {"a token nobody writes", fifo, "",
       "kms: reading the token in AZURE_FEDERATED_TOKEN_FILE (" + fifo +
           "): context deadline exceeded"},
      {"a token the platform refuses", WriteHomeFile("other", "eyJ.other"), "",
       "kms: the Microsoft identity platform answered 401: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv("AZURE_FEDERATED_TOKEN_FILE", c.file);
    SetEnv("AZURE_AUTHORITY_HOST", c.authority);
    const auto start = std::chrono::steady_clock::now();
    auto got = resolve();
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
    // The token files start with "eyJ.", so this shows that no error quotes the token.
    EXPECT_EQ(got.error().Text().find("eyJ."), std::string::npos);
    // Eight seconds is less than the ten that resolve() allows, so passing shows that the source's
    // own kTokenTimeout ended the wait on the FIFO and not the outer deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  }
}

// Takes the managed identity away so that az is reached, then lets az fail in different ways and
// finally removes az too.
TEST_F(AzureFederatedTest, CLIFailures) {
  noManagedIdentity();
  // bin_ comes first, so the fake az is found before one installed in the system directories.
  SetEnv("PATH", bin_ + ":/usr/bin:/bin");
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  };
  // The cases reach three different checks in turn: a nonzero exit, whose stderr is passed on to
  // the user, valid JSON without an accessToken, and output that does not parse.
  const Case cases[] = {
      {"not logged in", "echo \"ERROR: Please run 'az login' to setup account.\" >&2\nexit 1\n",
       "kms: az account get-access-token: run: " + bin_ +
           "/az: exit status 1: ERROR: Please run 'az login' to setup account."},
      {"no token", "echo '{\"tokenType\": \"Bearer\"}'\n",
       "kms: az account get-access-token printed no accessToken"},
      {"not JSON", "echo 'accessToken: SECRETLY'\n",
       "kms: az account get-access-token printed something other than its token JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the script from SetUp(), including its argument check, so the case's own output is
    // all that az produces.
    WriteHomeFile("bin/az", "#!/bin/sh\n" + c.script);
    auto got = resolve();
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
    // What az prints may be a token in an unexpected form, so the error for unparsable output must
    // not repeat it.
    EXPECT_EQ(got.error().Text().find("SECRETLY"), std::string::npos);
  }
  // Without az, an operator off Azure sees what they saw before.
  SetEnv("PATH", "/nonexistent");
  // With no az to fall back on, the managed identity's error comes back unchanged, naming the
  // variables that were looked at.
  auto got = resolve();
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_TRUE(got.error().Text().starts_with(
      "kms: no Azure credentials in KORVANE_KMS_BEARER_TOKEN, none in "
      "AZURE_TENANT_ID/AZURE_CLIENT_ID/AZURE_CLIENT_SECRET, and the managed identity endpoint did "
      "not answer: "))
      << got.error().Text();
}

// Given this environment: this source, or this error. A client
// certificate's assertion is checked by the fake identity platform as the
// real one checks it (x5t thumbprint, RS256 with the certificate's key,
// this client, this endpoint); a platform's managed identity endpoint gets
// its own header; an unfinished AZURE_* set leaves the managed identity
// alone and is skipped for az when az is on PATH, refused when it is not;
// az follows a managed identity that fails in any way.
TEST_F(AzureFederatedTest, EnvironmentAndPlatformSources) {
  // The same certificate is written as PEM and as PKCS#12, once without a password and once with
  // one. The PEM and PKCS#12 cases can therefore share one certificate_der.
  const fakes::ClientCertificate plain = fakes::ClientCertificate::Make("");
  const fakes::ClientCertificate locked = fakes::ClientCertificate::Make("pfx-pass");
  const std::string plain_path = WriteHomeFile("app.pem", plain.pem);
  const std::string locked_path = WriteHomeFile("locked.pem", locked.pem);
  const std::string plain_pfx = WriteHomeFile("app.pfx", plain.pkcs12);
  const std::string locked_pfx = WriteHomeFile("locked.p12", locked.pkcs12);
  const std::string skip_bearer = "KORVANE_KMS_BEARER_TOKEN: not set";
  const std::string skip_secret =
      "client secret: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET are not all set";
  const std::string skip_workload = "workload identity: AZURE_FEDERATED_TOKEN_FILE is not set";
  // Used in two places, in the trail when az takes over and in the error when it cannot, since
  // partialChoice() supplies the text for both.
  const std::string cert_partial =
      "AZURE_CLIENT_CERTIFICATE_PATH is set, and a client certificate also needs "
      "AZURE_TENANT_ID and AZURE_CLIENT_ID";
  const std::string not_asked =
      "managed identity: not asked while AZURE_* variables name another choice";
  const std::string az = "Azure credentials: az CLI (" + bin_ + "/az) (skipped ";
  // A skipped source's error as --verbose repeats it: its first 200 bytes.
  const auto cut = [](const std::string& why) { return why.substr(0, 200) + "…"; };
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    // Setting this to the other certificate's bytes is how a case makes the platform distrust the
    // one it is sent.
    std::string certificate_der;  // the one the platform trusts
    Fault fault;
    std::string want;       // the token, or the error's start
    // Also decides how the case is judged: an empty line means that resolve() must fail and that
    // want is the start of its error.
    std::string want_line;  // "": an error is wanted
    // Counts requests to /metadata/identity alone. A platform's own endpoint is another path, so
    // its case says false although a managed identity answers.
    bool asks_managed_identity;
  };
  // The password and garbage cases fail while the file is opened, and the message names the format
  // that was tried; garbage has no PEM marker and so is read as PKCS#12. The untrusted certificate
  // gets as far as the platform and its 401. The refused managed identity answers with a body of
  // over 3000 bytes to exercise the cut, and the newline in it appears escaped as \n. The platform
  // endpoint case must stay last, because the checks after the loop look at the latest request.
  const Case cases[] = {
      {"a client certificate",
       {{"AZURE_TENANT_ID", "t1"},
        {"AZURE_CLIENT_ID", "app-1"},
        {"AZURE_CLIENT_CERTIFICATE_PATH", plain_path}},
       plain.der,
       Fault::kNone,
       FakeCloud::kAccessToken,
       "Azure credentials: client certificate " + plain_path + ", client id app-1 (skipped " +
           skip_bearer + "; " + skip_secret + ")",
       false},
      {"an encrypted client certificate",
       {{"AZURE_TENANT_ID", "t1"},
        {"AZURE_CLIENT_ID", "app-1"},
        {"AZURE_CLIENT_CERTIFICATE_PATH", locked_path},
        {"AZURE_CLIENT_CERTIFICATE_PASSWORD", "pfx-pass"}},
       locked.der,
       Fault::kNone,
       FakeCloud::kAccessToken,
       "Azure credentials: client certificate " + locked_path + ", client id app-1 (skipped " +
           skip_bearer + "; " + skip_secret + ")",
       false},
      {"a PKCS#12 client certificate",
       {{"AZURE_TENANT_ID", "t1"},
        {"AZURE_CLIENT_ID", "app-1"},
        {"AZURE_CLIENT_CERTIFICATE_PATH", plain_pfx}},
       plain.der,
       Fault::kNone,
       FakeCloud::kAccessToken,
       "Azure credentials: client certificate " + plain_pfx + ", client id app-1 (skipped " +
           skip_bearer + "; " + skip_secret + ")",
       false},
      {"an encrypted PKCS#12 client certificate",
       {{"AZURE_TENANT_ID", "t1"},
        {"AZURE_CLIENT_ID", "app-1"},
        {"AZURE_CLIENT_CERTIFICATE_PATH", locked_pfx},
        {"AZURE_CLIENT_CERTIFICATE_PASSWORD", "pfx-pass"}},
       locked.der,
       Fault::kNone,
       FakeCloud::kAccessToken,
       "Azure credentials: client certificate " + locked_pfx + ", client id app-1 (skipped " +
           skip_bearer + "; " + skip_secret + ")",
       false},
      {"a wrong PKCS#12 password",
       {{"AZURE_TENANT_ID", "t1"},
        {"AZURE_CLIENT_ID", "app-1"},
        {"AZURE_CLIENT_CERTIFICATE_PATH", locked_pfx},
        {"AZURE_CLIENT_CERTIFICATE_PASSWORD", "wrong"}},
       locked.der,
       Fault::kNone,
       "kms: AZURE_CLIENT_CERTIFICATE_PATH (" + locked_pfx +
           ") is not a usable PKCS#12 certificate with its key: crypto: the PKCS#12 file does "
           "not open with the password",
       "",
       false},
      {"a PKCS#12 file without its password",
       {{"AZURE_TENANT_ID", "t1"},
        {"AZURE_CLIENT_ID", "app-1"},
        {"AZURE_CLIENT_CERTIFICATE_PATH", locked_pfx}},
       locked.der,
       Fault::kNone,
       "kms: AZURE_CLIENT_CERTIFICATE_PATH (" + locked_pfx +
           ") is not a usable PKCS#12 certificate with its key: crypto: the PKCS#12 file does "
           "not open without a password",
       "",
       false},
      {"neither PEM nor PKCS#12",
       {{"AZURE_TENANT_ID", "t1"},
        {"AZURE_CLIENT_ID", "app-1"},
        {"AZURE_CLIENT_CERTIFICATE_PATH",
         WriteHomeFile("garbage.pfx", std::string("\x30\x03junk", 6))}},
       plain.der,
       Fault::kNone,
       "kms: AZURE_CLIENT_CERTIFICATE_PATH (" + home_ +
           "/garbage.pfx) is not a usable PKCS#12 certificate with its key: crypto: not a PKCS#12 "
           "file",
       "",
       false},
      {"a certificate the platform does not trust",
       {{"AZURE_TENANT_ID", "t1"},
        {"AZURE_CLIENT_ID", "app-1"},
        {"AZURE_CLIENT_CERTIFICATE_PATH", plain_path}},
       locked.der,
       Fault::kNone,
       "kms: the Microsoft identity platform answered 401: ",
       "",
       false},
      {"a wrong certificate password",
       {{"AZURE_TENANT_ID", "t1"},
        {"AZURE_CLIENT_ID", "app-1"},
        {"AZURE_CLIENT_CERTIFICATE_PATH", locked_path},
        {"AZURE_CLIENT_CERTIFICATE_PASSWORD", "wrong"}},
       locked.der,
       Fault::kNone,
       "kms: AZURE_CLIENT_CERTIFICATE_PATH (" + locked_path +
           ") is not a usable PEM certificate with its key: crypto: no PEM private key found "
           "that the password opens",
       "",
       false},
      {"a certificate without a tenant, az on PATH",
       {{"AZURE_CLIENT_ID", "app-1"},
        {"AZURE_CLIENT_CERTIFICATE_PATH", plain_path},
        {"PATH", bin_}},
       plain.der,
       Fault::kNone,
       "az-cli-token",
       az + skip_bearer + "; " + skip_secret + "; " + skip_workload +
           "; environment: " + cert_partial + "; " + not_asked + ")",
       false},
      {"a certificate without a tenant, alone",
       {{"AZURE_CLIENT_ID", "app-1"}, {"AZURE_CLIENT_CERTIFICATE_PATH", plain_path}},
       plain.der,
       Fault::kNone,
       "kms: " + cert_partial + ". Set them, or unset AZURE_CLIENT_CERTIFICATE_PATH",
       "",
       false},
      {"a tenant alone, az on PATH",
       {{"AZURE_TENANT_ID", "t1"}, {"PATH", bin_}},
       "",
       Fault::kNone,
       "az-cli-token",
       az + skip_bearer + "; " + skip_secret + "; " + skip_workload +
           "; environment: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET are set in "
           "part; " +
           not_asked + ")",
       false},
      {"a managed identity that has no identity, then az",
       {{"PATH", bin_}},
       "",
       Fault::kTokenRefused,
       "az-cli-token",
       az + skip_bearer + "; " + skip_secret + "; " + skip_workload + "; managed identity: " +
           cut("kms: the managed identity endpoint answered 400: "
               "identity not found\\n" +
               std::string(3000, 'z')) +
           ")",
       true},
      {"a platform's managed identity endpoint",
       {{"IDENTITY_ENDPOINT", http_->url("/msi/token")},
        {"IDENTITY_HEADER", FakeCloud::kIdentityHeader}},
       "",
       Fault::kNone,
       FakeCloud::kAccessToken,
       "Azure credentials: managed identity (skipped " + skip_bearer + "; " + skip_secret + "; " +
           skip_workload + ")",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name :
         {"AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET", "AZURE_FEDERATED_TOKEN_FILE",
          "AZURE_CLIENT_CERTIFICATE_PATH", "AZURE_CLIENT_CERTIFICATE_PASSWORD", "PATH",
          "IDENTITY_ENDPOINT", "IDENTITY_HEADER"}) {
      // Cleared before each case, password included, or the encrypted cases would leave theirs
      // behind and the case without a password would test nothing.
      SetEnv(name, std::nullopt);
    }
    for (const auto& [name, value] : c.env) SetEnv(name, value);
    cloud_.SetClientCertificate(c.certificate_der);
    cloud_.SetFault(c.fault);
    // The checks below count on lines_ and sent_ holding this case's output alone.
    Collect();
    // Taken just before the call, so the difference below is this case's share of a running count.
    const size_t asked = cloud_.Count("/metadata/identity");
    auto got = resolve();
    // Put back right after the call, before any assertion can leave the test.
    cloud_.SetFault(Fault::kNone);
    // Checked for failing cases too: a broken certificate or an unfinished set must not lead to a
    // request for the machine's identity.
    EXPECT_EQ(cloud_.Count("/metadata/identity") - asked, c.asks_managed_identity ? 1u : 0u);
    if (c.want_line.empty()) {
      ASSERT_THAT(got, Not(IsOk()));
      EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->view(), c.want);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], c.want_line);
  }
  // The platform's endpoint got its secret header, and --verbose named it.
  const auto sent = cloud_.Requests();
  // The three lookups that follow call back() on the list, so an empty one has to stop the test
  // here.
  ASSERT_FALSE(sent.empty());
  // The query is cut off, since only the endpoint's path matters here.
  EXPECT_EQ(sent.back().path.substr(0, sent.back().path.find('?')), "/msi/token");
  EXPECT_EQ(sent.back().headers.at("X-IDENTITY-HEADER"), FakeCloud::kIdentityHeader);
  // sent_ still belongs to the last case of the loop. One entry shows that the header was reported
  // once, with the host it went to.
  EXPECT_EQ(sent_, std::vector<std::string>{"sending secrets to the platform's managed identity "
                                            "endpoint at " +
                                            hostOf(http_->url(""))});
}

// Azure Arc: IDENTITY_ENDPOINT and IMDS_ENDPOINT without IDENTITY_HEADER.
// The endpoint's 401 names a key file; only a .key file directly in the
// agent's directory, and no larger than the agent writes, is read and sent
// back as Basic authorization. Anything else is refused before the retry.
TEST_F(AzureFederatedTest, ArcChallenge) {
  const std::string tokens = home_ + "/arc-tokens";
  outsideTable t = Table();
  // Moves the agent's directory into the test's home, where key files can be written freely.
  t.azure_arc_tokens = tokens;
  Apply(std::move(t));
  const std::string key_path = WriteHomeFile("arc-tokens/agent.key", "arc-key-material");
  // 5000 bytes is over the limit of 4096. The name passes every check, so only the size can stop
  // it.
  const std::string big_path = WriteHomeFile("arc-tokens/big.key", std::string(5000, 'k'));
  // Holds the right key under the wrong extension, which leaves the name as the only reason to
  // refuse it.
  const std::string text_path = WriteHomeFile("arc-tokens/agent.txt", "arc-key-material");
  // A readable .key file outside the directory, with content that would be easy to spot if it
  // leaked.
  const std::string outside_path = WriteHomeFile("elsewhere.key", "root-only-secret");
  WriteHomeFile("arc-tokens/sub/deep.key", "arc-key-material");
  const std::string refused = "kms: Azure Arc's identity endpoint asked for the key in ";
  struct Case {
    const char* name;
    std::string realm;      // the file the challenge names
    std::string client_id;  // a user-assigned identity asked for
    std::string want;       // the token, or the error's start
    bool retried;           // the key was sent back
  };
  // The path climbing out begins with the directory and a slash, but "../elsewhere.key" after it
  // still contains one. The bare extension is a name of 4 characters, one short of the minimum.
  // The large and the missing file pass the name check and fail on reading. The user-assigned
  // identity is refused before any request, even though its key file is good.
  const Case cases[] = {
      {"the agent's key", key_path, "", FakeCloud::kAccessToken, true},
      {"a file outside the directory", outside_path, "", refused, false},
      {"a path climbing out", tokens + "/../elsewhere.key", "", refused, false},
      {"a file below the directory", tokens + "/sub/deep.key", "", refused, false},
      {"not a .key file", text_path, "", refused, false},
      {"the directory's bare extension", tokens + "/.key", "", refused, false},
      {"a file larger than the agent writes", big_path, "",
       "kms: reading Azure Arc's identity key ", false},
      {"a missing file", tokens + "/gone.key", "", "kms: reading Azure Arc's identity key ", false},
      {"a user-assigned identity", key_path, "app-1",
       "kms: Azure Arc gives the machine its own identity only", false},
  };
  SetEnv("IDENTITY_ENDPOINT", http_->url("/arc/token"));
  // The code looks only at whether IMDS_ENDPOINT is set. An unused port would show up as a failure
  // if anything were sent there.
  SetEnv("IMDS_ENDPOINT", "http://127.0.0.1:" + std::to_string(http::testing::unusedPort()));
  SetEnv("IDENTITY_HEADER", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.SetArcKey(c.realm, "arc-key-material");
    Collect();
    const size_t before = cloud_.Count("/arc/token");
    // Marks where this case's requests begin in the record, so the loop below skips those of
    // earlier cases.
    const size_t earlier = cloud_.Requests().size();
    const context::Cancellable ctx =
        context::WithTimeout(context::Context::Background(), std::chrono::seconds(10));
    // Called directly, so the client id can be passed as an argument and the error is the managed
    // identity's own, with no other source before or after it.
    auto got = azureManagedIdentityToken(ctx.context(), kScope, c.client_id);
    const auto sent = cloud_.Requests();
    size_t with_key = 0;
    for (size_t i = earlier; i < sent.size(); ++i) {
      const fakes::Recorded& r = sent[i];
      // The first request has no Authorization header, so with_key counts the retries that carried
      // the key.
      if (r.path.starts_with("/arc/token") && r.headers.count("Authorization") != 0) {
        EXPECT_EQ(r.headers.at("Authorization"), "Basic arc-key-material");
        EXPECT_NE(r.path.find("api-version=2019-11-01"), std::string::npos) << r.path;
        ++with_key;
      }
    }
    if (!c.retried) {
      ASSERT_THAT(got, Not(IsOk()));
      EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
      EXPECT_EQ(got.error().Text().find("root-only-secret"), std::string::npos);
      // A refusal must come before the retry: no request carried a key, and none was reported as
      // sent.
      EXPECT_EQ(with_key, 0u);
      EXPECT_TRUE(sent_.empty());
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->value.view(), c.want);
    EXPECT_TRUE(got->expires.has_value());
    // Exactly two requests: one that draws the challenge and one that answers it.
    EXPECT_EQ(cloud_.Count("/arc/token") - before, 2u);
    EXPECT_EQ(with_key, 1u);
    EXPECT_EQ(sent_,
              std::vector<std::string>{"sending secrets to Azure Arc's identity endpoint at " +
                                       hostOf(http_->url(""))});
  }
  // Through the chain, the Arc endpoint is the managed identity.
  cloud_.SetArcKey(key_path, "arc-key-material");
  Collect();
  // AZURE_CLIENT_ID is not set here, as Arc refuses a user-assigned identity. The endpoint
  // variables from above are still in place.
  auto chained = resolve();
  ASSERT_THAT(chained, IsOk());
  EXPECT_EQ(chained->view(), FakeCloud::kAccessToken);
  ASSERT_EQ(lines_.size(), 1u);
  // The start is enough: it shows that Arc is reported as a plain managed identity without a
  // client id.
  EXPECT_TRUE(lines_[0].starts_with("Azure credentials: managed identity (skipped ")) << lines_[0];
}

// Each source's token is kept only until shortly before the expiry its
// issuer gave: expires_in of the identity platform, expires_on of a
// platform's endpoint, az's expiresOn in local time.
TEST_F(AzureFederatedTest, ExpiryOfEachAnswer) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    int64_t want_from_now;  // seconds, give or take a minute
  };
  // 4070908800 is 2099-01-01 00:00:00 UTC, the date the fake az prints. Since expires is an
  // absolute time, the table holds the distance from now, computed when the test starts.
  const Case cases[] = {
      {"the identity platform",
       {{"AZURE_TENANT_ID", "t1"}, {"AZURE_CLIENT_ID", "app-1"}, {"AZURE_CLIENT_SECRET", "s"}},
       3599},
      {"a platform's endpoint",
       {{"IDENTITY_ENDPOINT", http_->url("/msi/token")},
        {"IDENTITY_HEADER", FakeCloud::kIdentityHeader}},
       3600},
      {"az", {{"PATH", bin_}}, 4070908800 - text::Time::Now().UnixSeconds()},
  };
  // Lets the az case fall through to the CLI. The platform case is not affected, because
  // IDENTITY_ENDPOINT gives it another address.
  noManagedIdentity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET", "PATH",
                             "IDENTITY_ENDPOINT", "IDENTITY_HEADER"}) {
      SetEnv(name, std::nullopt);
    }
    for (const auto& [name, value] : c.env) SetEnv(name, value);
    const context::Cancellable ctx =
        context::WithTimeout(context::Context::Background(), std::chrono::seconds(10));
    // resolve() would drop the expiry, so the function that returns the whole bearerToken is
    // called.
    auto got = azureAccessToken(ctx.context(), kScope);
    ASSERT_THAT(got, IsOk());
    // A missing expiry is accepted by the code in several places, so its presence is asserted
    // before it is read.
    ASSERT_TRUE(got->expires.has_value());
    const int64_t left = got->expires->UnixSeconds() - text::Time::Now().UnixSeconds();
    // az writes local time; the day's offset is at most fourteen hours.
    const int64_t slack = std::string_view(c.name) == "az" ? 14 * 3600 : 60;
    EXPECT_NEAR(double(left), double(c.want_from_now), double(slack));
  }
}

}  // namespace
}  // namespace korvane::credentials
