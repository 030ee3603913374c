// `korvane key show`, `sign` and `sign-template` with keys in AWS KMS, end
// to end, inside a private network and mount namespace: the fake KMS
// answers on 127.0.0.1:443 as kms.eu-central-1.amazonaws.com (a private
// /etc/hosts) with a certificate of a CA made here (bind-mounted over the
// system bundle), and the fake metadata service on 169.254.169.254:80 (put
// on the namespace's own loopback); AWS STS answers on 127.0.0.2:443 as
// sts.eu-central-1.amazonaws.com. Skipped where namespaces are not
// available.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/jsonio/value.h"
#include "internal/signing/backend/kms/fakes.h"
#include "internal/testing/sandbox.h"
#include "tests/e2e/listener.h"
#include "tests/e2e/process.h"

namespace korvane::e2e {
namespace {

using korvane::testing::Sandbox;

namespace fakes = signing::backend::kms::fakes;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The ARNs are only lookup names here: SetUpTestSuite registers a key in the fake KMS under each
// of them, and the last part of each tells which kind it is.
const std::string kARN = "arn:aws:kms:eu-central-1:123456789012:key/5e1f-ed25519";
const std::string kP256ARN = "arn:aws:kms:eu-central-1:123456789012:key/5e1f-p256";
// This entry publishes one P-256 key and signs with another, so the signatures it returns cannot
// verify against its own public key.
const std::string kForeignARN = "arn:aws:kms:eu-central-1:123456789012:key/5e1f-foreign";
constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";

// Declared ahead because the tests compare against it while its body stands at the end of the
// file.
std::string base64(const std::string& bytes);

// Holds one set of fakes for the whole suite in static members, since the namespaces and fixed
// ports can be set up only once per process. Setup records the first obstacle in skip_, and each
// test then skips itself with that text. The fakes keep their recorded requests from test to test,
// so tests that count requests compare against a number taken beforehand.
class KMSEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This has to come before the fakes, which serve from threads: a thread or child gets the
    // namespaces of the thread that made it, so one started earlier would stay outside.
    skip_ = Sandbox::Enter();
    if (!skip_.empty()) return;
    // Both steps in the braces run before the loop body does, so the hosts file is bound even if
    // adding the address failed; the loop then keeps the first failure as the reason to skip.
    for (const std::string& step :
         {Sandbox::AddAddress("169.254.169.254/32"),
          Sandbox::BindFile("127.0.0.1 localhost\n127.0.0.1 kms.eu-central-1.amazonaws.com\n"
                            "127.0.0.2 sts.eu-central-1.amazonaws.com\n",
                            "/etc/hosts")}) {
      if (!step.empty()) {
        skip_ = step;
        return;
      }
    }
    // One certificate carries both host names, so the fake KMS and the fake STS can share it and a
    // single CA in the bundle covers the two.
    ca_ = new fakes::ServerTLS(fakes::ServerTLS::Make(
        {"kms.eu-central-1.amazonaws.com", "sts.eu-central-1.amazonaws.com"}, {}));
    // The bundle is replaced before any korvane child starts; children inherit the mount namespace
    // and so find the CA made above at the usual path.
    if (std::string bound = Sandbox::BindFile(ca_->ca_pem, kBundle); !bound.empty()) {
      skip_ = bound;
      return;
    }
    // Each access key id maps to its secret and session token, and each credential source under
    // test has its own id. A request that succeeds therefore shows which source was used. AKIDBASE
    // is left out on purpose of this table, as only STS is told about it.
    kms_ = new fakes::FakeKMS(*ca_, "127.0.0.1", 443, "eu-central-1",
                              {{"AKIDENV", {"env-secret", ""}},
                               {"AKIDFILE", {"file-secret", "file-token"}},
                               {"ASIAIMDS", {"imds-secret", "imds-token"}},
                               {fakes::FakeCloud::kSTSKeyID,
                                {fakes::FakeCloud::kSTSSecret, fakes::FakeCloud::kSTSSession}},
                               {"AKIDPROCESS", {"process-secret", "process-token"}},
                               {"ASIA-ops", {"secret-ops", "session-ops"}}});
    fakes::StoreKey ed = fakes::StoreKey::Make("ed25519");
    fakes::StoreKey p256 = fakes::StoreKey::Make("p256");
    fakes::StoreKey foreign = fakes::StoreKey::Make("p256");
    // A second, freshly made key does the signing while public_der stays that of the first, which
    // gives the mismatch that Refusals expects korvane to notice.
    foreign.signs_with = fakes::StoreKey::Make("p256").key;
    // The public halves are copied here because the keys are moved into the fake just below.
    ed_der_ = ed.public_der;
    p256_der_ = p256.public_der;
    kms_->AddKey(kARN, std::move(ed));
    kms_->AddKey(kP256ARN, std::move(p256));
    kms_->AddKey(kForeignARN, std::move(foreign));
    // The key id, secret and token match the ASIAIMDS entry given to the fake KMS; if they
    // differed, the metadata cases would get credentials the store does not know.
    imds_ = new fakes::FakeIMDS("169.254.169.254", 80, "korvane-ops\n", "ASIAIMDS", "imds-secret",
                                "imds-token");
    // Must exist before the listener is built, because the Listener constructor calls the mount
    // function at once and that function uses sts_.
    sts_ = new fakes::FakeCloud();
    sts_listener_ = new Listener(
        std::make_unique<httplib::SSLServer>(ca_->server_cert.get(), ca_->server_key.get()),
        [](httplib::Server& server) { sts_->Mount(server); }, "127.0.0.2", 443);
    if (!sts_listener_->ok()) skip_ = "the fake STS could not listen on 127.0.0.2:443";
  }
  static void TearDownTestSuite() {
    // Setup may have stopped early and left any of these pointers null; delete accepts that, but
    // the call to Release needs the check.
    if (sts_ != nullptr) sts_->Release();
    // The listener goes before sts_, whose handlers it serves: its destructor stops the server and
    // joins the thread. The CA goes last, after the servers built from it.
    delete sts_listener_;
    delete sts_;
    delete imds_;
    delete kms_;
    delete ca_;
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the lines below never touch fakes that were not created.
    if (!skip_.empty()) GTEST_SKIP() << "no private network namespace: " << skip_;
    // Mode and interceptor live in the shared fakes, and the fleet tests leave their interceptors
    // installed, so both are reset before each test.
    imds_->SetMode(fakes::FakeIMDS::Mode::kNormal);
    kms_->SetInterceptor(nullptr);
  }

