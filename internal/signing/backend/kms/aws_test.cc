// The AWS provider against the fake KMS (HTTPS on loopback with a CA made
// here, every request's signature checked) and the fake instance metadata
// service (plain HTTP on loopback). Nothing leaves 127.0.0.1.
#include "internal/signing/backend/kms/aws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/signing/backend/kms/fakes.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"

namespace korvane::signing::backend::kms {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

// The fake is built with this region while the client takes its own from the ARN. The two have to
// agree, because the region is part of what a request's signature covers.
constexpr const char* kRegion = "eu-central-1";
// SetUp stores an Ed25519 key under this ARN and a P-256 key under the next one. The ARN does not
// tell the client which kind it is; that comes from the GetPublicKey answer.
const std::string kARN = "arn:aws:kms:eu-central-1:123456789012:key/0b1c-ed";
const std::string kP256ARN = "arn:aws:kms:eu-central-1:123456789012:key/0b1c-p256";

// One context for the whole run, without a deadline, so a deadline seen further down was set by
// the code under test.
const context::Context& bg() {
  static const context::Context ctx = context::Context::Background();
  return ctx;
}

// An empty token stands for a long-term credential. With no expiration set, only the cache's own
// reuse limit bounds how long it is kept.
awsCredential cred(const std::string& id, const std::string& secret,
                   const std::string& token = "") {
  return awsCredential{.accessKeyID = id,
                       .secretAccessKey = secret::Bytes(secret),
                       .sessionToken = secret::Bytes(token),
                       .expiration = std::nullopt};
}

// Runs a shell command line and returns its status.
int run(const std::string& cmd) { return system(cmd.c_str()); }

// Stands up a fake KMS for each test and points the client at it through outsideOverride. Tests
// open a signer with open() and hooks(), then look at the answer, at the requests the fake
// recorded and at the number of credential resolutions. A test can swap a stored key or set a
// canned answer, since the fake is rebuilt for the next one.
class AWSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new fakes::ServerTLS(fakes::ServerTLS::Make({"localhost"}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  void SetUp() override {
    // Port 0 lets the system pick a free port, which is why the URL is asked for afterwards. The
    // two credentials differ in kind: the first has no session token, the second must come with
    // one.
    kms_.emplace(*ca_, "127.0.0.1", 0, kRegion,
                 std::map<std::string, fakes::FakeKMS::Credential>{
                     {"AKIDLONG", {"long-term-secret", ""}},
                     {"ASIATEMP", {"temporary-secret", "session-token/+="}}});
    kms_->AddKey(kARN, fakes::StoreKey::Make("ed25519"));
    kms_->AddKey(kP256ARN, fakes::StoreKey::Make("p256"));
    outsideTable t;
    t.root_pem = ca_->ca_pem;
    const std::string url = kms_->URL();
    t.aws_kms = url;
    // The metadata service is pointed at a loopback port where no fake listens, so a test that
    // fell through to that source would fail here and not reach out of the machine.
    t.aws_imds = "http://127.0.0.1:1";
    override_.emplace(std::move(t));
  }
  void TearDown() override {
    // The override goes first, so the client's table does not name a server that has already
    // stopped.
    override_.reset();
    kms_.reset();
  }

  // Counts each resolution, so a test can prove that none took place. make is a plain function
  // pointer, which means the lambdas given here cannot capture. The null clock makes newAWSWith
  // use the system's. The returned hooks hold this fixture and must not outlive it.
  awsHooks hooks(awsCredential (*make)() = [] { return cred("AKIDLONG", "long-term-secret"); }) {
    return awsHooks{.now = nullptr, .credentials = [this, make](const context::Context& ctx) {
                      ++credential_calls_;
                      // The caller bounds each resolution.
                      EXPECT_TRUE(ctx.Deadline().has_value());
                      return errors::Result<awsCredential>(make());
                    }};
  }

  // Takes the same path as a real reference: the key id is appended after '#', and openWith hands
  // the resource part to the factory. newAWSWith takes the hooks by value, so h itself is left
  // intact for another call.
  errors::Result<std::unique_ptr<Signer>> open(const std::string& arn, awsHooks h) {
    return openWith(
        bg(), "awskms", arn + "#ops-kms-1",
        [&h](std::string_view, std::string_view resource) { return newAWSWith(resource, h); });
  }

  // openssl's verdict on signature over message under the store key's
  // public half.
  bool opensslVerifies(const std::string& public_der, const std::string& algorithm,
                       const std::string& message, const std::string& signature) {
    const std::string der = dir_ + "/pub.der", msg = dir_ + "/msg", sig = dir_ + "/sig";
    std::ofstream(der, std::ios::binary) << public_der;
    std::ofstream(msg, std::ios::binary) << message;
    std::ofstream(sig, std::ios::binary) << signature;
    // For Ed25519, -rawin makes openssl take the message itself. For P-256, dgst -sha256 hashes
    // the message, so a signature made over a digest sent to the store is still checked against
    // the full payload.
    const std::string cmd = algorithm == "ed25519"
                                ? "openssl pkeyutl -verify -pubin -keyform DER -inkey " + der +
                                      " -rawin -in " + msg + " -sigfile " + sig + " >/dev/null 2>&1"
                                : "openssl dgst -sha256 -keyform DER -verify " + der +
                                      " -signature " + sig + " " + msg + " >/dev/null 2>&1";
    // Any status but 0 counts as not verified, including a shell that cannot find openssl.
    return run(cmd) == 0;
  }

  static fakes::ServerTLS* ca_;
  fakes::NoProxy no_proxy_;
  std::optional<fakes::FakeKMS> kms_;
  std::optional<outsideOverride> override_;
  korvane::testing::TempDir scratch_;
  // Initialised from scratch_, so it has to stay declared after it: members are initialised in the
  // order of their declaration.
  std::string dir_ = scratch_.path();
  int credential_calls_ = 0;
};

fakes::ServerTLS* AWSTest::ca_ = nullptr;

TEST(NewAWSTest, KeyARNs) {
  const std::string refusal_tail =
      " is not a KMS key ARN. Paste the full ARN — it carries the region, which is where the "
      "endpoint comes from: awskms:arn:aws:kms:eu-central-1:123456789012:key/abcd-…#ops-kms-1";
  struct Case {
    std::string resource;
    bool ok;
  };
  // The accepted rows fix the edges of the split: colons inside the last field belong to it, and
  // the account and resource may be empty. The refused rows break one rule each or several:
  // another service, no region, five fields in place of six, "ARN" in capitals, and text without
  // colons.
  const Case cases[] = {
      {"arn:aws:kms:eu-central-1:123456789012:key/abcd", true},
      {"arn:aws-cn:kms:cn-north-1:123456789012:key/abcd", true},
      {"arn:aws:kms:eu-central-1:123456789012:alias/with:colon", true},
      {"arn:aws:kms:eu-central-1::", true},
      {"arn:aws:s3:eu-central-1:123456789012:key/abcd", false},
      {"arn:aws:kms::123456789012:key/abcd", false},
      {"arn:aws:kms:eu-central-1:123456789012", false},
      {"ARN:aws:kms:eu-central-1:1:key/a", false},
      {"1234abcd-12ab-34cd-56ef-1234567890ab", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource);
    auto p = newAWS(c.resource);
    if (c.ok) {
      ASSERT_THAT(p, IsOk());
      EXPECT_EQ((*p)->name(), "AWS KMS");
      // The reference is the ARN exactly as given, not one put together again from its fields.
      EXPECT_EQ((*p)->reference(), c.resource);
    } else {
      ASSERT_THAT(p, Not(IsOk()));
      EXPECT_EQ(p.error().Text(), "kms: \"" + c.resource + "\"" + refusal_tail);
    }
  }
}

TEST(NewAWSTest, EndpointFollowsTheRegionOnly) {
  EXPECT_EQ(awsKMSHost("eu-central-1"), "kms.eu-central-1.amazonaws.com");
  // GovCloud keeps the general domain, since only the prefix "cn-" switches it.
  EXPECT_EQ(awsKMSHost("us-gov-west-1"), "kms.us-gov-west-1.amazonaws.com");
  // China regions live under their own domain.
  EXPECT_EQ(awsKMSHost("cn-north-1"), "kms.cn-north-1.amazonaws.com.cn");
  EXPECT_EQ(awsKMSHost("cn-northwest-1"), "kms.cn-northwest-1.amazonaws.com.cn");
}

// The region becomes part of the host the signed request and its session
// token go to: anything but a region's form is refused before a credential
// is resolved or a byte sent.
TEST_F(AWSTest, CraftedRegionsSendNothing) {
  const std::string tail =
      " is not an AWS region such as eu-central-1 (lower-case letters, digits and hyphens). That "
      "is checked because the region decides which host the signed request and its credentials "
      "go to";
  struct Case {
    std::string region;
    std::string quoted;
  };
  // No row holds a colon, because one would shift the ARN's fields and could bring the other
  // refusal. The row ending in '#' puts a second '#' ahead of the key id's; its expected text
  // still shows the region whole. The row with a line break shows that the message quotes the
  // region and does not print it raw.
  const Case cases[] = {
      {"evil.example#", "\"evil.example#\""},
      {"evil.example?", "\"evil.example?\""},
      {"evil.example/", "\"evil.example/\""},
      {"x@evil.example", "\"x@evil.example\""},
      {"eu-central-1.evil.example", "\"eu-central-1.evil.example\""},
      {"EU-CENTRAL-1", "\"EU-CENTRAL-1\""},
      {"eu central 1", "\"eu central 1\""},
      {"eu-central-1\n", "\"eu-central-1\\n\""},
      {"-eu-central-1", "\"-eu-central-1\""},
      {"eu-central-", "\"eu-central-\""},
      {"eu--central-1", "\"eu--central-1\""},
      {"1eu-central", "\"1eu-central\""},
      {std::string(64, 'a'), "\"" + std::string(64, 'a') + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    // The bad region stands in the fourth field of an ARN that is otherwise well formed, so the
    // region check is what refuses it.
    const std::string arn = "arn:aws:kms:" + c.region + ":123456789012:key/0b1c-ed";
    auto signer = open(arn, hooks());
    ASSERT_THAT(signer, Not(IsOk()));
    EXPECT_EQ(signer.error().Text(), "kms: " + c.quoted + tail);
  }
  // Both counts cover the whole table: no row resolved a credential or reached the fake.
  EXPECT_EQ(credential_calls_, 0);
  EXPECT_TRUE(kms_->Requests().empty());
}

TEST_F(AWSTest, OpensAndSignsWithBothKinds) {
  struct Case {
    std::string arn;
    std::string algorithm;
    std::string payload;
  };
  // The second payload is exactly the 4096 bytes allowed for Ed25519. The third is far beyond
  // that, which P-256 permits because only its digest is sent.
  const Case cases[] = {
      {kARN, "ed25519", "{\"job\":\"x\"}"},
      {kARN, "ed25519", std::string(kMaxEd25519Payload, 'e')},
      {kP256ARN, "ecdsa-p256", std::string(100000, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm + " " + std::to_string(c.payload.size()));
    auto signer = open(c.arn, hooks());
    ASSERT_THAT(signer, IsOk());
    EXPECT_EQ((*signer)->Algorithm(), c.algorithm);
    EXPECT_EQ((*signer)->Reference(), "AWS KMS " + c.arn);
    auto sig = (*signer)->Sign(bg(), c.payload);
    ASSERT_THAT(sig, IsOk());
    // openssl is given the key the signer reports, so this ties the key read at opening to the one
    // that signed.
    auto encoded = EncodePublicKey((*signer)->Public());
    ASSERT_THAT(encoded, IsOk());
    EXPECT_TRUE(
        opensslVerifies(*crypto::Base64Decode(encoded->base64), c.algorithm, c.payload, *sig));

    const auto requests = kms_->Requests();
    // The fake keeps its record across the rows, so the count grows from row to row. Opening and
    // signing make at least two, and the last entry is this row's Sign.
    ASSERT_GE(requests.size(), 2u);
    const fakes::Recorded& sign = requests.back();
    EXPECT_EQ(sign.headers.find("x-amz-target")->second, "TrentService.Sign");
    EXPECT_EQ(sign.headers.find("content-type")->second, "application/x-amz-json-1.1");
    // The comma at the end closes the list: nothing follows x-amz-target, so no session token
    // header was signed for a long-term credential.
    EXPECT_NE(sign.headers.find("authorization")
                  ->second.find("SignedHeaders=content-type;host;x-amz-date;x-amz-target,"),
              std::string::npos);
    const auto body = nlohmann::json::parse(sign.body);
    EXPECT_EQ(body["KeyId"], c.arn);
    const std::string message = *crypto::Base64Decode(body["Message"].get<std::string>());
    // Ed25519 sends the payload itself, P-256 its SHA-256 digest. Sending one in the form of the
    // other would yield a signature over something else.
    if (c.algorithm == "ed25519") {
      EXPECT_EQ(body["MessageType"], "RAW");
      EXPECT_EQ(body["SigningAlgorithm"], "ED25519_SHA_512");
      EXPECT_EQ(message, c.payload);
    } else {
      EXPECT_EQ(body["MessageType"], "DIGEST");
      EXPECT_EQ(body["SigningAlgorithm"], "ECDSA_SHA_256");
      EXPECT_EQ(message, sha256Sum(c.payload));
    }
    // Members in byte order of their names, nothing else.
    EXPECT_EQ(sign.body.rfind("{\"KeyId\":", 0), 0u);
  }
}

// key generate in AWS KMS: CreateKey in botocore's shape, then CreateAlias;
// the printed reference names the new key's ARN, opens it and signs. An
// alias that exists makes nothing; a refused alias leaves a key that the
// message names with how to remove it.
TEST_F(AWSTest, GenerateMakesTheKeyAndItsAlias) {
  // Both factories below hold h by reference and pass a copy on, so it must stay alive for the
  // whole test.
  const awsHooks h = hooks();
  const providerFactory make = [&h](std::string_view, std::string_view resource) {
    return newAWSWith(resource, h);
  };
  const keyCreator create = [&h](const context::Context& ctx, std::string_view,
                                 std::string_view resource, const GenerateRequest& r) {
    return createAWSKey(ctx, resource, r, h);
  };
  // Each use appends the rest of the name: with "ed25519" the alias becomes "alias/ops-ed25519".
  const std::string alias_arn = "arn:aws:kms:eu-central-1:123456789012:alias/ops-";
  for (const std::string algorithm : {"ecdsa-p256", "ed25519"}) {
    SCOPED_TRACE(algorithm);
    auto made = generateWith(bg(), "awskms", alias_arn + algorithm, {"ops-new", algorithm, ""},
                             create, make);
    ASSERT_THAT(made, IsOk());
    // The account in the result, 111122223333, differs from the one in the alias ARN. The
    // reference must therefore come from the CreateKey answer and not from the text that was
    // passed in.
    EXPECT_THAT(made->reference,
                ::testing::MatchesRegex(
                    "awskms:arn:aws:kms:eu-central-1:111122223333:key/made-[0-9]+#ops-new"));
    EXPECT_EQ(made->key.algorithm.Text(), algorithm);
    EXPECT_EQ(made->key.key_id, "ops-new");
    // Dropping the 7 characters of "awskms:" and stopping ahead of '#' leaves the bare ARN, which
    // has to be the target the fake recorded for the alias.
    EXPECT_EQ(kms_->Aliases().at("alias/ops-" + algorithm),
              made->reference.substr(7, made->reference.find('#') - 7));
    // The printed reference, without its scheme, has to work as it is for opening and signing.
    auto signer = openWith(bg(), "awskms", made->reference.substr(7), make);
    ASSERT_THAT(signer, IsOk());
    ASSERT_THAT((*signer)->Sign(bg(), "payload"), IsOk());
  }
  size_t creates = 0;
  for (const fakes::Recorded& r : kms_->Requests()) {
    // The record also holds the DescribeKey, CreateAlias, GetPublicKey and Sign requests, so it is
    // filtered by target.
    if (r.headers.at("x-amz-target") != "TrentService.CreateKey") continue;
    ++creates;
    const nlohmann::json body = nlohmann::json::parse(r.body);
    // Exactly the three members checked below, so an added one fails here.
    EXPECT_EQ(body.size(), 3U) << r.body;
    EXPECT_EQ(body["Description"], "korvane signing key ops-new");
    EXPECT_EQ(body["KeyUsage"], "SIGN_VERIFY");
    EXPECT_TRUE(body["KeySpec"] == "ECC_NIST_P256" || body["KeySpec"] == "ECC_NIST_EDWARDS25519");
  }
  // One for each algorithm: the throttling retry wraps DescribeKey only, and a repeated CreateKey
  // would show up as a third.
  EXPECT_EQ(creates, 2U);

  // The alias exists now: refused before CreateKey.
  auto again =
      generateWith(bg(), "awskms", alias_arn + "ed25519", {"ops-new", "ed25519", ""}, create, make);
  ASSERT_THAT(again, Not(IsOk()));
  EXPECT_THAT(again.error().Text(),
              ::testing::StartsWith("kms: AWS KMS already has \"alias/ops-ed25519\" (key "));
  EXPECT_THAT(again.error().Text(), ::testing::HasSubstr("nothing was made"));

  // None of these may make a key; the count in the name "made-3" further down depends on it. The
  // key id row is refused over its two differing ids. The rsa row has a usable alias, so the
  // algorithm is what stops it.
  const struct {
    const char* name;
    std::string resource;
    GenerateRequest request;
    std::string want_start;
  } refusals[] = {
      {"no alias",
       "arn:aws:kms:eu-central-1:123456789012:key/abcd",
       {"ops-new", "ed25519", ""},
       "kms: \"arn:aws:kms:eu-central-1:123456789012:key/abcd\" names no alias."},
      {"a key id of its own",
       alias_arn + "x#other",
       {"ops-new", "ed25519", ""},
       "kms: the reference says #other and --id says ops-new; give one key id"},
      {"an algorithm hosts do not check",
       alias_arn + "x",
       {"ops-new", "rsa", ""},
       "kms: signing: unknown algorithm: \"rsa\""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto got = generateWith(bg(), "awskms", c.resource, c.request, create, make);
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith(c.want_start));
  }

  // Fails CreateAlias alone: nullopt lets the fake answer the other requests as usual, so the key
  // is really made before its alias is refused.
  kms_->SetInterceptor(
      [](const std::string& target, const std::string&) -> std::optional<fakes::Canned> {
        if (target != "TrentService.CreateAlias") return std::nullopt;
        return fakes::Canned{400, R"({"__type":"LimitExceededException","message":"aliases"})"};
      });
  auto half =
      generateWith(bg(), "awskms", alias_arn + "half", {"ops-new", "ed25519", ""}, create, make);
  ASSERT_THAT(half, Not(IsOk()));
  // The number 3 follows from what came before: the loop made two keys, and neither the repeated
  // alias nor the refused rows made another. The ARN has to appear both in the report and in the
  // command that removes the key.
  EXPECT_THAT(half.error().Text(),
              ::testing::MatchesRegex(
                  "kms: AWS KMS made the key arn:aws:kms:eu-central-1:111122223333:key/made-3 but "
                  "refused its alias \"alias/ops-half\": .*LimitExceededException.* aws kms "
                  "schedule-key-deletion --key-id "
                  "arn:aws:kms:eu-central-1:111122223333:key/made-3 --pending-window-in-days 7"));
}

// The token holds '/', '+' and '=', which would change under a URL encoding; the header has to
// carry them as they are. The fake checks signatures, so an opening that succeeds also shows the
// signed form agrees.
TEST_F(AWSTest, SessionTokenIsSentAndSigned) {
  auto signer = open(
      kP256ARN, hooks([] { return cred("ASIATEMP", "temporary-secret", "session-token/+="); }));
  ASSERT_THAT(signer, IsOk());
  const auto requests = kms_->Requests();
  EXPECT_EQ(requests.back().headers.find("x-amz-security-token")->second, "session-token/+=");
}

// A real credential_process printing a temporary credential: reused across a
// batch while it has time left, run again for every request once its
// Expiration is near, so that a batch outliving it never signs with it dead.
TEST_F(AWSTest, CredentialIsReusedOnlyUntilShortlyBeforeItsExpiration) {
  const std::string counter = dir_ + "/runs";
  const std::string helper = dir_ + "/helper";
  // An unset variable is kept as nullopt, apart from one set to an empty string, so that the end
  // of the test can put back either state.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_PROFILE",
                           "AWS_DEFAULT_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
                           "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_EC2_METADATA_DISABLED"}) {
    const char* v = getenv(name);
    saved.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    unsetenv(name);
  }
  // The credentials file exists but is empty, and the variables above are gone, so the lookup is
  // left with the credential_process line of the config file.
  std::ofstream(dir_ + "/credentials") << "";
  std::ofstream(dir_ + "/config") << "[default]\ncredential_process = " << helper << "\n";
  setenv("AWS_CONFIG_FILE", (dir_ + "/config").c_str(), 1);
  setenv("AWS_SHARED_CREDENTIALS_FILE", (dir_ + "/credentials").c_str(), 1);
  struct Case {
    const char* name;
    const char* expiration;  // a date(1) offset, or "" for none
    int want_runs;           // for the opening and three signatures
  };
  // Opening makes one request and the three signatures one each. A credential that can be kept is
  // therefore fetched once, and one too close to its end 1 + 3 = 4 times.
  const Case cases[] = {
      {"no Expiration: one run for the batch", "", 1},
      {"an hour left: one run for the batch", "+1 hour", 1},
      {"seconds left: a run for every request", "+20 seconds", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expiration;
    if (*c.expiration != '\0') {
      // The shell works out the date when the helper runs, not when the script is written, so each
      // run reports 20 seconds or an hour from that moment. The backslashes survive into the
      // script, where they keep the JSON quotes inside echo's own.
      expiration = ",\\\"Expiration\\\":\\\"$(date -u -d '" + std::string(c.expiration) +
                   "' +%Y-%m-%dT%H:%M:%SZ)\\\"";
    }
    // Each run adds a line to the counter file before it prints the credential. The temporary
    // stream closes at the end of the statement, so the script is complete before it is run.
    std::ofstream(helper) << "#!/bin/sh\necho run >> " << counter
                          << "\necho \"{\\\"Version\\\":1,\\\"AccessKeyId\\\":\\\"ASIATEMP\\\","
                             "\\\"SecretAccessKey\\\":\\\"temporary-secret\\\","
                             "\\\"SessionToken\\\":\\\"session-token/+=\\\""
                          << expiration << "}\"\n";
    ASSERT_EQ(::chmod(helper.c_str(), 0700), 0);
    // The helper appends, so without this a row would also count the runs of the one before.
    std::filesystem::remove(counter);
    // Empty hooks bring in the real credential lookup, which is what finds and runs the helper. A
    // new signer has a cache of its own, so nothing is carried over between rows.
    auto signer = open(kP256ARN, awsHooks{});
    ASSERT_THAT(signer, IsOk());
    for (int i = 0; i < 3; ++i) ASSERT_THAT((*signer)->Sign(bg(), "payload"), IsOk());
    std::ifstream in(counter);
    int runs = 0;
    for (std::string line; std::getline(in, line);) ++runs;
    EXPECT_EQ(runs, c.want_runs);
  }
  // The two file variables set above are on the saved list as well, so they are also restored or
  // removed.
  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

TEST_F(AWSTest, OversizedEd25519PayloadIsRefusedBeforeAnything) {
  auto signer = open(kARN, hooks());
  ASSERT_THAT(signer, IsOk());
  // Opening has already sent requests and resolved a credential, so both counts are taken after it
  // and compared for no change.
  const size_t sent = kms_->Requests().size();
  const int resolved = credential_calls_;
  // One byte over the limit, 4097, while the check below shows that 4096 passes.
  const std::string oversized(kMaxEd25519Payload + 1, 'x');
  const std::string refusal =
      "kms: this payload is 4097 bytes and AWS KMS accepts at most 4096 for an Ed25519 "
      "signature; nothing was sent. The limit is on MessageType RAW, which pure Ed25519 requires "
      "— ED25519_PH_SHA_512 would prehash on top of it and produce a signature no host accepts. "
      "An ecdsa-p256 key has no such limit, because it signs a digest";
  // Asked before anything (sign-template asks before the operator confirms),
  // and again by Sign itself.
  EXPECT_THAT((*signer)->CheckPayload(std::string(kMaxEd25519Payload, 'x')), IsOk());
  auto checked = (*signer)->CheckPayload(oversized);
  ASSERT_THAT(checked, Not(IsOk()));
  EXPECT_EQ(checked.error().Text(), refusal);
  auto sig = (*signer)->Sign(bg(), oversized);
  ASSERT_THAT(sig, Not(IsOk()));
  EXPECT_EQ(sig.error().Text(), refusal);
  // Unchanged counts prove the refusal's own words, that nothing was sent, and also that no
  // credential was resolved for it.
  EXPECT_EQ(kms_->Requests().size(), sent);
  EXPECT_EQ(credential_calls_, resolved);

  // A P-256 key signs a digest, whatever the payload's length.
  auto p256 = open(kP256ARN, hooks());
  ASSERT_THAT(p256, IsOk());
  EXPECT_THAT((*p256)->CheckPayload(oversized), IsOk());
}

// The stored key keeps its own public half but signs with another private key. Opening cannot
// notice, since it only reads the public key; the signer finds out by verifying the signature
// before it returns it.
TEST_F(AWSTest, StoreThatSignsWithAnotherKeyIsRefused) {
  fakes::StoreKey key = fakes::StoreKey::Make("p256");
  fakes::StoreKey other = fakes::StoreKey::Make("p256");
  key.signs_with = std::move(other.key);
  // Takes the place of the key that SetUp stored under the same ARN.
  kms_->AddKey(kP256ARN, std::move(key));
  auto signer = open(kP256ARN, hooks());
  ASSERT_THAT(signer, IsOk());
  auto sig = (*signer)->Sign(bg(), "payload");
  ASSERT_THAT(sig, Not(IsOk()));
  EXPECT_EQ(sig.error().Text().rfind("signing: the kms backend produced a signature that does "
                                     "not verify against its own public key for ops-kms-1.",
                                     0),
            0u);
}

TEST_F(AWSTest, KeyKindsTheWireFormatCannotCarry) {
  struct Case {
    std::string kind;
    std::string spec;  // reported instead of the kind's own, "" for that
    std::string shown;
  };
  // Each kind is a real key that parses, so the refusal comes from what it is and not from a
  // broken answer. The last row has the store report a name with control characters, which must
  // appear escaped in the message.
  const Case cases[] = {
      {"rsa", "", "RSA_2048"},
      {"p384", "", "ECC_NIST_P384"},
      // The store's text cannot forge a line or drive the terminal.
      {"rsa", "RSA\n\tkorvane: signed\x1b[2J", "RSA\\n\\tkorvane: signed\\x1b[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.spec);
    fakes::StoreKey key = fakes::StoreKey::Make(c.kind);
    // An empty spec leaves the name that Make gave the key.
    if (!c.spec.empty()) key.spec = c.spec;
    kms_->AddKey(kARN, std::move(key));
    auto signer = open(kARN, hooks());
    // Refused at opening, before anything could be signed.
    ASSERT_THAT(signer, Not(IsOk()));
    EXPECT_EQ(signer.error().Text(),
              "kms: AWS KMS reports this key as " + c.shown +
                  ", and Korvane's wire format carries ed25519 and ecdsa-p256 only. Create a key "
                  "of one of those types; docs/EXTENDING.md explains why ecdsa-p256 exists, and "
                  "it is the one every provider here can do");
  }
}

TEST_F(AWSTest, AnswersTheClientCannotUse) {
  const std::string mib = std::string(kMaxBody, ' ');
  // A GetPublicKey answer padded with blanks to a given total length.
  const auto padded = [&](size_t total) {
    // A real public key in an answer that is otherwise minimal, so the padding is the one thing
    // that varies.
    auto der = fakes::StoreKey::Make("ed25519").public_der;
    std::string doc = "{\"KeySpec\":\"ECC_NIST_EDWARDS25519\",\"PublicKey\":\"" +
                      crypto::Base64Encode(der) + "\"}";
    // Blanks before a JSON document carry no meaning, so the padded text stays valid. Being in
    // front, they make the closing brace the last byte: at kMaxBody + 1 a reader that stops at the
    // limit loses just that brace.
    return std::string(total - doc.size(), ' ') + doc;
  };
  const std::string long_error = "{\"message\":\"" + std::string(5000, 'm') + "\"}";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // empty: opens; else the start of the error
  };
  // The rows cover the steps an answer passes through: size, status, JSON, base64, DER and kind of
  // key. The long error is shown up to 2000 bytes and an ellipsis. In the last row KeySpec is
  // missing, so the message falls back to a general phrase.
  const Case cases[] = {
      {"exactly 1 MiB", 200, padded(kMaxBody), ""},
      {"1 MiB and one byte, cut inside the JSON", 200, padded(kMaxBody + 1),
       "kms: the AWS KMS response is not the JSON this expects: "},
      {"error with a JSON body", 400,
       "{\"__type\":\"NotFoundException\",\"message\":\"Key not found\"}",
       "kms: AWS KMS answered 400: {\"__type\":\"NotFoundException\",\"message\":\"Key not "
       "found\"}"},
      {"error with white space only", 403, " \r\n ", "kms: AWS KMS answered 403: (no body)"},
      {"long error body", 500, long_error,
       "kms: AWS KMS answered 500: " + long_error.substr(0, 2000) + "…"},
      {"2xx that is not JSON", 200, "<html>", "kms: the AWS KMS response is not the JSON"},
      {"public key not base64", 200, "{\"PublicKey\":\"%%%\"}",
       "kms: AWS KMS returned a public key that is not base64: "},
      {"public key not DER", 200, "{\"PublicKey\":\"AAAA\"}",
       "kms: AWS KMS returned a public key this build cannot parse: "},
      {"no key spec for an unknown kind", 200,
       "{\"PublicKey\":\"" + crypto::Base64Encode(fakes::StoreKey::Make("rsa").public_der) + "\"}",
       unsupportedAlgorithm("AWS KMS", "a key type this build does not recognise").Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers whatever is asked next, so the row's text is what GetPublicKey gets.
    kms_->SetCanned(fakes::Canned{.status = c.status, .body = c.body});
    auto signer = open(kARN, hooks());
    if (c.want.empty()) {
      EXPECT_THAT(signer, IsOk());
      continue;
    }
    ASSERT_THAT(signer, Not(IsOk()));
    // Compares the start only, since the parser's own words may follow.
    EXPECT_EQ(signer.error().Text().substr(0, c.want.size()), c.want);
    if (c.status != 200) {
      const apiError* detail = errors::As<apiError>(signer.error());
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->status, c.status);
      // The error keeps the body in full, even where the message shortens it or says "(no body)"
      // for white space.
      EXPECT_EQ(detail->body, c.body);
    }
  }
}

// A busy store's Retry-After is what is waited for, on a bare 503 too: a
// wait that would outlast the call ends it after that one request, where
// the store's own back-off would have asked again at once.
TEST_F(AWSTest, BareServiceUnavailableIsWaitedForAsItSays) {
  // The store asks for 8 seconds and the context below allows 3, so the wait cannot fit.
  kms_->SetCanned(fakes::Canned{.status = 503, .body = "", .headers = {{"Retry-After", "8"}}});
  const size_t before = kms_->Requests().size();
  const context::Cancellable ctx =
      context::WithTimeout(context::Context::Background(), std::chrono::seconds(3));
  const awsHooks h = hooks();
  auto signer = openWith(
      ctx.context(), "awskms", std::string(kARN) + "#ops-kms-1",
      [&h](std::string_view, std::string_view resource) { return newAWSWith(resource, h); });
  ASSERT_THAT(signer, Not(IsOk()));
  // The caller is told of the store's 503 and not of a deadline that ran out.
  EXPECT_TRUE(signer.error().Text().starts_with("kms: AWS KMS answered 503: (no body)"))
      << signer.error().Text();
  EXPECT_EQ(kms_->Requests().size() - before, 1u);
}

TEST_F(AWSTest, SignatureNotBase64) {
  auto signer = open(kARN, hooks());
  ASSERT_THAT(signer, IsOk());
  // Set after opening, so GetPublicKey was answered properly and only the Sign answer is bad. An
  // asterisk is not in the base64 alphabet.
  kms_->SetCanned(fakes::Canned{.status = 200, .body = "{\"Signature\":\"***\"}"});
  auto sig = (*signer)->Sign(bg(), "p");
  ASSERT_THAT(sig, Not(IsOk()));
  EXPECT_EQ(sig.error().Text().rfind("kms: AWS KMS returned a signature that is not base64: ", 0),
            0u);
}

TEST_F(AWSTest, WrongSecretIsRefusedByTheStore) {
  // The key id is known to the fake and only the secret is wrong, so the signature is what fails
  // to match.
  auto signer = open(kARN, hooks([] { return cred("AKIDLONG", "not-the-secret"); }));
  ASSERT_THAT(signer, Not(IsOk()));
  EXPECT_EQ(signer.error().Text().rfind("kms: AWS KMS answered 400: ", 0), 0u);
  // The service's own name for the failure has to get through, because the status 400 alone does
  // not tell it from others.
  EXPECT_NE(signer.error().Text().find("InvalidSignatureException"), std::string::npos);
  // The secret never reaches a message.
  EXPECT_EQ(signer.error().Text().find("not-the-secret"), std::string::npos);
}

TEST_F(AWSTest, StoreNotReachable) {
  outsideTable t;
  // A loopback port where no fake listens, so the connection itself fails. The hooks supply the
  // credential, which leaves the metadata service out of it.
  t.aws_kms = "https://127.0.0.1:1/";
  outsideOverride closed(std::move(t));
  auto signer = open(kARN, hooks());
  ASSERT_THAT(signer, Not(IsOk()));
  EXPECT_EQ(signer.error().Text().rfind("kms: reaching AWS KMS: ", 0), 0u) << signer.error().Text();
}

// The metadata service as the last source: its answers and its failures.
class IMDSTest : public AWSTest {
 protected:
  void SetUp() override {
    // Comes first because the CA and the fake KMS it prepares are used below.
    AWSTest::SetUp();
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                          "AWS_PROFILE", "HOME"}) {
      // Remembered only where set; TearDown puts back those values and the others stay unset.
      if (const char* old = getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
    // With the variables gone, HOME unset and a credentials file that does not exist, the earlier
    // sources have nothing to give and the lookup gets as far as the metadata service.
    setenv("AWS_SHARED_CREDENTIALS_FILE", (dir_ + "/absent").c_str(), 1);
    // Two roles are listed, one to a line, so that a test can tell that the first is the one
    // taken.
    imds_.emplace("127.0.0.1", 0, "korvane-signer\nsecond-role\n", "ASIATEMP", "temporary-secret",
                  "session-token/+=");
    outsideTable t;
    t.root_pem = ca_->ca_pem;
    const std::string url = kms_->URL();
    t.aws_kms = url;
    t.aws_imds = imds_->URL();
    // Replaces the table that AWSTest::SetUp installed, whose metadata address has no fake behind
    // it.
    override_.emplace(std::move(t));
  }
  void TearDown() override {
    imds_.reset();
    unsetenv("AWS_SHARED_CREDENTIALS_FILE");
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    // Last, since it takes down the override and the fake KMS that this fixture builds on.
    AWSTest::TearDown();
  }
  std::optional<fakes::FakeIMDS> imds_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(IMDSTest, CredentialOfTheFirstRoleSignsTheRequest) {
  auto signer = open(kARN, awsHooks{});
  ASSERT_THAT(signer, IsOk());
  const auto requests = imds_->Requests();
  // One resolution takes three steps: a PUT for a session token, a GET that lists the roles and a
  // GET for the first role's credential. The trailing line break of the list must not end up in
  // the last path.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].headers.find("x-aws-ec2-metadata-token-ttl-seconds")->second, "60");
  EXPECT_EQ(requests[1].path, "/latest/meta-data/iam/security-credentials/");
  EXPECT_EQ(requests[2].path, "/latest/meta-data/iam/security-credentials/korvane-signer");
  // The token from the role's document has to reach KMS, which ties the metadata answer to the
  // signed request.
  EXPECT_EQ(kms_->Requests().back().headers.find("x-amz-security-token")->second,
            "session-token/+=");
}

TEST_F(IMDSTest, Failures) {
  struct Case {
    fakes::FakeIMDS::Mode mode;
    std::string want;
  };
  // The rows follow the order of the exchange: the session token, the list of roles, the role's
  // document, its form and its content.
  const Case cases[] = {
      {fakes::FakeIMDS::Mode::kRefuseToken,
       "kms: the instance metadata service refused a session token: 403"},
      {fakes::FakeIMDS::Mode::kNoRole,
       "kms: this instance has no IAM role attached, and no AWS credentials were found in the "
       "environment or in ~/.aws/credentials"},
      {fakes::FakeIMDS::Mode::kRoleDocMissing,
       "kms: the instance metadata service answered 404 for "
       "/latest/meta-data/iam/security-credentials/korvane-signer"},
      {fakes::FakeIMDS::Mode::kBadDocument,
       "kms: the instance metadata service returned a credential this build cannot read: "},
      {fakes::FakeIMDS::Mode::kIncomplete,
       "kms: the instance metadata service returned an incomplete credential"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    imds_->SetMode(c.mode);
    // Each opening builds a new provider with an empty cache, so the service is asked again under
    // the new mode.
    auto signer = open(kARN, awsHooks{});
    ASSERT_THAT(signer, Not(IsOk()));
    EXPECT_EQ(signer.error().Text().substr(0, c.want.size()), c.want);
    // A credential that could not be used must not leak its secret into the message.
    EXPECT_EQ(signer.error().Text().find("temporary-secret"), std::string::npos);
  }
}

// The role name is the service's text: it reaches a message only escaped,
// and it cannot move the request off the service's host.
TEST_F(IMDSTest, RoleNamesAreEscaped) {
  struct Case {
    std::string role;
    std::string shown;
  };
  // Two rows carry terminal control sequences. The third would name another host if it were read
  // as part of the address, with what precedes '@' taken for a user; its expected path shows it
  // stays a plain path segment.
  const Case cases[] = {
      {"evil\x1b[2J\trole", "evil\\x1b[2J\\trole"},
      {"evil\x1b]0;title\a", "evil\\x1b]0;title\\a"},
      {"@127.0.0.2:1", "@127.0.0.2:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    // The role is fixed when the fake is built, so each row needs a new one. Its URL is new as
    // well, which is why the override is built again below.
    imds_.emplace("127.0.0.1", 0, c.role + "\n", "ASIATEMP", "temporary-secret", "t");
    imds_->SetMode(fakes::FakeIMDS::Mode::kRoleDocMissing);
    outsideTable t;
    t.root_pem = ca_->ca_pem;
    t.aws_kms = kms_->URL();
    t.aws_imds = imds_->URL();
    override_.emplace(std::move(t));
    auto signer = open(kARN, awsHooks{});
    ASSERT_THAT(signer, Not(IsOk()));
    const std::string path = "/latest/meta-data/iam/security-credentials/" + c.shown;
    // Either outcome will do: the request for such a path may fail on its way, or be answered with
    // 404. Both messages have to show the name in its escaped form.
    EXPECT_EQ(
        signer.error().Text().find("kms: reading " + path +
                                   " from the instance metadata "
                                   "service: ") == 0 ||
            signer.error().Text() == "kms: the instance metadata service answered 404 for " + path,
        true)
        << signer.error().Text();
    // None of the raw bytes ESC, BEL, tab or line feed may remain anywhere in the message.
    EXPECT_EQ(signer.error().Text().find_first_of("\x1b\x07\t\n"), std::string::npos);
    // Without a credential nothing can be signed, so KMS is not contacted.
    EXPECT_TRUE(kms_->Requests().empty());
  }
}

// bg() has no deadline, so the one reported must come from inside, as with the limit that resolve
// puts on each lookup. Without such a limit this test would hang.
TEST_F(IMDSTest, HangingServiceEndsAtTheCredentialLimit) {
  imds_->SetMode(fakes::FakeIMDS::Mode::kHang);
  auto signer = open(kARN, awsHooks{});
  ASSERT_THAT(signer, Not(IsOk()));
  const std::string want =
      "kms: no AWS credentials in AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY, none in "
      "~/.aws/credentials, and the instance metadata service did not answer: ";
  EXPECT_EQ(signer.error().Text().substr(0, want.size()), want);
  // The cause has to stay recognisable through the added text, so that a caller can test for a
  // timeout without reading the message.
  EXPECT_TRUE(errors::Is(signer.error(), context::ErrDeadlineExceeded)) << signer.error().Text();
}

}  // namespace
}  // namespace korvane::signing::backend::kms
