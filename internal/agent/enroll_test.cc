#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/bootstrap.h"
#include "internal/agent/enroll_internal.h"
#include "internal/agent/test_util.h"
#include "internal/canonical/canonical.h"
#include "internal/crypto/x509.h"
#include "internal/hostpaths/hostpaths.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/value.h"
#include "internal/log/log.h"
#include "internal/signing/test_util.h"
#include "internal/testing/ca.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"

namespace korvane::agent {
namespace {

using korvane::testing::IsOk;

using agenttest::Drain;
using agenttest::Leftovers;
using agenttest::Put;
using agenttest::Slurp;
using korvane::testing::Mode;
using korvane::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The control plane as the host sees it through the one exchange: it checks
// the request, issues a real certificate for the request's key, and lets a
// case change the answer.
class FakeControlPlane {
 public:
  FakeControlPlane() : ca_("test CA"), ca_pem_(ca_.CertPEM()) {}

  controlPlaneDialer Dialer() {
    return [this](std::string_view url, std::string_view ca) -> errors::Result<enrollExchange> {
      dialed_url = url;
      dialed_ca = ca;
      if (dial_error) return *dial_error;
      return enrollExchange(
          [this](const context::Context&, const protocol::EnrollRequest& r) { return answer(r); });
    };
  }

  std::optional<errors::Error> dial_error;
  std::optional<errors::Error> answer_error;
  std::function<void(protocol::EnrollResponse&)> tweak;
  std::string dialed_url, dialed_ca;
  std::vector<protocol::EnrollRequest> requests;
  std::string csr_problem;  // what was wrong with the last request's CSR
  std::string issued;       // the last certificate issued
  const std::string& ca_pem() const { return ca_pem_; }

 private:
  errors::Result<protocol::EnrollResponse> answer(const protocol::EnrollRequest& r) {
    requests.push_back(r);
    if (answer_error) return *answer_error;
    crypto::Bio in(BIO_new_mem_buf(r.csr.data(), static_cast<int>(r.csr.size())));
    X509_REQ* req = PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr);
    protocol::EnrollResponse out;
    if (req == nullptr) {
      csr_problem = "unreadable";
    } else {
      char subject[256];
      X509_NAME_oneline(X509_REQ_get_subject_name(req), subject, sizeof subject);
      if (X509_REQ_verify(req, X509_REQ_get0_pubkey(req)) != 1) csr_problem = "bad signature";
      if (std::string(subject) != "/CN=korvane-agent") csr_problem = subject;
      issued = ca_.IssueFor(X509_REQ_get0_pubkey(req), "host");
      X509_REQ_free(req);
    }
    out.host_id = "h0123";
    out.certificate = issued;
    out.ca_bundle = ca_pem_;
    if (tweak) tweak(out);
    return out;
  }

  korvane::testing::TestCA ca_;
  std::string ca_pem_;
};

std::string signersLine(const signing::testing::TestKey& key, const char* id) {
  return "ed25519 " + signing::testing::Base64(key.der) + " " + id + "\n";
}

protocol::Bootstrap signedTemplate(const signing::testing::TestKey& key, const char* name) {
  protocol::Bootstrap b{.name = name,
                        .version = 2,
                        .body = "#cloud-config\n",
                        .signature = "",
                        .signer_key_id = "whatever the server says"};
  auto payload = canonical::Marshal(b.SignedPayload());
  b.signature = signing::testing::Base64(key.Sign(*payload));
  return b;
}

// One enrolment's surroundings: host paths under a temporary root, a fake
// control plane, options that succeed as they stand.
struct Enrolment {
  Enrolment()
      : hosts_(hostpaths::Table{.ConfigDir = root_ / "etc/korvane",
                                .StateDir = root_ / "var/lib/korvane",
                                .MachineID = root_ / "machine-id",
                                .SeedDir = root_ / "seed",
                                .CloudInit = "/nonexistent/cloud-init"}) {
    Put(root_ / "machine-id", "0123456789abcdef0123456789abcdef\n");
    out_ = std::tmpfile();
    logs_ = std::tmpfile();
    EXPECT_TRUE(out_ && logs_);
    installed_.emplace(logs_);
    options_.server_url = "https://cp.example.test///";
    options_.token = "single-use";
    options_.state_dir = State();
    options_.hostname = "web01";
    options_.seed_dir = root_ / "seed";
    options_.run_cloud_init = [this](const context::Context&) {
      ++cloud_init_runs_;
      return errors::Ok();
    };
  }
  ~Enrolment() {
    installed_.reset();
    std::fclose(out_);
    std::fclose(logs_);
  }
  Enrolment(const Enrolment&) = delete;
  Enrolment& operator=(const Enrolment&) = delete;