  // The environment of an operator with credentials in the environment.
  static std::vector<std::string> envCredentials() {
    // HOME is an empty temporary directory, so no ~/.aws of the machine can supply credentials. No
    // session token is set, which matches the empty token of AKIDENV in the fake.
    return {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "AWS_ACCESS_KEY_ID=AKIDENV",
            "AWS_SECRET_ACCESS_KEY=env-secret"};
  }

  // Empty means the suite is ready; otherwise it is the reason each test prints when it skips.
  static inline std::string skip_;
  static inline fakes::ServerTLS* ca_ = nullptr;
  static inline fakes::FakeKMS* kms_ = nullptr;
  static inline fakes::FakeIMDS* imds_ = nullptr;
  static inline fakes::FakeCloud* sts_ = nullptr;
  static inline Listener* sts_listener_ = nullptr;
  // The DER public keys the fake publishes, kept as the expected values for the lines that key
  // show prints.
  static inline std::string ed_der_;
  static inline std::string p256_der_;
  static inline TempDir home_;
};

// Runs the same key show command with environments that differ only in where the credentials come
// from, and expects the exact line for the key each time.
TEST_F(KMSEndToEnd, KeyShowFromEverySource) {
  TempDir creds;
  // The default profile holds keys the fake does not know, so the case passes only if
  // AWS_PROFILE=ops really selects the second section.
  creds.WriteFile("credentials",
                  "[default]\naws_access_key_id=WRONG\naws_secret_access_key=WRONG\n"
                  // The credentials file names a profile without the word "profile".
                  "[ops]\naws_access_key_id = AKIDFILE\naws_secret_access_key = "
                  "file-secret\naws_session_token = file-token\n");
  struct Case {
    const char* name;
    std::string arn;
    std::vector<std::string> env;
    std::string algorithm;
    const std::string* der;
  };
  // The last case sets no AWS variable and has an empty HOME, which leaves the metadata service as
  // the source that can answer.
  const Case cases[] = {
      {"environment, ed25519", kARN, envCredentials(), "ed25519", &ed_der_},
      {"environment, p256", kP256ARN, envCredentials(), "ecdsa-p256", &p256_der_},
      {"shared credentials file",
       kP256ARN,
       {"PATH=/usr/bin:/bin", "HOME=" + home_.path(),
        "AWS_SHARED_CREDENTIALS_FILE=" + creds.Path("credentials"), "AWS_PROFILE=ops"},
       "ecdsa-p256",
       &p256_der_},
      {"instance metadata",
       kARN,
       {"PATH=/usr/bin:/bin", "HOME=" + home_.path()},
       "ed25519",
       &ed_der_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The part after # is the key id the operator chooses; it comes back as the third field of the
    // output. The empty string is the child's input, as nothing is asked here.
    const Outcome got =
        RunKorvane({{"key", "show", "--in", "awskms:" + c.arn + "#ops-kms-1"}, "", c.env});
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, c.algorithm + " " + base64(*c.der) + " ops-kms-1 kms\n");
    EXPECT_EQ(got.status, 0);
  }
}

