// Keys and signatures made by real OpenSSH and OpenSSL tools at test time.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/signing/internal.h"
#include "internal/signing/signers.h"
#include "internal/signing/signing.h"
#include "internal/signing/test_util.h"
#include "internal/testing/files.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"

// Has ssh-keygen and openssl make keys, a certificate and signatures in a scratch directory, then
// checks how this package parses, refuses, re-encodes and verifies them. Commands go from mustRun
// to run and leave their results in files; sshField and pemBody reduce the text formats to bare
// base64, so they can be compared with what EncodePublicKey returns. Order matters within a test,
// since later commands read files that earlier ones wrote. A tool that is not installed fails its
// test instead of skipping it.
extern char** environ;

namespace korvane::signing {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using korvane::testing::ReadFile;

using testing::Base64;

// Looks in the same three directories that run puts in the child's PATH; change the two lists
// together.
bool onPath(const std::string& tool) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    if (access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs argv without a shell, with a fixed environment, its standard output
// into out_path (discarded when empty) and its standard error discarded;
// returns the exit status, or -1 when it could not run.
int run(const std::vector<std::string>& argv, const std::string& out_path = "") {
  // argv[0] is handed over separately as the program, so only the rest goes in here. argv must
  // therefore hold at least one entry.
  const korvane::testing::Invocation invocation{
      {argv.begin() + 1, argv.end()}, "", {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C"}};
  try {
    return korvane::testing::Child(argv[0], invocation, out_path).Finish().status;
  } catch (const std::runtime_error&) {
    // No expected exit status is negative, so mustRun reports a command that could not start just
    // as it reports one that failed.
    return -1;
  }
}

// The base64 text between a PEM file's armour lines, joined.
std::string pemBody(const std::string& pem) {
  std::istringstream in(pem);
  std::string line, body;
  while (std::getline(in, line)) {
    // getline has already dropped the newline, so the wrapped lines join into one unbroken base64
    // string.
    if (!line.starts_with("-----")) body += line;
  }
  return body;
}

class PeerTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void mustRun(const std::vector<std::string>& argv, const std::string& out_path = "") {
    std::string joined;
    for (const auto& a : argv) joined += a + " ";
    // A fatal assertion returns from mustRun alone: the test is marked failed but carries on with
    // its next statement. The joined command line serves only as the failure message.
    ASSERT_EQ(run(argv, out_path), 0) << joined;
  }

  // The base64 field of an OpenSSH .pub file.
  std::string sshField(const std::string& pub) {
    std::istringstream in(ReadFile(path(pub)));
    // Extraction splits on whitespace: from "ssh-ed25519 KEY test" it takes KEY and leaves the
    // trailing comment unread.
    std::string type, b64;
    in >> type >> b64;
    return b64;
  }

  // Must stay declared before dir_, whose initialiser reads it. GoogleTest builds a new fixture
  // for each test, so tests share no files.
  korvane::testing::TempDir scratch_;
  std::filesystem::path dir_ = scratch_.path();
};

using SSHKeygenTest = PeerTest;

// Tries five key types under both tags, ten pairs in all, of which two parse. The P-384 and P-521
// keys have the right type for ecdsa-p256, so there the message names the curve rather than the
// type.
TEST_F(SSHKeygenTest, KeysParsedMatchedAndRefused) {
  ASSERT_TRUE(onPath("ssh-keygen")) << "ssh-keygen is not installed (openssh-client)";
  struct Case {
    const char* name;
    std::vector<std::string> type_args;
    std::string ed25519_result;  // "ok" or the message
    std::string p256_result;
  };
  const Case cases[] = {
      {"ed25519",
       {"-t", "ed25519"},
       "ok",
       "signing: key is tagged ecdsa-p256 but is a signing::Ed25519PublicKey"},
      {"ecdsa256",
       {"-t", "ecdsa", "-b", "256"},
       "signing: key is tagged ed25519 but is a signing::ECDSAPublicKey",
       "ok"},
      {"ecdsa384",
       {"-t", "ecdsa", "-b", "384"},
       "signing: key is tagged ed25519 but is a signing::ECDSAPublicKey",
       "signing: key is tagged ecdsa-p256 but uses curve P-384"},
      {"ecdsa521",
       {"-t", "ecdsa", "-b", "521"},
       "signing: key is tagged ed25519 but is a signing::ECDSAPublicKey",
       "signing: key is tagged ecdsa-p256 but uses curve P-521"},
      {"rsa",
       {"-t", "rsa", "-b", "2048"},
       "signing: key is tagged ed25519 but is a signing::RSAPublicKey",
       "signing: key is tagged ecdsa-p256 but is a signing::RSAPublicKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // -N supplies the passphrase up front, so ssh-keygen does not stop to prompt for one. The
    // public half lands beside the -f file with .pub added, where sshField looks for it.
    std::vector<std::string> argv = {"ssh-keygen", "-q",   "-N", "",
                                     "-C",         "test", "-f", path(c.name)};
    argv.insert(argv.end(), c.type_args.begin(), c.type_args.end());
    mustRun(argv);
    const std::string field = sshField(std::string(c.name) + ".pub");
    for (auto [tag, want] :
         {std::pair{"ed25519", c.ed25519_result}, {"ecdsa-p256", c.p256_result}}) {
      SCOPED_TRACE(tag);
      auto key = ParsePublicKey(tag, field);
      if (want == "ok") {
        ASSERT_THAT(key, IsOk());
        auto encoded = EncodePublicKey(*key);
        ASSERT_THAT(encoded, IsOk());
        EXPECT_NE(encoded->base64, field) << "the system writes DER, not the OpenSSH blob";
        if (std::string_view(tag) == "ecdsa-p256") {
          // OpenSSH's own DER export of the same key (it has none for Ed25519).
          const std::string pem = path(std::string(c.name) + ".pkcs8");
          // This export goes to standard output, hence the out_path argument.
          mustRun({"ssh-keygen", "-e", "-m", "PKCS8", "-f", path(std::string(c.name) + ".pub")},
                  pem);
          EXPECT_EQ(encoded->base64, pemBody(ReadFile(pem)));
        }
      } else {
        ASSERT_THAT(key, Not(IsOk()));
        // Compares the whole text, so rewording one of these errors means updating the table too.
        EXPECT_EQ(key.error().Text(), want);
      }
    }
  }
}

TEST_F(SSHKeygenTest, CertificateIsRefused) {
  ASSERT_TRUE(onPath("ssh-keygen")) << "ssh-keygen is not installed (openssh-client)";
  mustRun({"ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", path("ca")});
  mustRun({"ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", path("user")});
  // Signs user.pub with the ca key and writes the certificate to user-cert.pub, so both key pairs
  // must exist by now.
  mustRun({"ssh-keygen", "-q", "-s", path("ca"), "-I", "ops", "-n", "root", "-V", "+1d",
           path("user.pub")});
  const std::string field = sshField("user-cert.pub");
  auto blob = crypto::Base64Decode(field);
  ASSERT_THAT(blob, IsOk());
  // Called directly because ParsePublicKey, tried below, answers the same field with a more
  // general message that hides this one.
  auto parsed = parseSSHWireFormat(*blob);
  ASSERT_THAT(parsed, Not(IsOk()));
  EXPECT_EQ(parsed.error().Text(), "signing: OpenSSH key does not expose an underlying crypto key");
  // Neither is it tried as another form: it is no key at all.
  auto key = ParsePublicKey("ed25519", field);
  ASSERT_THAT(key, Not(IsOk()));
  EXPECT_EQ(key.error().Text(),
            "signing: ed25519 key is not in OpenSSH, DER SubjectPublicKeyInfo or raw form");
  // The certified key itself parses.
  EXPECT_THAT(ParsePublicKey("ed25519", sshField("user.pub")), IsOk());
}

using OpenSSLCLITest = PeerTest;

// Both keys sign one message, and their public halves become lines of a single signer list, which
// then has to verify each signature.
TEST_F(OpenSSLCLITest, SignaturesVerifyThroughTrustedSignersLines) {
  ASSERT_TRUE(onPath("openssl")) << "the openssl command is not installed";
  const std::string message = "{\"intent\":\"host.reboot\",\"jobId\":\"x\"}";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(path("msg"), std::ios::binary) << message;
  struct Case {
    const char* name;
    const char* algorithm;
    std::vector<std::string> genpkey;
    std::vector<std::string> sign;  // after "openssl"; the key, input and output follow
  };
  // Ed25519 signs the message itself, hence -rawin; for ECDSA, dgst hashes with SHA-256 first.
  const Case cases[] = {
      {"ed", "ed25519", {"-algorithm", "ed25519"}, {"pkeyutl", "-sign", "-rawin"}},
      {"ec",
       "ecdsa-p256",
       {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"},
       {"dgst", "-sha256", "-sign"}},
  };
  std::string lines = "# made by openssl\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = path(std::string(c.name) + ".pem");
    std::vector<std::string> gen = {"openssl", "genpkey", "-out", key};
    gen.insert(gen.end(), c.genpkey.begin(), c.genpkey.end());
    mustRun(gen);
    mustRun({"openssl", "pkey", "-in", key, "-pubout", "-out", path(std::string(c.name) + ".pub")});
    mustRun({"openssl", "pkey", "-pubin", "-in", path(std::string(c.name) + ".pub"), "-outform",
             "DER", "-out", path(std::string(c.name) + ".der")});
    std::vector<std::string> sign = {"openssl"};
    sign.insert(sign.end(), c.sign.begin(), c.sign.end());
    // dgst takes the key as the value of -sign, the last entry of its list, so the key must follow
    // at once and the message file comes last. pkeyutl names each file with its own option.
    if (c.sign[0] == "pkeyutl") {
      sign.insert(sign.end(),
                  {"-inkey", key, "-in", path("msg"), "-out", path(std::string(c.name) + ".sig")});
    } else {
      sign.insert(sign.end(), {key, "-out", path(std::string(c.name) + ".sig"), path("msg")});
    }
    mustRun(sign);

    const std::string der = ReadFile(path(std::string(c.name) + ".der"));
    auto parsed = ParsePublicKey(c.algorithm, Base64(der));
    ASSERT_THAT(parsed, IsOk());
    auto encoded = EncodePublicKey(*parsed);
    ASSERT_THAT(encoded, IsOk());
    EXPECT_EQ(encoded->base64, Base64(der)) << "EncodePublicKey must write what openssl writes";
    // One line per key: algorithm, base64 key, then key id, such as openssl-ed for the first case.
    lines += std::string(c.algorithm) + " " + encoded->base64 + " openssl-" + c.name + "\n";
  }

  auto set = ParseSigners(lines, "openssl");
  ASSERT_THAT(set, IsOk());
  // Two keys give a length of 2, so the leading # line must not count as a signer.
  ASSERT_EQ(set->Len(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sig = ReadFile(path(std::string(c.name) + ".sig"));
    // Verify is not told which key signed; the key_id it returns shows which line matched.
    auto signer = set->Verify(message, sig);
    ASSERT_THAT(signer, IsOk());
    EXPECT_EQ(signer->key_id, std::string("openssl-") + c.name);
    // One added space must make the same signature fail, which shows that the success above
    // depended on the message.
    EXPECT_THAT(set->Verify(message + " ", sig), Not(IsOk()));
  }
}

}  // namespace
}  // namespace korvane::signing
