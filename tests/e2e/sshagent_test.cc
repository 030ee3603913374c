// Keys held by a real OpenSSH agent end to end: `key show`, `sign` (one host
// and a batch) and `sign-template` through an `ssh-agent:` reference, every
// signature checked outside korvane and by `korvane verify` with the key
// written both as DER and in OpenSSH form.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/files.h"
#include "tests/e2e/process.h"

namespace korvane::e2e {
namespace {

using korvane::testing::ReadFile;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Filled by add() from what ssh-keygen prints and writes, so the tests hold korvane to OpenSSH's
// own account of each key.
struct agentKey {
  std::string fingerprint;  // SHA256:...
  std::string openssh;      // "<type> <base64 blob>" from the .pub file
};

// One agent for the suite holding an Ed25519 key (comment ops-ed), a P-256
// key (comment "ops p256", not a key id) and an RSA key.
class SSHAgentTest : public ::testing::Test {
 protected:
  // Runs once before the first test, and the order matters: the directory must exist for the
  // socket path, the agent must be listening before add() can load keys, and every key is loaded
  // before any test runs.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // -D keeps ssh-agent in the foreground instead of forking, so this child is the agent itself
    // and the SIGTERM at teardown reaches it.
    agent_ = new Child({{"-D", "-a", dir_->Path("agent.sock")}, "", {}}, "/usr/bin/ssh-agent");
    // The socket appears some time after the process starts. This polls for up to 500 x 10 ms = 5
    // s; if the wait runs out, the failure surfaces in add(), where ssh-add cannot connect.
    for (int i = 0; i < 500 && korvane::testing::Mode(dir_->Path("agent.sock")) < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ed_ = add("ed", {"-t", "ed25519"}, "ops-ed");
    p256_ = add("p256", {"-t", "ecdsa", "-b", "256"}, "ops p256");
    rsa_ = add("rsa", {"-t", "rsa", "-b", "2048"}, "ops-rsa");
  }
  // The agent is stopped and reaped before the directory holding its socket and the key files goes
  // away.
  static void TearDownTestSuite() {
    agent_->Signal(SIGTERM);
    (void)agent_->Finish(std::chrono::seconds(5));
    delete agent_;
    delete dir_;
  }

  // Reads dir_, so it can only be called once SetUpTestSuite has created the directory.
  static std::vector<std::string> env() {
    return {"PATH=/usr/bin:/bin", "SSH_AUTH_SOCK=" + dir_->Path("agent.sock")};
  }
  // Generates a key pair as files named after `name`, loads the private half into the agent, then
  // reads back the fingerprint and public blob. Names must differ between calls, since they become
  // file names in the shared directory.
  static agentKey add(const std::string& name, const std::vector<std::string>& type,
                      const std::string& comment) {
    std::vector<std::string> args = {"-q", "-N", "", "-C", comment, "-f", dir_->Path(name)};
    args.insert(args.end(), type.begin(), type.end());
    Outcome made = RunProgram("/usr/bin/ssh-keygen", {args, "", {}});
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns one.
    EXPECT_EQ(made.status, 0) << made.err;
    Outcome added = RunProgram("/usr/bin/ssh-add", {{dir_->Path(name)}, "", env()});
    EXPECT_EQ(added.status, 0) << added.err;
    // ssh-keygen -l prints "<bits> SHA256:... <comment> (<type>)", so the second field is the
    // fingerprint, prefix included.
    Outcome listed =
        RunProgram("/usr/bin/ssh-keygen", {{"-l", "-E", "sha256", "-f", dir_->Path(name)}, "", {}});
    std::istringstream fields(listed.out);
    std::string bits, fingerprint;
    fields >> bits >> fingerprint;
    // A .pub line is "<type> <blob> <comment>". Reading just two fields drops the comment, even
    // one with a space such as "ops p256".
    std::istringstream pub(ReadFile(dir_->Path(name + ".pub")));
    std::string key_type, blob;
    pub >> key_type >> blob;
    return {fingerprint, key_type + " " + blob};
  }
  static Outcome korvane(std::vector<std::string> args, const std::string& input = "") {
    return RunKorvane({std::move(args), input, env()});
  }