// Takes the signer line from key show, signs with the same key, and hands both to VerifyOutside,
// so a wrong public key and a wrong signature would each fail the test.
TEST_F(KMSEndToEnd, SignAndSignTemplateVerifyOutsideKorvane) {
  for (const std::string& arn : {kARN, kP256ARN}) {
    SCOPED_TRACE(arn);
    const Outcome shown =
        RunKorvane({{"key", "show", "--in", "awskms:" + arn + "#ops-kms-1"}, "", envCredentials()});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // Only the line without its newline is kept, in the form the outside verifier is given.
    const std::string line = shown.out.substr(0, shown.out.find('\n'));

    TempDir scratch;
    scratch.WriteFile("body", "#cloud-config\npackages: [nginx]\n");
    const std::vector<std::vector<std::string>> commands = {
        {"sign", "--key", "awskms:" + arn + "#ops-kms-1", "--host", "web01", "--intent",
         "service.restart", "--params", R"({"unit":"nginx.service"})"},
        {"sign-template", "--key", "awskms:" + arn + "#ops-kms-1", "--name", "web", "--body",
         scratch.Path("body")},
    };
    for (const auto& args : commands) {
      SCOPED_TRACE(args.front());
      // Neither command has --yes, so the confirmation is answered through the child's input.
      const Outcome got = RunKorvane({args, "y\n", envCredentials()});
      ASSERT_EQ(got.status, 0) << got.err;
      // The description of where the key is held is checked for sign alone; sign-template goes
      // straight to the verification.
      if (args.front() == "sign") {
        EXPECT_THAT(got.err, HasSubstr("  Held in     AWS KMS " + arn + "\n"));
      }
      const Outcome verdict = VerifyOutside(line, got.out);
      EXPECT_EQ(verdict.status, 0) << verdict.out << verdict.err;
    }
  }
}

// Every case must print nothing on standard output, exit with 1 and end its error output with the
// expected message.
TEST_F(KMSEndToEnd, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // Only the beginning of the last line is compared, because some messages go on with details
    // that vary, such as the reason after "did not answer: ".
    std::string err_start;
  };
  const Case cases[] = {
      {"a store that signs with another key",
       {"sign", "--key", "awskms:" + kForeignARN + "#ops-kms-1", "--yes", "--host", "web01",
        "--intent", "service.restart", "--params", R"({"unit":"nginx.service"})"},
       envCredentials(),
       "korvane: signing failed: signing: the kms backend produced a signature that does not "
       "verify against its "
       "own public key for ops-kms-1."},
      {"no credentials and a metadata service that never answers",
       {"key", "show", "--in", "awskms:" + kARN + "#ops-kms-1"},
       {"PATH=/usr/bin:/bin", "HOME=" + home_.path()},
       "korvane: kms: no AWS credentials in AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY, none in "
       "~/.aws/credentials, and the instance metadata service did not answer: "},
      {"a reference without a key id",
       {"key", "show", "--in", "awskms:" + kARN},
       envCredentials(),
       "korvane: kms: the reference needs a #key-id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's mode is chosen from the words in the case's name, so renaming the metadata case
    // would change what it tests. It is set on every pass so that a hanging service does not carry
    // over to the next case.
    imds_->SetMode(std::string(c.name).find("never answers") != std::string::npos
                       ? fakes::FakeIMDS::Mode::kHang
                       : fakes::FakeIMDS::Mode::kNormal);
    const Outcome got = RunKorvane({c.args, "", c.env});
    EXPECT_EQ(got.out, "");
    // The failure is the last line, whatever description came before it.
    const size_t last = got.err.rfind('\n', got.err.size() - 2);
    // The search began two characters from the end to pass over the final newline. For "a\nb\n" it
    // finds index 1 and leaves "b\n"; with a single line nothing is found and the whole text is
    // kept.
    const std::string last_line = got.err.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_EQ(last_line.substr(0, c.err_start.size()), c.err_start) << got.err;
    EXPECT_EQ(got.status, 1);
  }
}

