// `korvane key show`, `sign` and `sign-template` with keys in Google Cloud
// KMS and Azure Key Vault, end to end, inside a private network and mount
// namespace: one fake answers on 127.0.0.1:443 as the Cloud KMS, Google
// token, identity platform and vault hosts (a private /etc/hosts) with a
// certificate of a CA made here (bind-mounted over the system bundle), and
// both metadata services answer on 169.254.169.254:80 (on the namespace's
// own loopback; the Compute Engine host name maps there). Skipped where
// namespaces are not available.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/signing/backend/kms/fakes.h"
#include "internal/signing/test_util.h"
#include "internal/testing/sandbox.h"
#include "tests/e2e/listener.h"
#include "tests/e2e/process.h"

namespace korvane::e2e {
namespace {

using korvane::testing::Sandbox;

namespace kmstest = signing::backend::kms::fakes;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Has to be the path from which the korvane children load their trust anchors: the suite binds its
// own CA over this file, and the fake's certificate is accepted through that.
constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
// Stands for Ed25519 and P-256 keys alike, whatever the suffix says: googleKey() swaps the key
// behind this one name, so a test must set the key it wants before it uses the reference.
const std::string kVersionEd =
    "projects/ops/locations/global/keyRings/fleet/cryptoKeys/signing/cryptoKeyVersions/1";
const std::string kVault = "ops.vault.azure.net/keys/signing/0123abcd";

// Returns an empty string when the signature holds and a short reason otherwise. The split is at
// the last dot, since the signed input of a JWT is everything before it: for "h.p.s" the input is
// "h.p" and the signature is "s". Header and claims are not looked at here.
std::string verifyJWT(const std::string& token, const EVP_PKEY* key) {
  const size_t b = token.rfind('.');
  if (b == std::string::npos) return "no signature";
  auto sig = crypto::Base64URLDecode(token.substr(b + 1));
  if (!sig.ok()) return "signature not base64url";
  crypto::MDCtx ctx(EVP_MD_CTX_new());
  const std::string input = token.substr(0, b);
  // Both calls are compared with 1 because OpenSSL reports a mismatch as 0 and may report other
  // errors as negative values, which a plain truth test would take for success. The cast is there
  // because EVP_DigestVerifyInit takes a non-const key. With SHA-256, an RSA key and no padding
  // set, this checks PKCS #1 v1.5, the scheme of RS256.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(key)) !=
          1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return "bad signature";
  }
  return "";
}

// Runs the korvane binary as a child process against one FakeCloud shared by the whole suite.
// SetUpTestSuite builds the private network once, and a failed step there leaves its reason in
// skip_, which makes SetUp skip each test. A test puts a key into the fake, may choose a fault,
// runs korvane with an environment that selects a credential source, and compares the output with
// that key. Keys and the generation setting carry over from test to test, so each test sets what
// it depends on; the fault alone is reset by SetUp.
class CloudEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Comes before everything else because the address, the bind mounts and the two listeners
    // below must land in the private namespaces and not on the host. An empty result means
    // success; other text is the reason to skip.
    skip_ = Sandbox::Enter();
    if (!skip_.empty()) return;
    const std::string hosts =
        "127.0.0.1 localhost\n"
        "127.0.0.1 cloudkms.googleapis.com oauth2.googleapis.com sts.googleapis.com "
        "iamcredentials.googleapis.com\n"
        "127.0.0.1 login.microsoftonline.com ops.vault.azure.net\n"
        "169.254.169.254 metadata.google.internal\n";
    // Both steps have already run when the loop starts, as the list is built first, so a failed
    // AddAddress does not keep BindFile from being tried. The loop then keeps the first reason it
    // finds.
    for (const std::string& step :
         {Sandbox::AddAddress("169.254.169.254/32"), Sandbox::BindFile(hosts, "/etc/hosts")}) {
      if (!step.empty()) {
        skip_ = step;
        return;
      }
    }
    namespace fakes = signing::backend::kms::fakes;
    ca_ = new fakes::ServerTLS(fakes::ServerTLS::Make(
        {"cloudkms.googleapis.com", "oauth2.googleapis.com", "sts.googleapis.com",
         "iamcredentials.googleapis.com", "login.microsoftonline.com", "ops.vault.azure.net"},
        {}));
    if (std::string bound = Sandbox::BindFile(ca_->ca_pem, kBundle); !bound.empty()) {
      skip_ = bound;
      return;
    }
    cloud_ = new kmstest::FakeCloud();
    // One RSA key plays both sides of the service account: its private half goes into sa.json for
    // korvane to sign with, and the bearer check below verifies against the same key. The check
    // reads sa_ when it is called, so the key has to outlive the listeners.
    sa_ = new signing::testing::TestKey(signing::testing::NewRSA());
    cloud_->SetBearerCheck(
        [](const std::string& token) { return verifyJWT(token, sa_->pkey.get()).empty(); });
    // Both servers get the routes of the same FakeCloud, so a fault or a key set once holds for
    // the HTTPS hosts and the metadata address together.
    const auto mount = [](httplib::Server& server) { cloud_->Mount(server); };
    https_ = new Listener(
        std::make_unique<httplib::SSLServer>(ca_->server_cert.get(), ca_->server_key.get()), mount,
        "127.0.0.1", 443);
    http_ = new Listener(std::make_unique<httplib::Server>(), mount, "169.254.169.254", 80);
    // A port that cannot be bound counts as a missing precondition, so it leads to a skip and not
    // to a failure. The files below are still written in that case, but no test gets to use them.
    if (!https_->ok() || !http_->ok()) skip_ = "the fakes could not listen on 443 and 80";
    home_.WriteFile("sa.json",
                    nlohmann::json{{"type", "service_account"},
                                   {"private_key", kmstest::PrivateKeyPEM(*sa_)},
                                   {"private_key_id", "k1"},
                                   {"client_email", "signer@ops.iam.gserviceaccount.com"}}
                        .dump());
    home_.WriteFile("user.json", R"({"type":"authorized_user","client_id":"c.apps",)"
                                 R"("client_secret":"s","refresh_token":"1//r"})");
  }
  // The order matters. Requests held by a fault are released first, so that no handler is still
  // waiting when its listener goes; the listeners go before the fake they route to, and the fake
  // before the key its bearer check reads. Setup may have stopped early, hence the null test;
  // deleting the other pointers while null does nothing.
  static void TearDownTestSuite() {
    if (cloud_ != nullptr) cloud_->Release();
    delete https_;
    delete http_;
    delete cloud_;
    delete sa_;
    delete ca_;
  }
  // The fault is cleared here because a test can end with one set: the last case of Refusals
  // leaves kTokenHang behind, and a failed ASSERT can leave a loop before its reset. The skip
  // comes first, since cloud_ may be null when setup failed.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << "no private network namespace: " << skip_;
    cloud_->SetFault(kmstest::Fault::kNone);
  }

  // Puts a fixed PATH and HOME in front of the given entries; env({}) is just those two. HOME is
  // the suite's own directory, which holds sa.json and user.json at its top and no gcloud
  // settings, so a case that names no credentials does not pick up those of the person running the
  // tests.
  static std::vector<std::string> env(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"PATH=/usr/bin:/bin", "HOME=" + home_.path()});
    return extra;
  }
  // The key's line as key show prints it.
  static std::string line(const std::string& algorithm, const std::string& der) {
    // The id is fixed, so this matches only when the reference given to korvane ends in
    // "#ops-kms-1". For a P-256 key the result reads "ecdsa-p256 <base64 of der> ops-kms-1 kms"
    // and a newline.
    return algorithm + " " + crypto::Base64Encode(der) + " ops-kms-1 kms\n";
  }
  // Sets the Google key and returns its DER.
  static std::string googleKey(bool ed25519) {
    // The algorithm name passed on below has to fit the kind of key chosen here, so the two
    // conditionals must change together.
    signing::testing::TestKey key =
        ed25519 ? signing::testing::NewEd25519() : signing::testing::NewEC("P-256");
    // Copied before the key is moved into the fake; afterwards key.der could no longer be relied
    // on.
    std::string der = key.der;
    cloud_->SetGoogleKey(std::move(key), ed25519 ? "EC_SIGN_ED25519" : "EC_SIGN_P256_SHA256");
    return der;
  }
  static std::string azureKey() {
    signing::testing::TestKey key = signing::testing::NewEC("P-256");
    std::string der = key.der;
    cloud_->SetAzureKey(std::move(key));
    return der;
  }

  // Empty means the sandbox, the fake and both listeners are ready; anything else is the reason
  // shown with each skipped test.
  static inline std::string skip_;
  // Plain pointers, so that TearDownTestSuite decides the order of destruction instead of leaving
  // it to static destruction at exit.
  static inline signing::backend::kms::fakes::ServerTLS* ca_ = nullptr;
  static inline kmstest::FakeCloud* cloud_ = nullptr;
  static inline signing::testing::TestKey* sa_ = nullptr;
  static inline Listener* https_ = nullptr;
  static inline Listener* http_ = nullptr;
  // A static object and not a pointer: it exists before the suite setup writes the credential
  // files and stays until the program ends, so the paths given to children remain valid
  // throughout.
  static inline TempDir home_;
};

