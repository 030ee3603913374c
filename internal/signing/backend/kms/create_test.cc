// key generate in Google Cloud KMS and Azure Key Vault, through the
// registry entries the program uses, against the fakes' create calls: the
// requests as the REST documents shape them, the wait for a Cloud KMS
// version, the refusals that send nothing, and keys that exist already.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/signing/backend/kms/fakes.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/signing/backend/kms/kms.h"
#include "internal/testing/status.h"

namespace korvane::signing::backend::kms {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using fakes::CloudTest;
using fakes::FakeCloud;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kRing = "projects/p/locations/global/keyRings/r";

class CreateTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    SetEnv("KORVANE_KMS_BEARER_TOKEN", FakeCloud::kAccessToken);
  }

  static errors::Result<Generated> generate(
      std::string_view scheme, const std::string& rest, GenerateRequest request,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const context::Cancellable ctx = context::WithTimeout(context::Context::Background(), limit);
    return NewBackend(scheme).generate(ctx.context(), rest, request, {});
  }

  // The printed reference opens the key, which signs what verifies against
  // the public half key generate printed.
  static void signsWith(const Generated& made) {
    const size_t colon = made.reference.find(':');
    auto signer = OpenKey(made.reference.substr(0, colon), made.reference.substr(colon + 1),
                          std::chrono::seconds(10));
    ASSERT_THAT(signer, IsOk());
    EXPECT_EQ((*signer)->Public(), made.key.key);
    auto signature = SignWith(**signer, "payload");
    ASSERT_THAT(signature, IsOk());
    EXPECT_TRUE(made.key.Verify("payload", *signature));
  }

  std::vector<fakes::Recorded> requestsTo(const std::string& prefix) const {
    std::vector<fakes::Recorded> out;
    for (fakes::Recorded& r : cloud_.Requests()) {
      if (r.path.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }
};

// cryptoKeys.create with the template asked for, version 1 polled until it
// is ENABLED, and a reference that pins it.
TEST_F(CreateTest, GoogleMakesTheKeyAndWaitsForItsFirstVersion) {
  struct Case {
    const char* key;
    const char* algorithm;
    const char* level;
    const char* want_template;
  } cases[] = {
      {"p256-hsm", "ecdsa-p256", "",
       R"({"algorithm":"EC_SIGN_P256_SHA256","protectionLevel":"HSM"})"},
      {"ed-hsm", "ed25519", "hsm", R"({"algorithm":"EC_SIGN_ED25519","protectionLevel":"HSM"})"},
      {"p256-software", "ecdsa-p256", "software",
       R"({"algorithm":"EC_SIGN_P256_SHA256","protectionLevel":"SOFTWARE"})"},
  };
  cloud_.SetGoogleGeneration(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string key = std::string(kRing) + "/cryptoKeys/" + c.key;
    auto made = generate(kGCPScheme, key + "#ops-new", {"ops-new", c.algorithm, c.level});
    ASSERT_THAT(made, IsOk());
    EXPECT_EQ(made->reference, "gcpkms:" + key + "/cryptoKeyVersions/1#ops-new");
    EXPECT_EQ(made->key.algorithm.Text(), c.algorithm);
    EXPECT_EQ(made->key.key_id, "ops-new");
    EXPECT_EQ(made->key.backend, "kms");

    const auto creates = requestsTo(std::string("/v1/") + kRing + "/cryptoKeys?");
    ASSERT_FALSE(creates.empty());
    const fakes::Recorded& create = creates.back();
    EXPECT_EQ(create.method, "POST");
    EXPECT_EQ(create.path, std::string("/v1/") + kRing + "/cryptoKeys?cryptoKeyId=" + c.key);
    EXPECT_EQ(create.headers.at("Authorization"), std::string("Bearer ") + FakeCloud::kAccessToken);
    EXPECT_EQ(create.body, std::string(R"({"purpose":"ASYMMETRIC_SIGN","versionTemplate":)") +
                               c.want_template + "}");
    // Two answers of PENDING_GENERATION, then ENABLED.
    // Two answers of PENDING_GENERATION and one of ENABLED, then the public
    // key read back.
    EXPECT_EQ(requestsTo("/v1/" + key + "/cryptoKeyVersions/1").size(), 4U);
    signsWith(*made);
  }

  // A key of that name exists: the store refuses, and nothing more is made.
  const std::string again = std::string(kRing) + "/cryptoKeys/ed-hsm";
  auto refused = generate(kGCPScheme, again, {"ops-new", "ed25519", ""});
  ASSERT_THAT(refused, Not(IsOk()));
  EXPECT_EQ(refused.error().Text(),
            "kms: Cloud KMS already has the key \"" + again +
                "\"; nothing was made. Name a new key, or use one of its versions: gcpkms:" +
                again + "/cryptoKeyVersions/<n>#ops-new");
  EXPECT_EQ(cloud_.MadeKeys().size(), 3U);
}

// A version that never gets to ENABLED, or not while the command waits, is
// reported with the key that was made and how to use or destroy it.
TEST_F(CreateTest, GoogleVersionThatIsNotReady) {
  const std::string tail =
      ". When it is ENABLED, korvane key show --in gcpkms:projects/p/locations/global/keyRings/r/"
      "cryptoKeys/{0}/cryptoKeyVersions/1#ops-new prints its line; to give it up, destroy the "
      "version with gcloud kms keys versions destroy 1 --key {0} --keyring r --location global "
      "--project p";
  cloud_.SetGoogleGeneration(0, "GENERATION_FAILED");
  auto failed = generate(kGCPScheme, std::string(kRing) + "/cryptoKeys/failed",
                         {"ops-new", "ecdsa-p256", ""});
  ASSERT_THAT(failed, Not(IsOk()));
  EXPECT_EQ(failed.error().Text(),
            "kms: Cloud KMS made the key \"projects/p/locations/global/keyRings/r/cryptoKeys/"
            "failed\", and its version 1 is not ready: its state is \"GENERATION_FAILED\"" +
                fmt::format(fmt::runtime(tail), "failed"));

  // Still pending when the command's time is up: the wait ends with it.
  cloud_.SetGoogleGeneration(1000000);
  auto pending = generate(kGCPScheme, std::string(kRing) + "/cryptoKeys/slow",
                          {"ops-new", "ecdsa-p256", ""}, std::chrono::milliseconds(1500));
  ASSERT_THAT(pending, Not(IsOk()));
  EXPECT_THAT(pending.error().Text(),
              StartsWith("kms: Cloud KMS made the key \"projects/p/locations/global/keyRings/r/"
                         "cryptoKeys/slow\", and its version 1 is not ready: "));
  EXPECT_THAT(pending.error().Text(), HasSubstr(fmt::format(fmt::runtime(tail), "slow")));
  EXPECT_GE(requestsTo(std::string("/v1/") + kRing + "/cryptoKeys/slow/").size(), 2U);
}

// What is wrong with the reference or the request is said before anything
// is sent.
TEST_F(CreateTest, RefusalsSendNothing) {
  const std::string ring = kRing;
  struct Case {
    const char* name;
    std::string_view scheme;
    std::string rest;
    GenerateRequest request;
    std::string want;  // the start of the message
  } cases[] = {
      {"google: a version",
       kGCPScheme,
       ring + "/cryptoKeys/k/cryptoKeyVersions/1",
       {"ops-new", "ed25519", ""},
       "kms: \"" + ring +
           "/cryptoKeys/k/cryptoKeyVersions/1\" names a key version, and a new key has none yet"},
      {"google: a key ring alone",
       kGCPScheme,
       ring,
       {"ops-new", "ed25519", ""},
       "kms: \"" + ring + "\" is not a Cloud KMS key to make."},
      {"google: a name Cloud KMS refuses",
       kGCPScheme,
       ring + "/cryptoKeys/a.b",
       {"ops-new", "ed25519", ""},
       "kms: \"a.b\" is not a name Cloud KMS gives a key: 1 to 63 letters, digits, \"_\" and "
       "\"-\""},
      {"google: a dot segment",
       kGCPScheme,
       "projects/p/locations/../keyRings/r/cryptoKeys/k",
       {"ops-new", "ed25519", ""},
       "kms: \"projects/p/locations/../keyRings/r/cryptoKeys/k\" has an empty, \".\" or \"..\" "
       "segment; name the key as Cloud KMS writes it: projects/p/locations/l/keyRings/r/"
       "cryptoKeys/k"},
      {"google: an unknown protection level",
       kGCPScheme,
       ring + "/cryptoKeys/k",
       {"ops-new", "ed25519", "paper"},
       "kms: the protection level is hsm or software, not \"paper\""},
      {"google: another key id",
       kGCPScheme,
       ring + "/cryptoKeys/k#other",
       {"ops-new", "ed25519", ""},
       "kms: the reference says #other and --id says ops-new; give one key id"},
      {"azure: Ed25519",
       kAzureScheme,
       "ops.vault.azure.net/keys/new",
       {"ops-new", "ed25519", ""},
       "kms: Azure Key Vault has no Ed25519 keys (no EdDSA algorithm and no OKP key type), so "
       "nothing was asked of it. Make a P-256 key with --algorithm ecdsa-p256"},
      {"azure: a version",
       kAzureScheme,
       "ops.vault.azure.net/keys/new/0123",
       {"ops-new", "ecdsa-p256", ""},
       "kms: \"ops.vault.azure.net/keys/new/0123\" names a key version, and a new key has none "
       "yet"},
      {"azure: a name Key Vault refuses",
       kAzureScheme,
       "ops.vault.azure.net/keys/new_key",
       {"ops-new", "ecdsa-p256", ""},
       "kms: \"new_key\" is not a name Key Vault gives a key: 1 to 127 letters, digits and \"-\""},
      {"azure: no keys/",
       kAzureScheme,
       "ops.vault.azure.net/secrets/new",
       {"ops-new", "ecdsa-p256", ""},
       "kms: \"ops.vault.azure.net/secrets/new\" is not a Key Vault key to make."},
      {"azure: not a vault",
       kAzureScheme,
       "ops.example.com/keys/new",
       {"ops-new", "ecdsa-p256", ""},
       "kms: \"ops.example.com\" is not an Azure vault host"},
      {"azure: software in a Managed HSM",
       kAzureScheme,
       "ops.managedhsm.azure.net/keys/new",
       {"ops-new", "ecdsa-p256", "software"},
       "kms: a Managed HSM keeps every key in its HSMs; leave --protection-level out, or give "
       "hsm"},
      {"aws: a protection level",
       kAWSScheme,
       "arn:aws:kms:eu-central-1:123456789012:alias/new",
       {"ops-new", "ecdsa-p256", "hsm"},
       "kms: AWS KMS keeps every key in its HSMs and offers no protection level to choose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = generate(c.scheme, c.rest, c.request);
    ASSERT_THAT(made, Not(IsOk()));
    EXPECT_THAT(made.error().Text(), StartsWith(c.want));
  }
  EXPECT_TRUE(cloud_.Requests().empty());
}

// The name is looked up first (Key Vault's create would add a version to a
// key of that name without a word); keys/{name}/create asks for a P-256
// key that signs, and the reference pins the version it made.
TEST_F(CreateTest, AzureMakesAKeyOnlyUnderAFreeName) {
  struct Case {
    const char* name;
    const char* level;
    const char* kty;
  } cases[] = {{"new-hsm", "", "EC-HSM"}, {"new-software", "software", "EC"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("ops.vault.azure.net/keys/") + c.name;
    const size_t before = cloud_.Requests().size();
    auto made = generate(kAzureScheme, key, {"ops-new", "ecdsa-p256", c.level});
    ASSERT_THAT(made, IsOk());
    EXPECT_THAT(made->reference, MatchesRegex("azurekms:" + key + "/[0-9a-f]{32}#ops-new"));
    EXPECT_EQ(made->key.algorithm.Text(), "ecdsa-p256");

    const auto requests = cloud_.Requests();
    ASSERT_GE(requests.size(), before + 2);
    const fakes::Recorded& lookup = requests[before];
    EXPECT_EQ(lookup.method, "GET");
    EXPECT_EQ(lookup.path, std::string("/keys/") + c.name + "?api-version=7.4");
    const fakes::Recorded& create = requests[before + 1];
    EXPECT_EQ(create.method, "POST");
    EXPECT_EQ(create.path, std::string("/keys/") + c.name + "/create?api-version=7.4");
    EXPECT_EQ(create.headers.at("Content-Type"), "application/json");
    EXPECT_EQ(create.body,
              std::string(R"({"crv":"P-256","key_ops":["sign","verify"],"kty":")") + c.kty + "\"}");
    signsWith(*made);
  }

  // The name is taken now: refused, and no second version is made.
  const std::vector<std::string> made_before = cloud_.MadeKeys();
  auto taken =
      generate(kAzureScheme, "ops.vault.azure.net/keys/new-hsm", {"ops-new", "ecdsa-p256", ""});
  ASSERT_THAT(taken, Not(IsOk()));
  EXPECT_THAT(taken.error().Text(),
              MatchesRegex("kms: Azure Key Vault already has the key "
                           "https://ops.vault.azure.net/keys/new-hsm; nothing was made, since a "
                           "create there would only add a version to it. Name a new key, or use "
                           "its current version with korvane key show --in "
                           "azurekms:ops.vault.azure.net/keys/new-hsm/[0-9a-f]{32}#ops-new"));
  EXPECT_EQ(cloud_.MadeKeys(), made_before);
  EXPECT_EQ(cloud_.Count("/keys/new-hsm/create"), 1U);

  // A key made whose answer names no version of it: reported with what was
  // made and how to find or remove it.
  cloud_.SetAzureCreateKid("https://ops.vault.azure.net/keys/other/0123");
  auto unnamed =
      generate(kAzureScheme, "ops.vault.azure.net/keys/odd", {"ops-new", "ecdsa-p256", ""});
  ASSERT_THAT(unnamed, Not(IsOk()));
  EXPECT_EQ(unnamed.error().Text(),
            "kms: Azure Key Vault made the key https://ops.vault.azure.net/keys/odd and named its "
            "version unreadably (\"https://ops.vault.azure.net/keys/other/0123\"); see its "
            "versions with az keyvault key list-versions --id "
            "https://ops.vault.azure.net/keys/odd, or remove it with az keyvault key delete --id "
            "https://ops.vault.azure.net/keys/odd");
  EXPECT_EQ(cloud_.MadeKeys().size(), made_before.size() + 1);
}

}  // namespace
}  // namespace korvane::signing::backend::kms