// The sources a pipeline or a workstation uses, each named by --verbose
// with the ones skipped before it; the signature made with the first
// verifies outside korvane.
TEST_F(KMSEndToEnd, FederatedAndProcessSources) {
  TempDir dir;
  dir.WriteFile("token", std::string(fakes::FakeCloud::kFederatedToken) + "\n");
  // The two printf calls write one JSON object between them. Its id, secret and token are those of
  // the AKIDPROCESS entry in the fake KMS, and the script ignores the arguments the config passes.
  dir.WriteFile("helper",
                "#!/bin/sh\nprintf '{\"Version\":1,\"AccessKeyId\":\"AKIDPROCESS\",'\n"
                "printf '\"SecretAccessKey\":\"process-secret\",\"SessionToken\":"
                "\"process-token\"}'\n");
  // The config names the script itself as the command, so it needs the execute bit.
  chmod(dir.Path("helper").c_str(), 0700);
  // Sections in the config file carry the word "profile" before the name, unlike those of the
  // credentials file written next. Each of the three profiles leads to a different source.
  dir.WriteFile("config", "[profile ci]\ncredential_process = " + dir.Path("helper") +
                              " --profile ci\n[profile federated]\nrole_arn = "
                              "arn:aws:iam::123456789012:role/ci\nweb_identity_token_file = " +
                              dir.Path("token") +
                              "\n[profile chained]\nrole_arn = "
                              "arn:aws:iam::123456789012:role/ops\nsource_profile = base\n");
  // The role's source: the base profile's keys, which STS takes for AssumeRole.
  dir.WriteFile("credentials",
                "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n");
  // The base keys are known to STS but not to the fake KMS, so using them directly, without
  // assuming the role, cannot make the chained case pass.
  sts_->SetSTSCallers({{"AKIDBASE", {"base-secret", ""}}});
  const std::string base = "PATH=/usr/bin:/bin";
  const std::string home = "HOME=" + home_.path();
  // These reasons are repeated in the expected lines, which must match to the letter.
  const std::string skipped_env = "environment: AWS_ACCESS_KEY_ID is not set";
  const std::string skipped_web = "web identity: AWS_WEB_IDENTITY_TOKEN_FILE is not set";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string line;  // what --verbose prints
  };
  // The skipped parts also fix the order in which sources are tried: the credential_process case
  // lists the environment, then web identity, then the shared credentials file before its own
  // source.
  const Case cases[] = {
      {"web identity from the environment",
       {base, home, "AWS_WEB_IDENTITY_TOKEN_FILE=" + dir.Path("token"),
        "AWS_ROLE_ARN=arn:aws:iam::123456789012:role/ci"},
       "korvane: AWS credentials: web identity, role arn:aws:iam::123456789012:role/ci (skipped " +
           skipped_env + ")\n"},
      {"web identity from the config file",
       {base, home, "AWS_CONFIG_FILE=" + dir.Path("config"), "AWS_PROFILE=federated"},
       "korvane: AWS credentials: web identity of profile federated, role "
       "arn:aws:iam::123456789012:role/ci (skipped " +
           skipped_env + ")\n"},
      {"a role assumed at STS with a source_profile's keys",
       {base, home, "AWS_CONFIG_FILE=" + dir.Path("config"),
        "AWS_SHARED_CREDENTIALS_FILE=" + dir.Path("credentials"), "AWS_PROFILE=chained"},
       "korvane: AWS credentials: role arn:aws:iam::123456789012:role/ops of profile chained, "
       "assumed with shared credentials file, profile base (skipped " +
           skipped_env + ")\n"},
      {"credential_process",
       {base, home, "AWS_CONFIG_FILE=" + dir.Path("config"), "AWS_PROFILE=ci"},
       "korvane: AWS credentials: credential_process of profile ci (skipped " + skipped_env + "; " +
           skipped_web + "; shared credentials file: no access key id for profile ci)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> show = {"key", "show", "--in", "awskms:" + kARN + "#ops-kms-1"};
    // The run without --verbose sets the baseline: standard error must be empty, and its output is
    // reused below as the expected text and as the signer line.
    const Outcome quiet = RunKorvane({show, "", c.env});
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "ed25519 " + base64(ed_der_) + " ops-kms-1 kms\n");
    EXPECT_EQ(quiet.status, 0);
    std::vector<std::string> verbose = show;
    verbose.push_back("--verbose");
    const Outcome told = RunKorvane({verbose, "", c.env});
    EXPECT_EQ(told.err, c.line);
    // The extra line belongs on standard error only, so scripts reading standard output see no
    // difference.
    EXPECT_EQ(told.out, quiet.out);
    EXPECT_EQ(told.status, 0);

    // sign resolves the credential to open and again to sign; one line says it.
    const Outcome signed_ = RunKorvane(
        {{"sign", "--verbose", "--yes", "--key", "awskms:" + kARN + "#ops-kms-1", "--host", "web01",
          "--intent", "service.restart", "--params", R"({"unit":"nginx.service"})"},
         "",
         c.env});
    ASSERT_EQ(signed_.status, 0) << signed_.err;
    EXPECT_TRUE(signed_.err.starts_with(c.line)) << signed_.err;
    // The search starts right after the first credentials line, so it finds a second one if the
    // later resolution printed it again.
    EXPECT_EQ(signed_.err.find("korvane: AWS", c.line.size()), std::string::npos) << signed_.err;
    // Covers the secrets and tokens that the sources of these cases hand out or consume; none may
    // show up in the messages.
    for (const char* secret :
         {fakes::FakeCloud::kSTSSecret, fakes::FakeCloud::kFederatedToken, "process-secret",
          "process-token", "base-secret", "secret-ops", "session-ops"}) {
      EXPECT_EQ(signed_.err.find(secret), std::string::npos) << secret;
    }
    const Outcome verdict = VerifyOutside(quiet.out.substr(0, quiet.out.find('\n')), signed_.out);
    EXPECT_EQ(verdict.status, 0) << verdict.out << verdict.err;
  }
}