  errors::Result<agent::State> Enrol() {
    return enrollWith(context::Context::Background(), options_, cp_.Dialer(), out_, out_);
  }
  std::string State() const { return root_ / "var/lib/korvane"; }
  std::string StateFile(const char* name) const { return State() + "/" + name; }
  std::string Signers() const { return root_ / "etc/korvane/trusted-signers"; }
  // Operator's signers file listing key, given with --signers.
  void GiveSigners(const signing::testing::TestKey& key) {
    Put(root_ / "ops-signers", signersLine(key, "ops"));
    options_.signers_file = root_ / "ops-signers";
  }
  void MakeStateDir(mode_t mode) {
    ASSERT_EQ(::mkdir((root_ / "var").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ / "var/lib").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(State().c_str(), mode), 0);
  }

  TempDir root_;
  hostpaths::Override hosts_;
  FakeControlPlane cp_;
  EnrollOptions options_;
  std::FILE* out_ = nullptr;
  std::FILE* logs_ = nullptr;
  std::optional<log::Installed> installed_;
  int cloud_init_runs_ = 0;
};

class EnrollTest : public ::testing::Test, public Enrolment {};

TEST_F(EnrollTest, FirstEnrolment) {
  Put(root_ / "policy", "[policy]\n");
  options_.policy_file = root_ / "policy";
  auto got = Enrol();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->server_url, "https://cp.example.test");
  EXPECT_EQ(got->host_id, "h0123");
  EXPECT_EQ(got->Dir(), State());

  EXPECT_EQ(cp_.dialed_url, "https://cp.example.test///");
  ASSERT_EQ(cp_.requests.size(), 1u);
  const protocol::EnrollRequest& r = cp_.requests[0];
  EXPECT_EQ(r.token, "single-use");
  EXPECT_EQ(r.hostname, "web01");
  EXPECT_THAT(r.machine_id_hash, MatchesRegex("sha256:[0-9a-f]{64}"));
  EXPECT_EQ(r.requested_bootstrap, "");
  EXPECT_EQ(cp_.csr_problem, "");
  EXPECT_THAT(r.csr, StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));

  EXPECT_EQ(Mode(State()), 0750);
  const std::string pem = Slurp(StateFile("agent.pem")).value_or("");
  EXPECT_THAT(pem, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(pem.substr(pem.find("-----BEGIN CERTIFICATE-----")), cp_.issued);
  EXPECT_THAT(crypto::CheckKeyPair(pem), IsOk());
  EXPECT_EQ(Mode(StateFile("agent.pem")), 0600);
  EXPECT_FALSE(Slurp(StateFile("agent.pem.prev")).has_value());
  EXPECT_EQ(Slurp(StateFile("ca.crt")), cp_.ca_pem());
  EXPECT_EQ(Mode(StateFile("ca.crt")), 0644);
  EXPECT_EQ(Slurp(root_ / "etc/korvane/policy.toml"), "[policy]\n");
  EXPECT_FALSE(Slurp(StateFile("online-key")).has_value());
  EXPECT_TRUE(Leftovers(State()).empty());

  const std::string state = Slurp(StateFile("agent.json")).value_or("");
  EXPECT_THAT(state, MatchesRegex("\\{\n  \"serverUrl\": \"https://cp.example.test\",\n"
                                  "  \"hostId\": \"h0123\",\n"
                                  "  \"enrolledAt\": \"[0-9T:.+Z-]+\"\n\\}"));
  EXPECT_EQ(Mode(StateFile("agent.json")), 0600);
  const std::string logged = Drain(logs_);
  EXPECT_THAT(logged, HasSubstr(" level=INFO msg=enrolled host=h0123 "
                                "server=https://cp.example.test hostname=web01\n"));
  EXPECT_EQ(cloud_init_runs_, 0);
}