// Goes through the credential sources of both clouds with the same command. The variables alone
// select the source: AZURE_CLIENT_ID on its own leads to the managed identity, whereas together
// with a tenant and a secret it is a client credential.
TEST_F(CloudEndToEnd, KeyShowFromEverySource) {
  const std::string token =
      std::string("KORVANE_KMS_BEARER_TOKEN=") + kmstest::FakeCloud::kAccessToken;
  struct Case {
    const char* name;
    bool google;
    std::vector<std::string> env;
  } cases[] = {
      // The shared token is named every time it stands for a store's
      // credentials.
      {"google: given token", true, env({token})},
      {"google: service account", true,
       env({"GOOGLE_APPLICATION_CREDENTIALS=" + home_.Path("sa.json")})},
      {"google: authorized user", true,
       env({"GOOGLE_APPLICATION_CREDENTIALS=" + home_.Path("user.json")})},
      {"google: metadata server", true, env({})},
      {"azure: given token", false, env({token})},
      {"azure: client credential", false,
       env({"AZURE_TENANT_ID=t1", "AZURE_CLIENT_ID=c1", "AZURE_CLIENT_SECRET=s1"})},
      {"azure: managed identity", false, env({"AZURE_CLIENT_ID=mi"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new key for each case, so matching output proves that this run fetched the key and that
    // nothing from the case before was shown.
    const std::string der = c.google ? googleKey(false) : azureKey();
    const std::string ref = c.google ? "gcpkms:" + kVersionEd : "azurekms:" + kVault;
    const Outcome got = RunKorvane({{"key", "show", "--in", ref + "#ops-kms-1"}, "", c.env});
    // Tells from the environment whether the shared token was in use, as the table has no field
    // for it. Those cases must print the notice for their cloud; for the others standard error
    // must be empty, so any stray message fails the test.
    const bool given = c.env == env({token});
    EXPECT_EQ(got.err, !given ? ""
                       : c.google
                           ? "korvane: using KORVANE_KMS_BEARER_TOKEN as the Google Cloud KMS "
                             "access token\n"
                           : "korvane: using KORVANE_KMS_BEARER_TOKEN as the Azure Key Vault "
                             "access token\n");
    EXPECT_EQ(got.out, line("ecdsa-p256", der));
    EXPECT_EQ(got.status, 0);
  }
}

// For each kind of key, takes the signer line from key show and uses it to check what sign and
// sign-template put on standard output, so the printed line and the signatures have to agree.
TEST_F(CloudEndToEnd, SignAndSignTemplateVerifyOutsideKorvane) {
  struct Case {
    const char* name;
    std::string ref;
    std::string held;
    bool ed25519;
  } cases[] = {
      {"google ed25519", "gcpkms:" + kVersionEd, "Google Cloud KMS " + kVersionEd, true},
      {"google p-256", "gcpkms:" + kVersionEd, "Google Cloud KMS " + kVersionEd, false},
      {"azure", "azurekms:" + kVault, "Azure Key Vault https://" + kVault, false},
  };
  // Holds the credentials of both clouds at once; the scheme of the reference decides which set
  // korvane uses, so one environment serves the whole table.
  const auto creds = env({"GOOGLE_APPLICATION_CREDENTIALS=" + home_.Path("sa.json"),
                          "AZURE_TENANT_ID=t1", "AZURE_CLIENT_ID=c1", "AZURE_CLIENT_SECRET=s1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key must be in place before key show and stay until both commands have run. Another call
    // in between would make the signer line and the signatures belong to different keys.
    if (c.ref.starts_with("gcpkms:")) {
      googleKey(c.ed25519);
    } else {
      azureKey();
    }
    const Outcome shown = RunKorvane({{"key", "show", "--in", c.ref + "#ops-kms-1"}, "", creds});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // The verifier gets the line without its newline. Were there no newline, find would give npos
    // and substr would keep the whole text.
    const std::string signer_line = shown.out.substr(0, shown.out.find('\n'));
    TempDir scratch;
    scratch.WriteFile("body", "#cloud-config\npackages: [nginx]\n");
    const std::vector<std::vector<std::string>> commands = {
        {"sign", "--key", c.ref + "#ops-kms-1", "--host", "web01", "--intent", "service.restart",
         "--params", R"({"unit":"nginx.service"})"},
        {"sign-template", "--key", c.ref + "#ops-kms-1", "--name", "web", "--body",
         scratch.Path("body")},
    };
    for (const auto& args : commands) {
      SCOPED_TRACE(args.front());
      // There is no --yes here, so the "y" on standard input answers the confirmation; the other
      // tests pass --yes and give no input.
      const Outcome got = RunKorvane({args, "y\n", creds});
      ASSERT_EQ(got.status, 0) << got.err;
      // The line that names the holding service is checked for sign only. It goes to standard
      // error, which leaves standard output as the bare signed result for the verifier below.
      if (args.front() == "sign") {
        EXPECT_THAT(got.err, HasSubstr("  Held in     " + c.held + "\n"));
      }
      const Outcome verdict = VerifyOutside(signer_line, got.out);
      EXPECT_EQ(verdict.status, 0) << verdict.out << verdict.err;
    }
  }
}

// A pipeline's workload identity and a workstation's az login, each named
// by --verbose; the signature made with them verifies outside korvane.
TEST_F(CloudEndToEnd, AzureWorkloadIdentityAndCLI) {
  TempDir dir;
  dir.WriteFile("token", std::string(kmstest::FakeCloud::kFederatedToken));
  std::filesystem::create_directories(dir.Path("bin"));
  dir.WriteFile("bin/az",
                "#!/bin/sh\n[ \"$4\" = https://vault.azure.net ] || exit 2\n"
                "echo '{\"accessToken\": \"" +
                    std::string(kmstest::FakeCloud::kAccessToken) + "\"}'\n");
  // Without the execute bit the script could not be run from PATH.
  chmod(dir.Path("bin/az").c_str(), 0700);
  // The sources passed over before workload identity, in the order korvane reports them. Both
  // cases start their skipped list with this text, and the az case adds two more reasons to it.
  const std::string skipped =
      "KORVANE_KMS_BEARER_TOKEN: not set; client secret: AZURE_TENANT_ID, AZURE_CLIENT_ID and "
      "AZURE_CLIENT_SECRET are not all set";
  // --verbose names each host a secret goes to.
  const std::string to_vault = "korvane: sending secrets to the key store at ops.vault.azure.net\n";
  // The az case writes its own PATH instead of calling env(), so that the stub's directory comes
  // first and wins over an installed az. It also needs kTokenHang: az is reached only after the
  // managed identity has failed to answer, as the expected line shows.
  struct Case {
    const char* name;
    std::vector<std::string> env;
    kmstest::Fault fault;
    std::string line;
  } cases[] = {
      {"workload identity",
       env({"AZURE_TENANT_ID=t1", "AZURE_CLIENT_ID=c1",
            "AZURE_FEDERATED_TOKEN_FILE=" + dir.Path("token")}),
       kmstest::Fault::kNone,
       "korvane: sending secrets to the Microsoft identity platform at "
       "login.microsoftonline.com\nkorvane: Azure credentials: workload identity, client id c1 "
       "(skipped " +
           skipped + ")\n" + to_vault},
      {"az where the managed identity never answers",
       {"PATH=" + dir.Path("bin") + ":/usr/bin:/bin", "HOME=" + home_.path()},
       kmstest::Fault::kTokenHang,
       "korvane: Azure credentials: az CLI (" + dir.Path("bin") + "/az) (skipped " + skipped +
           "; workload identity: AZURE_FEDERATED_TOKEN_FILE is not set; managed identity: the "
           "endpoint did not answer)\n" +
           to_vault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string der = azureKey();
    cloud_->SetFault(c.fault);
    const Outcome shown = RunKorvane(
        {{"key", "show", "--verbose", "--in", "azurekms:" + kVault + "#ops-kms-1"}, "", c.env});
    // Compared as a whole, so the order counts as well: the identity platform is named before the
    // credentials line, and the vault after it. The az case has no identity platform line, since
    // its token comes from the script.
    EXPECT_EQ(shown.err, c.line);
    EXPECT_EQ(shown.out, line("ecdsa-p256", der));
    ASSERT_EQ(shown.status, 0);
    // The second run drops --verbose and must still find the same credentials, now without
    // reporting them.
    const Outcome got = RunKorvane(
        {{"sign", "--yes", "--key", "azurekms:" + kVault + "#ops-kms-1", "--host", "web01",
          "--intent", "service.restart", "--params", R"({"unit":"nginx.service"})"},
         "",
         c.env});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err.find("credentials:"), std::string::npos) << "printed without --verbose";
    const Outcome verdict = VerifyOutside(shown.out.substr(0, shown.out.find('\n')), got.out);
    EXPECT_EQ(verdict.status, 0) << verdict.out << verdict.err;
  }
  // Held requests are let go when the suite ends.
  cloud_->SetFault(kmstest::Fault::kNone);
}

// A pipeline's workload identity federation, traded for a service
// account's token, named by --verbose; the signature verifies outside
// korvane.
TEST_F(CloudEndToEnd, GoogleExternalAccount) {
  TempDir dir;
  dir.WriteFile("token", std::string(kmstest::FakeCloud::kFederatedToken));
  // Describes a chain of three steps: the subject token is read from the file, traded at
  // token_url, and the result traded again at the impersonation URL for a token of the service
  // account. That last token is the one used with Cloud KMS.
  dir.WriteFile(
      "adc.json",
      nlohmann::json{{"type", "external_account"},
                     {"audience",
                      "//iam.googleapis.com/projects/1/locations/global/workloadIdentityPools/"
                      "ci/providers/gh"},
                     {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
                     {"token_url", "https://sts.googleapis.com/v1/token"},
                     {"service_account_impersonation_url",
                      "https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/"
                      "signer@ops.iam.gserviceaccount.com:generateAccessToken"},
                     {"credential_source", {{"file", dir.Path("token")}}}}
          .dump());
  const auto creds = env({"GOOGLE_APPLICATION_CREDENTIALS=" + dir.Path("adc.json")});
  const std::string der = googleKey(false);
  const std::string ref = "gcpkms:" + kVersionEd + "#ops-kms-1";
  const Outcome shown = RunKorvane({{"key", "show", "--verbose", "--in", ref}, "", creds});
  // The lines follow the chain in adc.json: token service, IAM credentials service, then the
  // summary of the credentials, and the key store last.
  EXPECT_EQ(shown.err,
            "korvane: sending secrets to Google's security token service at sts.googleapis.com\n"
            "korvane: sending secrets to the IAM credentials service at "
            "iamcredentials.googleapis.com\n"
            "korvane: Google credentials: external account, subject token from file, "
            "impersonating signer@ops.iam.gserviceaccount.com (" +
                dir.Path("adc.json") +
                ") (skipped KORVANE_KMS_BEARER_TOKEN: not set)\n"
                "korvane: sending secrets to the key store at cloudkms.googleapis.com\n");
  EXPECT_EQ(shown.out, line("ecdsa-p256", der));
  ASSERT_EQ(shown.status, 0);
  TempDir scratch;
  scratch.WriteFile("body", "#cloud-config\npackages: [nginx]\n");
  const Outcome got = RunKorvane({{"sign-template", "--verbose", "--yes", "--key", ref, "--name",
                                   "web", "--body", scratch.Path("body")},
                                  "",
                                  creds});
  ASSERT_EQ(got.status, 0) << got.err;
  // Only the start is compared, because sign-template may print more after the credential lines.
  // The prefix is known to be right, as shown.err was matched in full above.
  EXPECT_TRUE(got.err.starts_with(shown.err)) << got.err;
  const Outcome verdict = VerifyOutside(shown.out.substr(0, shown.out.find('\n')), got.out);
  EXPECT_EQ(verdict.status, 0) << verdict.out << verdict.err;
}

// Each case pairs a fault, a bad reference or incomplete credentials with the message it must
// produce. A refusal leaves standard output empty and exits with status 1, so a caller that pipes
// the output gets no half-made signature.
TEST_F(CloudEndToEnd, Refusals) {
  // Ends in "--key" on purpose: signWith appends the reference as its value, so a new option has
  // to go before that last element.
  const std::vector<std::string> sign = {
      "sign",     "--yes",           "--host",   "web01",
      "--intent", "service.restart", "--params", R"({"unit":"nginx.service"})",
      "--key"};
  auto signWith = [&](const std::string& ref) {
    std::vector<std::string> args = sign;
    args.push_back(ref + "#ops-kms-1");
    return args;
  };
  const auto token =
      env({std::string("KORVANE_KMS_BEARER_TOKEN=") + kmstest::FakeCloud::kAccessToken});
  struct Case {
    const char* name;
    kmstest::Fault fault;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;  // the whole last line of standard error, or its start
  } cases[] = {
      {"google: signature checksum altered", kmstest::Fault::kBadSignatureChecksum,
       signWith("gcpkms:" + kVersionEd), token,
       "korvane: signing failed: kms: Cloud KMS's checksum for the signature does not match what "
       "arrived ("},
      {"google: checksum not confirmed", kmstest::Fault::kNoVerifiedFlags,
       signWith("gcpkms:" + kVersionEd), token,
       "korvane: signing failed: kms: Cloud KMS did not confirm the checksum of what it signed"},
      {"google: a key, not a version", kmstest::Fault::kNone,
       signWith("gcpkms:projects/ops/locations/global/keyRings/fleet/cryptoKeys/signing"), token,
       "korvane: kms: \"projects/ops/locations/global/keyRings/fleet/cryptoKeys/signing\" is not a "
       "Cloud KMS key version."},
      {"google: metadata server refuses",
       kmstest::Fault::kTokenRefused,
       {"key", "show", "--in", "gcpkms:" + kVersionEd + "#ops-kms-1"},
       env({}),
       "korvane: kms: the metadata server answered 400 for an access token\n"},
      {"azure: signed by another key", kmstest::Fault::kOtherKey, signWith("azurekms:" + kVault),
       token,
       "korvane: signing failed: signing: the kms backend produced a signature that does not "
       "verify against its own public key for ops-kms-1."},
      {"azure: a partial client credential", kmstest::Fault::kNone, signWith("azurekms:" + kVault),
       env({"AZURE_TENANT_ID=t1"}),
       "korvane: kms: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET are set in part."},
      {"azure: managed identity hangs",
       kmstest::Fault::kTokenHang,
       {"key", "show", "--in", "azurekms:" + kVault + "#ops-kms-1"},
       env({}),
       "korvane: kms: no Azure credentials in KORVANE_KMS_BEARER_TOKEN, none in "
       "AZURE_TENANT_ID/AZURE_CLIENT_ID/AZURE_CLIENT_SECRET, and the managed identity endpoint "
       "did not answer: "},
  };
  // Set once for all cases, since the faults and not the keys make the difference here. Both
  // clouds need a key because the table mixes them.
  googleKey(false);
  azureKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->SetFault(c.fault);
    const Outcome got = RunKorvane({c.args, "", c.env});
    EXPECT_EQ(got.out, "");
    // Failures of the signing call follow the description.
    const size_t last = got.err.rfind("\nkorvane: ");
    const std::string tail = last == std::string::npos ? got.err : got.err.substr(last + 1);
    EXPECT_THAT(tail, StartsWith(c.err)) << got.err;
    EXPECT_EQ(got.status, 1);
  }
  // The last case leaves its metadata request held by kTokenHang; this lets it go now.
  cloud_->Release();
}

// key generate --key in Cloud KMS and Key Vault as an operator runs it,
// with the credentials a workstation has: the printed reference pins the
// new version, signs, and the signature verifies outside korvane.
TEST_F(CloudEndToEnd, GenerateMakesKeysThatSign) {
  const std::string ring = "projects/ops/locations/global/keyRings/fleet";
  // The Google references must end in version 1, the first of a new key, while Key Vault's version
  // is any 32 hex digits. The second case gives the id in the reference as well as through --id,
  // and the two agree.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;  // the reference printed, as a regular expression
  } cases[] = {
      {"google ed25519 in an HSM",
       {"--key", "gcpkms:" + ring + "/cryptoKeys/e2e-ed"},
       "gcpkms:" + ring + "/cryptoKeys/e2e-ed/cryptoKeyVersions/1#ops-new"},
      {"google p-256 in software",
       {"--key", "gcpkms:" + ring + "/cryptoKeys/e2e-p256#ops-new", "--algorithm", "ecdsa-p256",
        "--protection-level", "software"},
       "gcpkms:" + ring + "/cryptoKeys/e2e-p256/cryptoKeyVersions/1#ops-new"},
      {"azure in an HSM",
       {"--key", "azurekms:ops.vault.azure.net/keys/e2e-hsm", "--algorithm", "ecdsa-p256"},
       "azurekms:ops.vault.azure.net/keys/e2e-hsm/[0-9a-f]{32}#ops-new"},
      {"azure in software",
       {"--key", "azurekms:ops.vault.azure.net/keys/e2e-software", "--algorithm", "ecdsa-p256",
        "--protection-level", "software"},
       "azurekms:ops.vault.azure.net/keys/e2e-software/[0-9a-f]{32}#ops-new"},
  };
  // Lets a new Cloud KMS version become ready soon, so that the wait in key generate ends. The
  // interrupt test uses 1000000 for the opposite effect, and SetUp does not reset the value.
  cloud_->SetGoogleGeneration(1);
  const auto creds = env({"GOOGLE_APPLICATION_CREDENTIALS=" + home_.Path("sa.json"),
                          "AZURE_TENANT_ID=t1", "AZURE_CLIENT_ID=c1", "AZURE_CLIENT_SECRET=s1"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Added to each case here, which is why the loop takes the cases by non-const reference.
    c.args.insert(c.args.end(), {"--id", "ops-new"});
    const MadeAndSigned made = MakeKeyAndSign(c.args, creds);
    EXPECT_EQ(made.failure, "");
    // MatchesRegex has to match the whole string, so a reference without its version or its id
    // fails.
    EXPECT_THAT(made.reference, ::testing::MatchesRegex(c.want));
  }

  // Key Vault has no Ed25519 (the default): refused before a request.
  const size_t before = cloud_->Requests().size();
  const Outcome ed = RunKorvane(
      {{"key", "generate", "--key", "azurekms:ops.vault.azure.net/keys/e2e-ed", "--id", "ops-new"},
       "",
       creds});
  EXPECT_EQ(ed.status, 1);
  EXPECT_EQ(ed.out, "");
  EXPECT_THAT(ed.err, StartsWith("korvane: kms: Azure Key Vault has no Ed25519 keys"));
  // An unchanged count shows that the refusal came from korvane itself, before it asked the fake
  // for a token or a key.
  EXPECT_EQ(cloud_->Requests().size(), before);
}

// An interrupt ends the wait for a Cloud KMS version at once, and the
// message says what was made and how to use or destroy it.
TEST_F(CloudEndToEnd, InterruptEndsTheWaitForAVersion) {
  // Large enough that the version stays unready for the whole test, so only the interrupt can end
  // the wait.
  cloud_->SetGoogleGeneration(1000000);
  const std::string key = "projects/ops/locations/global/keyRings/fleet/cryptoKeys/e2e-slow";
  const std::string polls = "/v1/" + key + "/cryptoKeyVersions/1";
  Child child({{"key", "generate", "--key", "gcpkms:" + key, "--id", "ops-new"},
               "",
               env({std::string("KORVANE_KMS_BEARER_TOKEN=") + kmstest::FakeCloud::kAccessToken})});
  // A signal sent before the child has installed its handler would kill it by the default action,
  // and no message would be printed.
  ASSERT_TRUE(child.WaitForHandler(SIGINT));
  // Two requests for the version show that the child is in its polling loop and past the creation
  // of the key. The loop gives up after 1000 rounds of 20 ms, about 20 seconds, and goes on
  // without an assertion of its own.
  for (int i = 0; i < 1000 && cloud_->Count(polls) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child.Signal(SIGINT);
  const Outcome got = child.Finish(std::chrono::seconds(20));
  // Put back before the checks, so later tests get versions that become ready even if an
  // expectation below fails.
  cloud_->SetGoogleGeneration(1);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_THAT(got.err, HasSubstr("korvane: kms: Cloud KMS made the key \"" + key +
                                 "\", and its version 1 is not ready: "));
  // The gcloud command is the resource name taken apart: project ops, location global, key ring
  // fleet, key e2e-slow and version 1. If the key name above changes, these arguments have to
  // change with it.
  EXPECT_THAT(got.err,
              HasSubstr("korvane key show --in gcpkms:" + key +
                        "/cryptoKeyVersions/1#ops-new prints its line; to give it up, "
                        "destroy the version with gcloud kms keys versions destroy 1 "
                        "--key e2e-slow --keyring fleet --location global --project ops\n"));
}

}  // namespace
}  // namespace korvane::e2e