// A batch of hosts signed with a key in the store: what the store saw, and
// what the operator got.
std::string hostsText(size_t n) {
  std::string text;
  // For n = 2 this gives "h0\nh1\n". The number in the name equals the line's index, which forHost
  // and the order checks depend on.
  for (size_t i = 0; i < n; ++i) text += "h" + std::to_string(i) + "\n";
  return text;
}

// Requests of one operation (X-Amz-Target) or to one path.
size_t countOf(const std::vector<fakes::Recorded>& requests, const std::string& what) {
  size_t n = 0;
  for (const auto& r : requests) {
    auto target = r.headers.find("x-amz-target");
    // One string can serve for both uses because a path starts with a slash and an operation name
    // does not. The condition is a single "or", so a request is counted once at most.
    if ((target != r.headers.end() && target->second == what) || r.path == what) ++n;
  }
  return n;
}

// Signs for hosts h0 up to h<hosts-1> with the Ed25519 key and without a prompt. The caller picks
// the worker count and the environment, and through that the credential source.
Outcome signFleet(const TempDir& scratch, size_t hosts, const std::string& parallel,
                  std::vector<std::string> env) {
  scratch.WriteFile("hosts", hostsText(hosts));
  return RunKorvane({{"sign", "--key", "awskms:" + kARN + "#ops-kms-1", "--hosts-file",
                      scratch.Path("hosts"), "--intent", "service.restart", "--params",
                      R"({"unit":"nginx.service"})", "--parallel", parallel, "--yes"},
                     "",
                     std::move(env)});
}

// Whether a Sign request's message is the payload for host h<n>.
bool forHost(const std::string& message, size_t host) {
  // The closing quote is part of the pattern, so host 3 does not match "h37".
  return message.find("\"hostId\":\"h" + std::to_string(host) + "\"") != std::string::npos;
}