  // Static because gtest builds a new fixture object for each test while the agent and keys are
  // shared. Files written by the tests land in this one directory too, hence their distinct names.
  static TempDir* dir_;
  static Child* agent_;
  static agentKey ed_, p256_, rsa_;
};

TempDir* SSHAgentTest::dir_ = nullptr;
Child* SSHAgentTest::agent_ = nullptr;
agentKey SSHAgentTest::ed_, SSHAgentTest::p256_, SSHAgentTest::rsa_;

TEST_F(SSHAgentTest, SignaturesVerifyOutsideKorvaneAndUnderBothKeyForms) {
  const struct {
    std::string name;
    const agentKey* key;
    std::string key_id;  // after '#', or empty for the comment
    std::string want_key_id;
    std::string algorithm;
  } cases[] = {
      {"Ed25519, key id from the comment", &ed_, "", "ops-ed", "ed25519"},
      {"P-256, key id given", &p256_, "ops-p256", "ops-p256", "ecdsa-p256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ref = "ssh-agent:" + c.key->fingerprint;
    // Gives for instance "ssh-agent:SHA256:...#ops-p256". The P-256 case needs the suffix because
    // its comment cannot serve as a key id.
    if (!c.key_id.empty()) ref += "#" + c.key_id;

    Outcome shown = korvane({"key", "show", "--in", ref});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // The first line of `key show` does double duty: it is the public key handed to VerifyOutside
    // and the entry written to the signers file.
    const std::string line = shown.out.substr(0, shown.out.find('\n'));
    EXPECT_THAT(line, StartsWith(c.algorithm + " "));
    EXPECT_THAT(line, ::testing::EndsWith(" " + c.want_key_id + " ssh-agent"));

    Outcome job = korvane({"sign", "--yes", "--key", ref, "--host", "web01", "--intent",
                           "service.restart", "--params", R"({"unit":"nginx.service"})"});
    ASSERT_EQ(job.status, 0) << job.err;
    EXPECT_THAT(job.err, HasSubstr(fmt::format("Signing key {} (ssh-agent)", c.want_key_id)));
    EXPECT_THAT(job.err, HasSubstr("ssh-add -c asks for confirmation"));
    Outcome outside = VerifyOutside(line, job.out);
    EXPECT_EQ(outside.status, 0) << outside.out << outside.err;

    // Hosts may list the key as korvane prints it (DER) or as ssh-keygen
    // wrote it (OpenSSH blob): both verify.
    const std::string openssh_blob = c.key->openssh.substr(c.key->openssh.find(' ') + 1);
    dir_->WriteFile("signers-der", line + "\n");
    // The entry carries korvane's algorithm name, not OpenSSH's type: "ed25519 <blob> ops-ed"
    // rather than "ssh-ed25519 <blob> ops-ed".
    dir_->WriteFile("signers-openssh",
                    fmt::format("{} {} {}\n", c.algorithm, openssh_blob, c.want_key_id));
    for (const std::string& signers :
         {std::string("signers-der"), std::string("signers-openssh")}) {
      SCOPED_TRACE(signers);
      Outcome verdict = korvane({"verify", "--signers", dir_->Path(signers)}, job.out);
      EXPECT_EQ(verdict.status, 0) << verdict.out << verdict.err;
    }
  }
}

// The reference has no '#', so the key id comes from the agent's comment, ops-ed.
TEST_F(SSHAgentTest, TemplateSignedByTheAgentVerifies) {
  dir_->WriteFile("body", "#cloud-config\npackages: [nginx]\n");
  const std::string ref = "ssh-agent:" + ed_.fingerprint;
  Outcome shown = korvane({"key", "show", "--in", ref});
  ASSERT_EQ(shown.status, 0) << shown.err;
  Outcome tmpl = korvane(
      {"sign-template", "--yes", "--key", ref, "--name", "web-base", "--body", dir_->Path("body")});
  ASSERT_EQ(tmpl.status, 0) << tmpl.err;
  Outcome outside = VerifyOutside(shown.out.substr(0, shown.out.find('\n')), tmpl.out);
  EXPECT_EQ(outside.status, 0) << outside.out << outside.err;
}

TEST_F(SSHAgentTest, BatchOfFiftyHostsThroughOneConnection) {
  const std::string ref = "ssh-agent:" + p256_.fingerprint + "#ops-p256";
  std::string hosts;
  // Zero-padded to two digits: web01 to web50, one host per line.
  for (int i = 1; i <= 50; ++i) hosts += fmt::format("web{:02}\n", i);
  dir_->WriteFile("hosts", hosts);
  Outcome shown = korvane({"key", "show", "--in", ref});
  ASSERT_EQ(shown.status, 0) << shown.err;
  dir_->WriteFile("signers-batch", shown.out);
  Outcome batch = korvane({"sign", "--yes", "--key", ref, "--hosts-file", dir_->Path("hosts"),
                           "--intent", "host.reboot"});
  ASSERT_EQ(batch.status, 0) << batch.err;
  // One signed request per line, one line per host.
  EXPECT_EQ(Lines(batch.out).size(), 50u);
  Outcome verdicts = korvane({"verify", "--signers", dir_->Path("signers-batch")}, batch.out);
  EXPECT_EQ(verdicts.status, 0) << verdicts.out << verdicts.err;
  EXPECT_EQ(Lines(verdicts.out).size(), 50u);
  const std::vector<std::string> lines = Lines(batch.out);
  // korvane verify has covered the whole batch; the outside check samples the last request.
  Outcome outside = VerifyOutside(shown.out.substr(0, shown.out.find('\n')), lines.back());
  EXPECT_EQ(outside.status, 0) << outside.out << outside.err;
}

// The agent holds three keys, yet the second case expects "2 usable keys": RSA is not counted, and
// a bare "ssh-agent:" is refused when Ed25519 and P-256 both qualify. Each refusal must exit with
// 1, explain itself on stderr and leave stdout empty, so no key line can be mistaken for a result.
TEST_F(SSHAgentTest, KeysNoHostCouldVerifyAreRefused) {
  const struct {
    std::string name;
    std::vector<std::string> env;
    std::string ref;
    std::string want;
  } cases[] = {
      {"RSA", env(), "ssh-agent:" + rsa_.fingerprint + "#x",
       "is a \"ssh-rsa\" key; korvane signs with Ed25519"},
      {"several usable keys", env(), "ssh-agent:", "the agent holds 2 usable keys"},
      {"no agent", {"PATH=/usr/bin:/bin"}, "ssh-agent:", "SSH_AUTH_SOCK is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = RunKorvane({{"key", "show", "--in", c.ref}, "", c.env});
    EXPECT_EQ(got.status, 1);
    EXPECT_THAT(got.err, HasSubstr(c.want));
    EXPECT_EQ(got.out, "");
  }
}

// A trusted-signers line holding a security key's blob parses, but no
// request ever verifies under it: verify says so instead of refusing quietly.
TEST_F(SSHAgentTest, VerifyWarnsOfASecurityKeyInTheSigners) {
  // Encodes an SSH wire string: a four-byte big-endian length, then the bytes. The 26-character
  // key type below gets the prefix 00 00 00 1a.
  auto sshString = [](const std::string& s) {
    std::string out(4, '\0');
    for (size_t i = 0; i < 4; ++i) out[i] = static_cast<char>(s.size() >> (24 - 8 * i));
    return out + s;
  };
  // Laid out as an sk-ssh-ed25519 public key: type, 32-byte key, application. The key bytes are
  // filler, as nothing is signed with them.
  const std::string blob = sshString("sk-ssh-ed25519@openssh.com") +
                           sshString(std::string(32, '\x11')) + sshString("ssh:");
  // -w0 matters: the 74-byte blob becomes 100 base64 characters, which would otherwise wrap at 76
  // and split the signers entry. It also leaves out the trailing newline, so the key id can follow
  // on the same line.
  Outcome encoded = RunProgram("/usr/bin/base64", {{"-w0"}, blob, {}});
  ASSERT_EQ(encoded.status, 0);
  Outcome shown = korvane({"key", "show", "--in", "ssh-agent:" + ed_.fingerprint});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // The agent's real key stays in the file beside the security key, so the job below still
  // verifies and the warning is tested apart from any failure.
  dir_->WriteFile("signers-sk", shown.out + "ed25519 " + encoded.out + " yubikey-sk\n");
  Outcome job = korvane({"sign", "--yes", "--key", "ssh-agent:" + ed_.fingerprint, "--host",
                         "web01", "--intent", "host.reboot"});
  ASSERT_EQ(job.status, 0) << job.err;
  Outcome verdict = korvane({"verify", "--signers", dir_->Path("signers-sk")}, job.out);
  // The warning goes to stderr and does not change the exit status.
  EXPECT_EQ(verdict.status, 0) << verdict.err;
  EXPECT_THAT(verdict.err,
              HasSubstr("\"yubikey-sk\" is a security key (sk-ssh-ed25519@openssh.com)"));
  EXPECT_THAT(verdict.err, HasSubstr("nothing can ever verify under it"));
}

}  // namespace
}  // namespace korvane::e2e