TEST_F(EnrollTest, SecondEnrolmentKeepsThePreviousCredential) {
  ASSERT_THAT(Enrol(), IsOk());
  const std::string first = Slurp(StateFile("agent.pem")).value_or("");
  ASSERT_THAT(Enrol(), IsOk());
  EXPECT_EQ(Slurp(StateFile("agent.pem.prev")), first);
  EXPECT_EQ(Mode(StateFile("agent.pem.prev")), 0600);
  EXPECT_NE(Slurp(StateFile("agent.pem")), first);
  EXPECT_NE(cp_.requests[0].csr, cp_.requests[1].csr) << "a fresh key each time";
  EXPECT_EQ(cp_.requests[0].machine_id_hash, cp_.requests[1].machine_id_hash);
}

// Refusals before the request: the token is not spent, and nothing but the
// state directory, the installed files and the salt may be left.
TEST_F(EnrollTest, RefusalsBeforeTheRequest) {
  const auto ops = signing::testing::NewEd25519();
  struct Case {
    const char* what;
    std::function<void(Enrolment&)> setup;
    const char* want;
    bool state_dir_made;
  };
  const Case cases[] = {
      {"no server", [](Enrolment& t) { t.options_.server_url = ""; },
       "agent: a server URL and a token are required", false},
      {"no token", [](Enrolment& t) { t.options_.token = ""; },
       "agent: a server URL and a token are required", false},
      {"state directory under a file",
       [](Enrolment& t) {
         Put(t.root_ / "file", "x");
         t.options_.state_dir = t.root_ / "file/state";
       },
       "agent: creating ", false},
      {"bootstrap without any trusted signer",
       [](Enrolment& t) { t.options_.bootstrap_name = "web"; },
       "agent: no trusted signers: --bootstrap needs a key in ", true},
      {"bootstrap with an empty signers file",
       [](Enrolment& t) {
         Put(t.root_ / "ops-signers", "# nobody\n");
         t.options_.signers_file = t.root_ / "ops-signers";
         t.options_.bootstrap_name = "web";
       },
       "agent: no trusted signers: --bootstrap needs a key in ", true},
      {"bootstrap with an unreadable trust anchor",
       [](Enrolment& t) {
         ASSERT_EQ(::mkdir((t.root_ / "etc").c_str(), 0755), 0);
         Put(t.root_ / "etc/korvane", "not a directory");
         t.options_.bootstrap_name = "web";
       },
       "agent: reading the trust anchor: ", true},
      {"bootstrap already applied here",
       [&ops](Enrolment& t) {
         t.GiveSigners(ops);
         t.options_.bootstrap_name = "web";
         t.MakeStateDir(0700);
         Put(t.StateFile("bootstrap-applied.json"), "{\"name\": \"old\"}", 0600);
       },
       "agent: the template \"old\" was already applied on this host", true},
      {"signers file differing from the installed one",
       [&ops](Enrolment& t) {
         ASSERT_EQ(::mkdir((t.root_ / "etc").c_str(), 0755), 0);
         ASSERT_EQ(::mkdir((t.root_ / "etc/korvane").c_str(), 0755), 0);
         Put(t.Signers(), "# the host's own\n");
         t.GiveSigners(ops);
       },
       "agent: ", true},
      {"state directory that cannot be written",
       [](Enrolment& t) { t.options_.state_dir = "/proc/self"; },
       "agent: the state directory /proc/self cannot be written: agent: creating a temporary file "
       "in /proc/self: open /proc/self/.korvane-",
       false},
      {"a dangling link as the bootstrap record",
       [&ops](Enrolment& t) {
         t.GiveSigners(ops);
         t.options_.bootstrap_name = "web";
         t.MakeStateDir(0700);
         ASSERT_EQ(::symlink((t.root_ / "nowhere").c_str(),
                             t.StateFile("bootstrap-applied.json").c_str()),
                   0);
       },
       "agent: cannot read the bootstrap record at ", true},
      {"signers given through a pipe",
       [](Enrolment& t) {
         ASSERT_EQ(::mkfifo((t.root_ / "fifo").c_str(), 0600), 0);
         t.options_.signers_file = t.root_ / "fifo";
       },
       "agent: reading ", true},
      {"control-plane client refused",
       [](Enrolment& t) {
         t.cp_.dial_error = errors::Error("agent: /x contains no PEM certificate");
       },
       "agent: /x contains no PEM certificate", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Enrolment t;
    c.setup(t);
    auto got = t.Enrol();
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_THAT(got.error().Text(), StartsWith(c.want));
    EXPECT_THAT(got.error().Text(), Not(HasSubstr("token is spent")));
    EXPECT_TRUE(t.cp_.requests.empty()) << "the token was sent";
    struct stat st;
    EXPECT_EQ(::stat(t.State().c_str(), &st) == 0, c.state_dir_made);
    EXPECT_FALSE(Slurp(t.StateFile("agent.pem")).has_value());
    EXPECT_FALSE(Slurp(t.StateFile("agent.json")).has_value());
  }
}

// The operator's --signers file must read as trusted signers before it is
// installed where the host trusts it, whether a template is asked for or not.
TEST_F(EnrollTest, SignersFileIsCheckedBeforeItIsInstalled) {
  for (const bool bootstrap : {false, true}) {
    SCOPED_TRACE(bootstrap ? "with --bootstrap" : "without --bootstrap");
    Enrolment t;
    Put(t.root_ / "shadow", "root:$6$salt$hash:19000:0:99999:7:::\n", 0600);
    t.options_.signers_file = t.root_ / "shadow";
    if (bootstrap) t.options_.bootstrap_name = "web";
    auto got = t.Enrol();
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_EQ(got.error().Text(),
              fmt::format("agent: {0} is not a trusted-signers file: signing: {0}:1: expected "
                          "\"<algorithm> <base64 key> <key-id>\", got 1 field(s)",
                          t.root_ / "shadow"));
    EXPECT_FALSE(Slurp(t.Signers()).has_value());
    EXPECT_TRUE(t.cp_.requests.empty());
  }

  // A pipe is not read; the message says what is.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  options_.policy_file = root_ / "fifo";
  auto got = Enrol();
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_EQ(got.error().Text(), "agent: reading " + (root_ / "fifo") +
                                    ": not a regular file; give the path of a regular file");
}

// The state directory belongs to the agent's user, who may plant links and
// other things under the names root writes: none is followed or read.
TEST_F(EnrollTest, EntriesOfTheStateDirectoryAreNeverFollowed) {
  struct Case {
    const char* what;
    std::function<void(Enrolment&)> plant;
    std::string want_error;  // empty: enrols
  };
  const Case cases[] = {
      {"agent.pem linked to a root-only file",
       [](Enrolment& t) {
         ASSERT_EQ(::symlink((t.root_ / "secret").c_str(), t.StateFile("agent.pem").c_str()), 0);
       },
       ""},
      {"agent.pem a FIFO",
       [](Enrolment& t) { ASSERT_EQ(::mkfifo(t.StateFile("agent.pem").c_str(), 0600), 0); }, ""},
      {"agent.pem.prev and online-key linked to a root-only file",
       [](Enrolment& t) {
         Put(t.StateFile("agent.pem"), "previous\n", 0600);
         for (const char* name : {"agent.pem.prev", "online-key", "ca.crt", "agent.json"}) {
           ASSERT_EQ(::symlink((t.root_ / "secret").c_str(), t.StateFile(name).c_str()), 0);
         }
       },
       ""},
      {"the salt linked to a root-only file",
       [](Enrolment& t) {
         ASSERT_EQ(::symlink((t.root_ / "secret").c_str(), t.StateFile("machine-id-salt").c_str()),
                   0);
       },
       ""},
      {"agent.pem a directory",
       [](Enrolment& t) { ASSERT_EQ(::mkdir(t.StateFile("agent.pem").c_str(), 0700), 0); },
       "agent: keeping the superseded credential: {}/agent.pem: Is a directory"},
  };
  const auto ops = signing::testing::NewEd25519();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Enrolment t;
    t.MakeStateDir(0750);
    Put(t.root_ / "secret", "root's own\n", 0600);
    c.plant(t);
    t.cp_.tweak = [&](protocol::EnrollResponse& r) { r.online_key = signersLine(ops, "cp"); };
    auto got = t.Enrol();
    EXPECT_EQ(Slurp(t.root_ / "secret"), "root's own\n");
    EXPECT_EQ(Mode(t.root_ / "secret"), 0600);
    // No file of the agent's user ends up with root's content.
    for (const char* name :
         {"agent.pem.prev", "agent.pem", "online-key", "ca.crt", "agent.json", "machine-id-salt"}) {
      struct stat st;
      if (::lstat(t.StateFile(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      EXPECT_THAT(Slurp(t.StateFile(name)).value_or(""), Not(HasSubstr("root's own"))) << name;
    }
    if (!c.want_error.empty()) {
      ASSERT_THAT(got, Not(IsOk()));
      EXPECT_EQ(
          got.error().Text(),
          enrolledButUnfinished("h0123", t.State(),
                                errors::Error(fmt::format(fmt::runtime(c.want_error), t.State())))
              .Text());
      continue;
    }
    ASSERT_THAT(got, IsOk());
    struct stat st;
    ASSERT_EQ(::lstat(t.StateFile("agent.pem").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_THAT(crypto::CheckKeyPair(Slurp(t.StateFile("agent.pem")).value_or("")), IsOk());
  }
}

// Once the request is sent, standard output is only informative: a full or
// closed one changes neither the files, nor cloud-init, nor the outcome.
TEST_F(EnrollTest, FailedPrintsAfterTheRequestChangeNothing) {
  const auto ops = signing::testing::NewEd25519();
  for (const char* sink : {"/dev/full", "closed"}) {
    SCOPED_TRACE(sink);
    Enrolment t;
    t.GiveSigners(ops);
    t.options_.bootstrap_name = "web";
    t.cp_.tweak = [&](protocol::EnrollResponse& r) { r.bootstrap = signedTemplate(ops, "web"); };
    // A closed standard output is /dev/null opened for reading by then.
    std::FILE* out =
        std::string(sink) == "closed" ? std::fopen("/dev/null", "r") : std::fopen("/dev/full", "w");
    ASSERT_NE(out, nullptr);
    auto got = enrollWith(context::Context::Background(), t.options_, t.cp_.Dialer(), out, out);
    std::fclose(out);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(t.cloud_init_runs_, 1);
    EXPECT_TRUE(Slurp(t.StateFile("bootstrap-applied.json")).has_value());
    EXPECT_TRUE(Slurp(t.StateFile("agent.json")).has_value());
    EXPECT_THAT(Drain(t.logs_), HasSubstr("level=WARN msg=\"could not write to standard output\""));
  }
}

TEST_F(EnrollTest, NoTrustAnchorIsRecognisable) {
  options_.bootstrap_name = "web";
  auto got = Enrol();
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_TRUE(errors::Is(got.error(), ErrNoTrustAnchor));
  EXPECT_EQ(got.error().Text(),
            "agent: no trusted signers: --bootstrap needs a key in " + Signers() +
                " to verify the template against, and there is none. Pass --signers with a local "
                "file first. Korvane will not fall back to trusting the server: a template "
                "verified against a key the server supplied is a template verified against "
                "nothing");
}

// Refusals after the control plane answered: the token is spent, and nothing
// of the credential or state is written.
TEST_F(EnrollTest, RefusalsAfterTheRequest) {
  const auto ops = signing::testing::NewEd25519();
  const auto stranger = signing::testing::NewEd25519();
  const std::string spent =
      "\n\nThe control plane has already recorded this machine as h0123 and the enrolment token "
      "is spent. Nothing was written on this host and no template was applied; delete or revoke "
      "that host before enrolling this machine again";
  struct Case {
    const char* what;
    bool bootstrap;
    std::function<void(protocol::EnrollResponse&)> tweak;
    std::string want;  // the whole text when it ends with the spent-token explanation
    bool prefix_only;
  };
  const Case cases[] = {
      {"no host id", false, [](auto& r) { r.host_id = ""; },
       "agent: the control plane returned an incomplete enrolment response", false},
      {"no certificate", false, [](auto& r) { r.certificate = ""; },
       "agent: the control plane returned an incomplete enrolment response", false},
      {"host id with a hyphen", false, [](auto& r) { r.host_id = "h-1"; },
       "agent: the control plane assigned the host id \"h-1\", which is not letters and digits "
       "only, at most 64 of them; refusing to enrol",
       false},
      {"host id with a control character", false, [](auto& r) { r.host_id = "h\x1b[2J"; },
       "agent: the control plane assigned the host id \"h\\x1b[2J\", which is not", true},
      {"host id too long", false, [](auto& r) { r.host_id = std::string(65, 'a'); },
       "agent: the control plane assigned the host id \"" + std::string(65, 'a') + "\"", true},
      {"certificate for another key", false,
       [](auto& r) { r.certificate = korvane::testing::TestCA("other").CertPEM(); },
       "agent: the issued certificate does not match the key it was requested for: crypto: the "
       "private key does not match the certificate's public key\n\nThe control plane has "
       "already recorded this machine as h0123 and the enrolment token is spent",
       true},
      {"certificate not PEM", false, [](auto& r) { r.certificate = "garbage"; },
       "agent: the issued certificate does not match the key it was requested for: crypto: no "
       "PEM certificate found\n\nThe control plane has already recorded this machine as h0123 "
       "and the enrolment token is spent",
       true},
      {"no template", true, [](auto& r) { r.bootstrap.reset(); },
       "agent: --bootstrap \"web\" was requested and the control plane returned no template; "
       "refusing to continue as though one had been applied" +
           spent,
       false},
      {"template of another name", true,
       [&ops](auto& r) { r.bootstrap = signedTemplate(ops, "Web"); },
       "agent: --bootstrap \"web\" but the control plane returned a template named \"Web\"; "
       "refusing" +
           spent,
       false},
      {"unsigned template", true,
       [&ops](auto& r) {
         r.bootstrap = signedTemplate(ops, "web");
         r.bootstrap->signature = "";
       },
       "agent: the signed payload carries no signature" + spent, false},
      {"template signed by a key the host does not list", true,
       [&stranger](auto& r) { r.bootstrap = signedTemplate(stranger, "web"); },
       "agent: the bootstrap template is not signed by any key in ", true},
      {"template altered after signing", true,
       [&ops](auto& r) {
         r.bootstrap = signedTemplate(ops, "web");
         r.bootstrap->body += "runcmd: [reboot]\n";
       },
       "agent: the bootstrap template is not signed by any key in ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Enrolment t;
    if (c.bootstrap) {
      t.GiveSigners(ops);
      t.options_.bootstrap_name = "web";
    }
    t.cp_.tweak = [&](protocol::EnrollResponse& r) {
      if (c.bootstrap) r.bootstrap = signedTemplate(ops, "web");
      c.tweak(r);
    };
    auto got = t.Enrol();
    ASSERT_THAT(got, Not(IsOk()));
    if (c.prefix_only) {
      EXPECT_THAT(got.error().Text(), StartsWith(c.want));
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
    if (c.bootstrap) {
      EXPECT_THAT(got.error().Text(), ::testing::EndsWith(spent));
    }
    EXPECT_EQ(t.cp_.requests.size(), 1u);
    for (const char* name : {"agent.pem", "agent.pem.prev", "agent.json", "ca.crt", "online-key",
                             "bootstrap-applied.json"}) {
      EXPECT_FALSE(Slurp(t.StateFile(name)).has_value()) << name;
    }
    EXPECT_EQ(t.cloud_init_runs_, 0);
  }
}

TEST_F(EnrollTest, TransportAndControlPlaneErrorsAreWrapped) {
  cp_.answer_error = errors::Error("control plane returned 409 (conflict): token already used");
  auto got = Enrol();
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_EQ(got.error().Text(),
            "agent: enrolling: control plane returned 409 (conflict): token already used");
  EXPECT_TRUE(errors::Is(got.error(), *cp_.answer_error));
  EXPECT_FALSE(Slurp(StateFile("agent.pem")).has_value());
}

TEST_F(EnrollTest, BootstrapVerifiedRecordedAndApplied) {
  const auto ops = signing::testing::NewEd25519();
  GiveSigners(ops);
  options_.bootstrap_name = "web";
  cp_.tweak = [&](protocol::EnrollResponse& r) { r.bootstrap = signedTemplate(ops, "web"); };
  bool state_before_cloud_init = false;
  options_.run_cloud_init = [&](const context::Context&) {
    state_before_cloud_init = Slurp(StateFile("agent.json")).has_value();
    ++cloud_init_runs_;
    return errors::Ok();
  };
  auto got = Enrol();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(cp_.requests.at(0).requested_bootstrap, "web");
  EXPECT_EQ(cloud_init_runs_, 1);
  EXPECT_TRUE(state_before_cloud_init);
  EXPECT_EQ(Slurp(Signers()), signersLine(ops, "ops"));
  EXPECT_EQ(Mode(Signers()), 0644);
  EXPECT_TRUE(Slurp(StateFile("bootstrap-applied.json")).has_value());
  EXPECT_THAT(Drain(out_), HasSubstr("Bootstrap template \"web\" applied.\n"));

  // The interlock now stops a second template before the token is spent.
  auto again = Enrol();
  ASSERT_THAT(again, Not(IsOk()));
  EXPECT_EQ(cp_.requests.size(), 1u);
}

TEST_F(EnrollTest, FailedBootstrapLeavesTheEnrolmentComplete) {
  const auto ops = signing::testing::NewEd25519();
  GiveSigners(ops);
  options_.bootstrap_name = "web";
  cp_.tweak = [&](protocol::EnrollResponse& r) { r.bootstrap = signedTemplate(ops, "web"); };
  options_.run_cloud_init = [](const context::Context&) { return errors::Error("stage failed"); };
  auto got = Enrol();
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_THAT(got.error().Text(),
              StartsWith("agent: enrolled as h0123, and the bootstrap did not complete: agent: "
                         "cloud-init did not complete: stage failed"));
  EXPECT_TRUE(Slurp(StateFile("agent.json")).has_value());
  EXPECT_TRUE(Slurp(StateFile("bootstrap-applied.json")).has_value());
}

TEST_F(EnrollTest, TemplateNotRequestedIsIgnored) {
  const auto stranger = signing::testing::NewEd25519();
  cp_.tweak = [&](protocol::EnrollResponse& r) { r.bootstrap = signedTemplate(stranger, "x"); };
  auto got = Enrol();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(cloud_init_runs_, 0);
  EXPECT_FALSE(Slurp(StateFile("bootstrap-applied.json")).has_value());
}

TEST_F(EnrollTest, OnlineKey) {
  const auto online = signing::testing::NewEd25519();
  const std::string line = "ed25519 " + signing::testing::Base64(online.der) + " cp-online";
  const std::string changed =
      "level=INFO msg=\"the control plane's online key changed; routine jobs will be verified "
      "against the new one\" path=";
  const std::string unusable =
      "level=WARN msg=\"could not cache the control plane's online key at enrolment; routine jobs "
      "are refused until a heartbeat supplies it\" error=\"agent: the control plane sent an "
      "unusable online key: ";
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // online-key before enrolment
    std::string sent;
    std::optional<std::string> want;  // online-key afterwards
    std::string want_log;             // empty: neither message
  };
  const Case cases[] = {
      {"first store", std::nullopt, "\n  " + line + "\t\n", line + "\n", changed},
      {"unchanged apart from white space", "  " + line + "\n\n", line, "  " + line + "\n\n", ""},
      {"changed", "ed25519 AAAA old\n", line, line + "\n", changed},
      {"unusable keeps the stored one", line + "\n", "ed25519 not-base64 x", line + "\n", unusable},
      {"white space only stores nothing", std::nullopt, " \n\t", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Enrolment t;
    if (c.stored) {
      t.MakeStateDir(0750);
      Put(t.StateFile("online-key"), *c.stored, 0640);
    }
    t.cp_.tweak = [&](protocol::EnrollResponse& r) { r.online_key = c.sent; };
    auto got = t.Enrol();
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(Slurp(t.StateFile("online-key")), c.want);
    if (c.want) {
      EXPECT_EQ(Mode(t.StateFile("online-key")), 0640);
    }
    const std::string logged = Drain(t.logs_);
    if (c.want_log.empty()) {
      EXPECT_THAT(logged, Not(HasSubstr("online key")));
    } else {
      EXPECT_THAT(logged, HasSubstr(c.want_log));
    }
  }
}

TEST_F(EnrollTest, UnreadableMachineIDOnlyWarns) {
  ASSERT_EQ(::unlink((root_ / "machine-id").c_str()), 0);
  auto got = Enrol();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(cp_.requests.at(0).machine_id_hash, "");
  EXPECT_THAT(Drain(logs_),
              HasSubstr("level=WARN msg=\"could not hash the machine id; duplicate detection will "
                        "be weaker\" error=\"agent: reading " +
                        (root_ / "machine-id")));
}

TEST_F(EnrollTest, ExistingStateDirectoryKeepsItsMode) {
  MakeStateDir(0700);
  ASSERT_THAT(Enrol(), IsOk());
  EXPECT_EQ(Mode(State()), 0700);
}

TEST_F(EnrollTest, CreatedDirectoriesIgnoreTheUmask) {
  for (mode_t mask : {mode_t{0000}, mode_t{0077}}) {
    SCOPED_TRACE(mask);
    korvane::testing::ScopedUmask umask(mask);
    options_.state_dir = root_ / (mask == 0 ? "a/b" : "c/d");
    ASSERT_THAT(Enrol(), IsOk());
    EXPECT_EQ(Mode(options_.state_dir), 0750);
    EXPECT_EQ(Mode(options_.state_dir + "/agent.pem"), 0600);
    EXPECT_EQ(Mode(options_.state_dir + "/ca.crt"), 0644);
  }
}

TEST(EnrollExplanations, ExactTexts) {
  const errors::Error cause("agent: giving /s/agent.pem to uid 5: lchown: Operation not permitted");
  const errors::Error unreadable = enrolledButUnreadable("h7", "/var/lib/korvane", cause);
  EXPECT_EQ(unreadable.Text(),
            "agent: giving /s/agent.pem to uid 5: lchown: Operation not permitted\n\n"
            "This host enrolled as h7 and the credential is on disk, but it is owned by the wrong "
            "user, so the agent will report \"not enrolled\" and send nothing. Do not enrol again "
            "\xe2\x80\x94 that spends another token for the same files. Fix the ownership "
            "instead:\n\n"
            "    sudo chown -R korvane:korvane /var/lib/korvane\n"
            "    sudo systemctl restart korvane-agent");
  EXPECT_TRUE(errors::Is(unreadable, cause));
  const errors::Error refused = enrolledButRefused("h7", cause);
  EXPECT_TRUE(errors::Is(refused, cause));
  EXPECT_THAT(refused.Text(), HasSubstr("\n\nThe control plane has already recorded this machine "
                                        "as h7 and the enrolment token is spent."));
  // What is said when a file could not be written, and when the template
  // did not complete: the host id, the spent token, what to do.
  const errors::Error unfinished = enrolledButUnfinished("h7", "/var/lib/korvane", cause);
  EXPECT_TRUE(errors::Is(unfinished, cause));
  EXPECT_EQ(unfinished.Text(),
            "agent: giving /s/agent.pem to uid 5: lchown: Operation not permitted\n\n"
            "The control plane has already recorded this machine as h7 and the enrolment token "
            "is spent, but the enrolment did not finish on this host: files it writes in "
            "/var/lib/korvane may be missing (each one there is whole). Running this command "
            "again with the same token will fail. Fix the cause, then delete or revoke that host "
            "on the control plane and enrol this machine again with a new token");
  const errors::Error bootstrap = enrolledButNotBootstrapped("h7", cause);
  EXPECT_TRUE(errors::Is(bootstrap, cause));
  EXPECT_THAT(bootstrap.Text(),
              StartsWith("agent: enrolled as h7, and the bootstrap did not complete: agent: "
                         "giving /s/agent.pem"));
  EXPECT_THAT(bootstrap.Text(), HasSubstr("its token is spent: do not enrol again."));
}

TEST(StateTest, SaveFormsAndFraction) {
  struct Case {
    int64_t nanos;
    const char* fraction;
  };
  const Case cases[] = {{0, ""}, {500000000, ".5"}, {123456789, ".123456789"}, {10, ".00000001"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanos);
    TempDir dir;
    agent::State s;
    s.server_url = "https://cp";
    s.host_id = "h1";
    s.enrolled_at = *text::Time::FromUnix(1797337377, c.nanos);
    ASSERT_THAT(s.Save(dir.path()), IsOk());
    EXPECT_EQ(s.Dir(), dir.path());
    EXPECT_EQ(s.Path("agent.json"), dir / "agent.json");
    const std::string want_time = text::FormatRFC3339NanoLocal(s.enrolled_at);
    EXPECT_NE(want_time.find(std::string(":57") + c.fraction), std::string::npos) << want_time;
    EXPECT_EQ(Slurp(dir / "agent.json"),
              "{\n  \"serverUrl\": \"https://cp\",\n  \"hostId\": \"h1\",\n  \"enrolledAt\": \"" +
                  want_time + "\"\n}");
  }
}

TEST(CredentialTest, CombineAddsOnlyMissingNewlines) {
  struct Case {
    const char* cert;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"C\n", "K\n", "K\nC\n"},
      {"C", "K", "K\nC\n"},
      {"C\n\n", "K", "K\nC\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(combineCredential(c.cert, c.key).view(), c.want);
  }
}

}  // namespace
}  // namespace korvane::agent