// Checks a large batch from both sides: the requests and handshakes the fakes recorded, and the
// lines the operator received. Counts are differences from snapshots, as earlier tests used the
// same fakes.
TEST_F(KMSEndToEnd, FleetOfFiveHundredReusesConnectionsAndRidesOutThrottling) {
  // Every seventh host's first try is answered as a busy store does, in
  // each of the forms stores use; its next try is signed.
  const std::vector<fakes::Canned> busy = {
      {400, R"({"__type":"ThrottlingException","message":"Rate exceeded"})"},
      {400, R"({"__type":"com.amazonaws.kms#ThrottlingException","message":"Rate exceeded"})"},
      {429, "", "text/plain", {{"Retry-After", "0"}}},
      {503, "", "text/plain", {{"Retry-After", "Thu, 01 Jan 1970 00:00:00 GMT"}}},
      {503, "Slow down", "text/plain"},
  };
  // Shared with the fake's threads, which may still hold it after the test.
  struct tally {
    // Guards the two fields below, since requests from several workers reach the interceptor at
    // once.
    std::mutex mu;
    // Keyed by the whole message, so a retry counts as a second try only if it sends the same
    // bytes again.
    std::map<std::string, int> tries;
    size_t throttled = 0;
  };
  auto seen_by_fake = std::make_shared<tally>();
  kms_->SetInterceptor(
      [busy, t = seen_by_fake](const std::string& target,
                               const std::string& message) -> std::optional<fakes::Canned> {
        // Returning nullopt leaves the request to the fake's normal answer, so fetching the public
        // key is never disturbed.
        if (target != "TrentService.Sign") return std::nullopt;
        const auto at = message.find("\"hostId\":\"h");
        // The text searched for is 11 characters long, so the parse begins at the first digit and
        // stops at the closing quote: "h37" gives 37.
        const size_t host = std::stoul(message.substr(at + 11));
        std::lock_guard lock(t->mu);
        // Tries are counted only for hosts 3, 10, 17 and so on, because the first test ends the
        // condition for the others.
        if (host % 7 != 3 || t->tries[message]++ > 0) return std::nullopt;
        // The counter walks through the five forms in turn; with 71 throttled requests each form
        // comes up at least 14 times.
        return busy[t->throttled++ % busy.size()];
      });
  const size_t imds_before = imds_->Requests().size();
  const size_t kms_before = kms_->Requests().size();
  const int handshakes_before = kms_->Handshakes();

  TempDir scratch;
  // No keys are in this environment, so the batch draws its credential from the metadata service,
  // where repeated fetches can be counted.
  const Outcome got = signFleet(scratch, 500, "8", {"PATH=/usr/bin:/bin", "HOME=" + home_.path()});
  ASSERT_EQ(got.status, 0) << got.err;

  const auto imds = imds_->Requests();
  const std::vector<fakes::Recorded> seen(imds.begin() + static_cast<long>(imds_before),
                                          imds.end());
  EXPECT_EQ(countOf(seen, "/latest/meta-data/iam/security-credentials/korvane-ops"), 1u)
      << "one credential for the whole batch";
  const auto all = kms_->Requests();
  const std::vector<fakes::Recorded> sent(all.begin() + static_cast<long>(kms_before), all.end());
  EXPECT_EQ(countOf(sent, "TrentService.GetPublicKey"), 1u);
  const size_t throttled = [&] {
    std::lock_guard lock(seen_by_fake->mu);
    return seen_by_fake->throttled;
  }();
  // Hosts 3, 10, ... 493 leave 3 when divided by 7, which makes 71 first tries turned away.
  EXPECT_EQ(throttled, 71u);
  // Each throttled host costs exactly one extra request, so 571 Sign requests are expected in all.
  EXPECT_EQ(countOf(sent, "TrentService.Sign"), 500u + throttled);
  const int handshakes = kms_->Handshakes() - handshakes_before;
  EXPECT_GE(handshakes, 1);
  // The limit equals the --parallel value; a new connection per request or per retry would go past
  // it.
  EXPECT_LE(handshakes, 8) << "a connection per worker, kept for the whole batch";

  const std::vector<std::string> lines = Lines(got.out);
  ASSERT_EQ(lines.size(), 500u);
  // Eight workers can finish out of order, more so with retries, yet line i must belong to host
  // h<i>.
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(lines[i])["hostId"], "h" + std::to_string(i))
        << "the hosts file's order";
  }
  // This run asks the store for the public key too, so it comes after the request counts were
  // taken.
  const Outcome shown =
      RunKorvane({{"key", "show", "--in", "awskms:" + kARN + "#ops-kms-1"}, "", envCredentials()});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::string signer_line = shown.out.substr(0, shown.out.find('\n'));
  scratch.WriteFile("signers", signer_line + "\n");
  scratch.WriteFile("signed.jsonl", got.out);
  // The child gets an empty environment: the signers file and the signed lines are its inputs,
  // with no AWS credentials.
  const Outcome verified = RunKorvane(
      {{"verify", "--signers", scratch.Path("signers"), "--in", scratch.Path("signed.jsonl")},
       "",
       {}});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(Lines(verified.out).size(), 500u);
  // A retried host's request, and the two ends, checked without korvane.
  for (size_t i : {0u, 3u, 499u}) {
    SCOPED_TRACE(i);
    scratch.WriteFile("one.json", lines[i]);
    // The file holds one line of the batch at a time and is rewritten on each pass; 3 is the first
    // host that was throttled.
    const Outcome verdict = VerifySigned({signer_line, scratch.Path("one.json")});
    EXPECT_EQ(verdict.status, 0) << verdict.out << verdict.err;
  }
}

// One host in the middle is refused for good, and the run must end there with the hosts before it
// printed in full.
TEST_F(KMSEndToEnd, FleetStopsAtTheHostTheStoreRefuses) {
  kms_->SetInterceptor(
      [](const std::string& target, const std::string& message) -> std::optional<fakes::Canned> {
        if (target != "TrentService.Sign" || !forHost(message, 37)) return std::nullopt;
        return fakes::Canned{400, R"({"__type":"AccessDeniedException","message":"no"})"};
      });
  // With eight workers, requests for hosts after h37 may already be under way, while with one they
  // are not; the output has to be the same in both cases.
  for (const std::string parallel : {"8", "1"}) {
    SCOPED_TRACE("--parallel " + parallel);
    TempDir scratch;
    const Outcome got = signFleet(scratch, 500, parallel, envCredentials());
    EXPECT_EQ(got.status, 1);
    EXPECT_THAT(got.err,
                HasSubstr("korvane: signing for host h37 failed: kms: AWS KMS answered "
                          "400: {\"__type\":\"AccessDeniedException\",\"message\":\"no\"}; "
                          "37 of 500 requests were signed and printed\n"));
    const std::vector<std::string> lines = Lines(got.out);
    // Hosts h0 to h36 come before the refused one, which makes 37 lines, the same number the
    // message reports.
    ASSERT_EQ(lines.size(), 37u) << "whole requests, up to the host it stopped at";
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(nlohmann::json::parse(lines[i])["hostId"], "h" + std::to_string(i));
    }
    // The output must end with a complete object and its newline, not with part of a request.
    EXPECT_THAT(got.out, ::testing::EndsWith("}\n"));
  }
}

TEST_F(KMSEndToEnd, FleetInterruptEndsPromptly) {
  // The store answers the first hosts and then holds every request; SIGINT
  // must not wait for them.
  // Shared with the fake's threads, which may still hold it after the test.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto held = std::make_shared<gate>();
  kms_->SetInterceptor([held](const std::string& target,
                              const std::string& message) -> std::optional<fakes::Canned> {
    if (target != "TrentService.Sign" || forHost(message, 0) || forHost(message, 1)) {
      return std::nullopt;
    }
    std::unique_lock lock(held->mu);
    // The limit lets the fake's threads go even if an assertion ends the test before the gate
    // opens. It is longer than the 20 seconds the child gets to finish, so the child cannot pass
    // by waiting for it to run out.
    held->cv.wait_for(lock, std::chrono::seconds(60), [&] { return held->open; });
    return fakes::Canned{500, "held"};
  });
  TempDir scratch;
  scratch.WriteFile("hosts", hostsText(50));
  const size_t signs_before = countOf(kms_->Requests(), "TrentService.Sign");
  // Runs as a live child without --yes, so that the test can wait for the prompt and send the
  // signal at a chosen moment.
  Child child({{"sign", "--key", "awskms:" + kARN + "#ops-kms-1", "--hosts-file",
                scratch.Path("hosts"), "--intent", "service.restart", "--params",
                R"({"unit":"nginx.service"})", "--parallel", "4"},
               "",
               envCredentials()});
  ASSERT_TRUE(child.WaitForErr("Sign these 50 requests? [y/N] "));
  // Until korvane has installed its handler, SIGINT would simply kill it and the messages checked
  // below would not appear.
  ASSERT_TRUE(child.WaitForHandler(SIGINT));
  child.Write("y\n");
  // Four requests in flight to the store, two of them answered.
  for (int i = 0; i < 500 && countOf(kms_->Requests(), "TrentService.Sign") < signs_before + 6;
       ++i) {
    // Six requests are awaited: h0 and h1, which are answered, and one held for each of the four
    // workers. The loop gives up after 500 waits of 20 ms, about 10 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child.Signal(SIGINT);
  const Outcome got = child.Finish(std::chrono::seconds(20));
  {
    // The gate opens only once the child has ended, so its exit cannot be due to the store
    // answering after all.
    std::lock_guard lock(held->mu);
    held->open = true;
  }
  held->cv.notify_all();
  EXPECT_EQ(got.status, 1);
  // h2 is the first host without a signature, so it is the one named, and the two before it are
  // still printed.
  EXPECT_THAT(got.err, HasSubstr("korvane: signing for host h2 failed: "));
  EXPECT_THAT(got.err, HasSubstr("2 of 50 requests were signed and printed\n"));
  EXPECT_EQ(Lines(got.out).size(), 2u);
}

// key generate --key at an alias ARN as an operator runs it: the reference
// printed names the new key's ARN, signs, and the signature verifies
// outside korvane under the line printed.
TEST_F(KMSEndToEnd, GenerateMakesAKeyThatSigns) {
  for (const std::string algorithm : {"ed25519", "ecdsa-p256"}) {
    SCOPED_TRACE(algorithm);
    // The alias contains the algorithm, so the second pass does not meet the alias made by the
    // first.
    const MadeAndSigned made = MakeKeyAndSign(
        {"--key", "awskms:arn:aws:kms:eu-central-1:123456789012:alias/e2e-" + algorithm, "--id",
         "ops-new", "--algorithm", algorithm},
        envCredentials());
    EXPECT_EQ(made.failure, "");
    // The account in the expected ARN differs from the one in the alias given, which shows that
    // the reference comes from the store's answer and is not put together from the argument.
    EXPECT_THAT(made.reference, ::testing::MatchesRegex(
                                    "awskms:arn:aws:kms:eu-central-1:111122223333:key/made-[0-9]+"
                                    "#ops-new"));
    EXPECT_THAT(made.line, StartsWith(algorithm + " "));
    EXPECT_EQ(kms_->Aliases().count("alias/e2e-" + algorithm), 1u);
  }
}

// A template whose signed payload is over the 4,096 bytes AWS KMS signs
// with an Ed25519 key is refused before it is described and the operator
// asked, and nothing goes to the store; a P-256 key signs it.
TEST_F(KMSEndToEnd, SignTemplateRefusesWhatTheStoreWillNotSign) {
  TempDir scratch;
  // The 5000 spaces alone exceed 4096 bytes, whatever the payload adds around the body.
  scratch.WriteFile("body", "#cloud-config\nwrite_files: [" + std::string(5000, ' ') + "]\n");
  const auto signTemplate = [&](const std::string& arn) {
    return RunKorvane({{"sign-template", "--key", "awskms:" + arn + "#ops-kms-1", "--name", "web",
                        "--body", scratch.Path("body")},
                       "y\n",
                       envCredentials()});
  };
  const size_t signs_before = countOf(kms_->Requests(), "TrentService.Sign");
  const Outcome refused = signTemplate(kARN);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // The size is matched as any number, because the payload is larger than the body by an amount
  // this test does not fix.
  EXPECT_THAT(refused.err,
              ::testing::MatchesRegex("korvane: the template cannot be signed with ops-kms-1: kms: "
                                      "this payload is [0-9]+ bytes and AWS KMS accepts at most "
                                      "4096 for an Ed25519 signature; nothing was sent\\. .*\n"));
  // Only Sign requests are compared; reading the public key beforehand is allowed.
  EXPECT_EQ(countOf(kms_->Requests(), "TrentService.Sign"), signs_before);

  // The same body and answer are used with the P-256 key, so the key type is the only difference
  // between refusal and success.
  const Outcome signed_p256 = signTemplate(kP256ARN);
  ASSERT_EQ(signed_p256.status, 0) << signed_p256.err;
  EXPECT_THAT(signed_p256.err, HasSubstr("Sign this template? [y/N] "));
}

// Standard base64 with padding, used to build the expected key show lines without korvane's own
// encoder. Empty input gives an empty string.
std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Reading past the end gives zero, which fills up the last group. The cast to unsigned char
  // keeps bytes of 0x80 and above from turning into large values by sign extension.
  const auto byte = [&](size_t i) -> unsigned {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u;
  };
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    // A missing second or third byte becomes "=". The single byte "M" (0x4D) gives v = 0x4D0000,
    // whose first two groups are 19 and 16, so the result is "TQ==".
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace
}  // namespace korvane::e2e
