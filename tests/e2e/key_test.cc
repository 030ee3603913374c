// `korvane key generate` and `korvane key show` as an operator runs them:
// passphrases piped on standard input or typed at a terminal, the exact
// text on each stream, the statuses, and what is left on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testing/files.h"
#include "tests/e2e/process.h"

namespace korvane::e2e {
namespace {

using korvane::testing::ReadFile;

using korvane::testing::Child;
using korvane::testing::Mode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string wroteText(const std::string& path, const std::string& line) {
  return "\nWrote " + path +
         ".\n\nAdd this line to /etc/korvane/trusted-signers on every host this key\n"
         "should be able to authorise destructive operations on:\n\n" +
         line +
         "\n\n"
         "The file is empty by default and the control plane cannot write it, so a host will\n"
         "execute nothing destructive until somebody makes that edit deliberately.\n";
}

// The trusted-signers line inside generate's report, or "".
std::string lineOf(const std::string& out) {
  const size_t end = out.find("\n\nThe file is empty");
  if (end == std::string::npos) return "";
  const size_t start = out.rfind("\n\n", end - 1);
  return start == std::string::npos ? "" : out.substr(start + 2, end - start - 2);
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

TEST(KeyCommandTest, WordsFlagsAndStatuses) {
  TempDir dir;
  std::ofstream(dir.Path("junk")) << "not json";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // exact, or with contains set, a part of it
    int status;
    std::vector<std::string> contains = {};
  };
  const Case cases[] = {
      {"key alone", {"key"}, "usage: korvane key generate|show [options]\n", 2},
      {"unknown word", {"key", "list"}, "korvane: unknown key command \"list\"\n", 2},
      {"words are exact", {"key", "Show"}, "korvane: unknown key command \"Show\"\n", 2},
      {"quoted with escapes",
       {"key", "gen\terate"},
       "korvane: unknown key command \"gen\\terate\"\n",
       2},
      {"generate without --id",
       {"key", "generate", "--out", dir.Path("k")},
       "korvane: --out and --id are both required\n",
       2},
      {"generate without --out",
       {"key", "generate", "-id=ops-laptop"},
       "korvane: --out and --id are both required\n",
       2},
      {"generate with an unknown flag",
       {"key", "generate", "--bogus"},
       "",
       2,
       {"flag provided but not defined: -bogus\n", "key generate",
        "path to write the encrypted key file to",
        "identity recorded in the audit log, for example ops-laptop",
        "ed25519, or ecdsa-p256 where something in your chain cannot do Ed25519", "\"ed25519\""}},
      {"generate help", {"key", "generate", "-h"}, "", 2, {"key generate", "-algorithm"}},
      {"a protection level for a key file",
       {"key", "generate", "--out", dir.Path("k"), "--id", "x", "--protection-level", "hsm"},
       "korvane: --protection-level is for a key made with --key in Google Cloud KMS or Azure "
       "Key Vault; a key file is software by nature\n",
       2},
      {"a protection level where there is no choice",
       {"key", "generate", "--key", "awskms:arn:aws:kms:eu-central-1:1:alias/x", "--id", "x",
        "--protection-level", "hsm"},
       "korvane: --protection-level is for Google Cloud KMS and Azure Key Vault keys (gcpkms: and "
       "azurekms: references); AWS KMS keeps every key in its HSMs, and a token's key stays on "
       "the token\n",
       2},
      {"an unknown protection level",
       {"key", "generate", "--key", "gcpkms:projects/p/locations/l/keyRings/r/cryptoKeys/k", "--id",
        "x", "--protection-level", "paper"},
       "korvane: --protection-level is hsm or software, not \"paper\"\n",
       2},
      {"generate names the words it ignores",
       {"key", "generate", "--out", dir.Path("k"), "ops-laptop"},
       "korvane: warning: key generate takes no arguments after its flags, so \"ops-laptop\" is "
       "ignored (the flags end at the first word that does not begin with a dash)\n"
       "korvane: --out and --id are both required\n",
       2},
      {"show names the words it ignores",
       {"key", "show", "x.key", "--in", "y.key"},
       "korvane: warning: key show takes no arguments after its flags, so \"x.key\" \"--in\" "
       "\"y.key\" are ignored (the flags end at the first word that does not begin with a "
       "dash)\nkorvane: --in is required\n",
       2},
      {"show without --in", {"key", "show"}, "korvane: --in is required\n", 2},
      {"show with an empty --in", {"key", "show", "--in="}, "korvane: --in is required\n", 2},
      {"show help",
       {"key", "show", "--help"},
       "",
       2,
       {"key show", "path to the key file, or a backend reference: ", "~/.config/korvane/ops.key"}},
      {"show of a missing file",
       {"key", "show", "--in", dir.Path("missing")},
       "korvane: file: reading " + dir.Path("missing") + ": No such file or directory\n",
       1},
      {"show of something else",
       {"key", "show", "-in", dir.Path("junk")},
       "",
       1,
       {"korvane: file: " + dir.Path("junk") + " is not a Korvane key file: "}},
      {"schemes are case-sensitive",
       {"key", "show", "--in", "PKCS11:token=a"},
       "",
       1,
       {"korvane: signing: \"PKCS11\" names no signing backend. The backends this build has are ",
        "file",
        ", and anything else is read as a path — write file:PKCS11:token=a to be "
        "explicit about a path whose first segment looks like a scheme\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = RunKorvane({c.args, "pw\npw\n", {}});
    EXPECT_EQ(got.out, "");
    if (c.contains.empty()) {
      EXPECT_EQ(got.err, c.err);
    } else {
      for (const std::string& part : c.contains) EXPECT_THAT(got.err, HasSubstr(part));
    }
    EXPECT_EQ(got.status, c.status);
  }
  EXPECT_EQ(dir.List(), std::vector<std::string>{"junk"});
}

// A service-account file given to key show by mistake, whole or cut off
// inside its private key: the refusal is one line that never echoes the key.
TEST(KeyCommandTest, ShowNeverEchoesACredentialFile) {
  TempDir dir;
  const std::string key =
      "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7" + std::string(300, 'Q');
  const std::string account =
      "{\n  \"type\": \"service_account\",\n  \"private_key\": \"-----BEGIN PRIVATE KEY-----\\n" +
      key + "\\n-----END PRIVATE KEY-----\\n\"\n}\n";
  dir.WriteFile("account.json", account);
  dir.WriteFile("cut.json", account.substr(0, account.find(key) + 120));
  const struct {
    std::string name;
    std::string err;  // the start of standard error
  } cases[] = {
      {"account.json", "korvane: file: " + dir.Path("account.json") + " has no keyId"},
      {"cut.json", "korvane: file: " + dir.Path("cut.json") +
                       " is not a Korvane key file: invalid JSON at line 3, column 168: invalid "
                       "string: missing closing quote\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = RunKorvane({{"key", "show", "--in", dir.Path(c.name)}, "", {}});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_THAT(got.err, StartsWith(c.err));
    EXPECT_EQ(got.err.find('\n'), got.err.size() - 1) << got.err;
    for (const char* part : {"MIIE", "QQQQ", "BEGIN", "service_account"}) {
      EXPECT_THAT(got.err, ::testing::Not(HasSubstr(part)));
    }
  }
}

TEST(KeyCommandTest, ShowHelpListsExamplesInSchemeOrder) {
  const Outcome got = RunKorvane({{"key", "show", "-h"}, "", {}});
  const std::vector<std::string> ordered = {
      "awskms:arn:aws:kms:eu-central-1:123456789012:key/abcd#ops-kms-1",
      "azurekms:",
      "~/.config/korvane/ops.key",
      "gcpkms:projects/p/locations/l/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1#ops-kms-1",
      "pkcs11:token=ops;object=ops-yubikey-1?module-path=/usr/lib/opensc-pkcs11.so",
  };
  // Whichever backends the build has, their examples keep this order.
  size_t last = 0;
  for (const std::string& example : ordered) {
    const size_t at = got.err.find(example);
    if (at == std::string::npos) continue;
    EXPECT_GE(at, last) << example;
    last = at;
  }
  EXPECT_NE(got.err.find("~/.config/korvane/ops.key"), std::string::npos) << got.err;
}

TEST(KeyCommandTest, GenerateThenShow) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;  // after key generate, before --out
    std::string algorithm;
    std::string key_id;
    size_t key_chars;  // of padded base64 DER
  };
  const Case cases[] = {
      {"default algorithm", {"--id", "ops-laptop"}, "ed25519", "ops-laptop", 60},
      {"ecdsa-p256, one dash and =",
       {"-id=ops-p256", "-algorithm", "ecdsa-p256"},
       "ecdsa-p256",
       "ops-p256",
       124},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Path("keys/ops.key");
    std::vector<std::string> args = {"key", "generate"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"--out", path});
    const Outcome generated = RunKorvane({args, "pw\npw\n", {}});
    ASSERT_EQ(generated.status, 0) << generated.err;
    EXPECT_EQ(generated.err, "") << "no prompts on a pipe";
    const std::string line = lineOf(generated.out);
    const std::vector<std::string> f = fields(line);
    ASSERT_EQ(f.size(), 4u) << line;
    EXPECT_EQ(line, c.algorithm + " " + f[1] + " " + c.key_id + " file");
    EXPECT_EQ(f[1].size(), c.key_chars);
    EXPECT_EQ(generated.out, wroteText(path, line));
    EXPECT_EQ(Mode(path), 0600);
    EXPECT_EQ(Mode(dir.Path("keys")), 0700);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"keys", "keys/ops.key"}));

    // No passphrase is needed to show it, by path or by file: reference.
    for (const std::string& reference : {path, "file:" + path}) {
      const Outcome shown = RunKorvane({{"key", "show", "--in", reference}, "", {}});
      EXPECT_EQ(shown.out, line + "\n");
      EXPECT_EQ(shown.err, "");
      EXPECT_EQ(shown.status, 0);
    }

    // A second generate onto the same path changes nothing.
    const std::string before = ReadFile(path);
    const Outcome again = RunKorvane({args, "pw\npw\n", {}});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "korvane: file: " + path +
                             " already exists; refusing to replace a signing key. Move it aside "
                             "if you mean to generate a new one — every host trusting the old "
                             "key would need its trusted-signers edited by hand\n");
    EXPECT_EQ(ReadFile(path), before);
  }
}

TEST(KeyCommandTest, GenerateFailuresLeaveNothing) {
  TempDir dir;
  const std::string path = dir.Path("sub/k");
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string input;
    std::string err;
  };
  const Case cases[] = {
      {"passphrases differ", {}, "pw\npx\n", "korvane: the passphrases do not match\n"},
      {"differ only in length", {}, "pw\npw \n", "korvane: the passphrases do not match\n"},
      {"no input at all", {}, "", "korvane: no passphrase on standard input\n"},
      {"two empty lines", {}, "\n\n", "korvane: no passphrase on standard input\n"},
      {"the confirmation missing", {}, "pw\n", "korvane: no passphrase on standard input\n"},
      {"rsa is prompted for, then refused",
       {"--algorithm", "rsa"},
       "pw\npw\n",
       "korvane: file: signing: unknown algorithm: \"rsa\"\n"},
      {"a key id with a space",
       {"--id", "ops laptop"},
       "pw\npw\n",
       "korvane: signing: a key id may not contain whitespace: \"ops laptop\". It is the third "
       "field of a trusted-signers line, and that file is whitespace-separated\n"},
      {"a key id that is not UTF-8",
       {"--id", "caf\xe9"},
       "pw\npw\n",
       "korvane: file: a key id must be valid UTF-8, not \"caf\\xe9\"; it is written into the key "
       "file and the trusted-signers line as text\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"key", "generate", "--out", path, "--id", "ops-laptop"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome got = RunKorvane({args, c.input, {}});
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(dir.List().empty()) << "not even the directory";
  }
}

// The trusted-signers line is the product: not delivering it is a failure.
TEST(KeyCommandTest, UnwritableOutputIsAFailure) {
  TempDir dir;
  const std::string path = dir.Path("ops.key");
  const Outcome made = RunKorvane(
      {{"key", "generate", "--out", path, "--id", "ops-laptop"}, "pw\npw\n", {}}, "/dev/full");
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(made.err,
            "korvane: writing the trusted-signers line: No space left on device; the "
            "key is in " +
                path + ", and korvane key show --in " + path + " prints its line\n");
  const Outcome shown = RunKorvane({{"key", "show", "--in", path}, "", {}}, "/dev/full");
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.err, "korvane: writing the trusted-signers line: No space left on device\n");
}

// --json gives a script the same key as the text: generate's object names
// the file it wrote, show's does not; a failed write is still status 1.
TEST(KeyCommandTest, JsonOutput) {
  TempDir dir;
  const std::string path = dir.Path("ops.key");
  const Outcome made = RunKorvane(
      {{"key", "generate", "--json", "--out", path, "--id", "ops-laptop"}, "pw\npw\n", {}});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "");
  const nlohmann::json generated = nlohmann::json::parse(made.out);
  const Outcome line = RunKorvane({{"key", "show", "--in", path}, "", {}});
  ASSERT_EQ(line.status, 0) << line.err;
  const std::vector<std::string> f = fields(line.out);
  ASSERT_EQ(f.size(), 4u);
  const nlohmann::json want = {{"algorithm", f[0]},
                               {"publicKey", f[1]},
                               {"keyId", f[2]},
                               {"backend", f[3]},
                               {"trustedSignersLine", line.out.substr(0, line.out.size() - 1)},
                               {"fingerprint", FingerprintOutside(f[1])}};
  EXPECT_EQ(want["fingerprint"].get<std::string>().size(), 50u);
  nlohmann::json with_file = want;
  with_file["file"] = path;
  EXPECT_EQ(generated, with_file);

  const Outcome shown = RunKorvane({{"key", "show", "--in", path, "-json"}, "", {}});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(nlohmann::json::parse(shown.out), want);

  const Outcome full = RunKorvane({{"key", "show", "--json", "--in", path}, "", {}}, "/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "korvane: writing the trusted-signers line: No space left on device\n");
}

// CI makes and reads keys without a terminal: the passphrase from a file,
// given once, and the key from KORVANE_KEY.
TEST(KeyCommandTest, PassphraseFileAndKeyFromTheEnvironment) {
  TempDir dir;
  dir.WriteFile("pass", "pw\n");
  ASSERT_EQ(::chmod(dir.Path("pass").c_str(), 0600), 0);
  const std::string path = dir.Path("ops.key");
  const Outcome made = RunKorvane(
      {{"key", "generate", "--passphrase-file", dir.Path("pass"), "--out", path, "--id", "ops-ci"},
       "",
       {}});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "");
  const std::string line = lineOf(made.out);

  const Outcome shown =
      RunKorvane({{"key", "show"}, "", {"PATH=/usr/bin:/bin", "KORVANE_KEY=" + path}});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, line + "\n");

  // The passphrase is the file's: the key opens with it (sign asks for it).
  const Outcome signed_job =
      RunKorvane({{"sign", "--key", path, "--passphrase-file", dir.Path("pass"), "--yes", "--host",
                   "h", "--intent", "host.reboot"},
                  "",
                  {}});
  EXPECT_EQ(signed_job.status, 0) << signed_job.err;
  EXPECT_EQ(VerifyOutside(line, signed_job.out).status, 0);
}

// A directory is no place for a key: refused before anything is made.
TEST(KeyCommandTest, GenerateRefusesADirectoryPath) {
  TempDir dir;
  const std::string path = dir.Path("keys/");
  const Outcome got =
      RunKorvane({{"key", "generate", "--out", path, "--id", "ops-laptop"}, "pw\npw\n", {}});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "korvane: file: " + path +
                         " names a directory, not a key file; give the path of the file to "
                         "create, for example " +
                         path + "ops.key\n");
  EXPECT_TRUE(dir.List().empty());
}

struct Step {
  std::string prompt;  // wait for standard error to show this
  std::string keys;    // then type these
};

// The person at a terminal: what they see (Outcome::screen) and what the
// program prints.
Outcome runOnTerminal(const std::vector<std::string>& args, const std::vector<Step>& steps) {
  Invocation invocation{args, "", {}};
  invocation.terminal = true;
  Child child(BinaryPath(), invocation);
  for (const Step& step : steps) {
    if (!child.WaitForErr(step.prompt)) {
      ADD_FAILURE() << "never prompted " << step.prompt;
      child.Signal(SIGKILL);
      break;
    }
    child.Write(step.keys);
  }
  return child.Finish();
}

TEST(KeyCommandTest, AtATerminal) {
  TempDir dir;
  const std::string path = dir.Path("ops.key");
  const std::string first = "Passphrase for the new key: ";
  const std::string confirm = "Confirm: ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<Step> steps;
    std::string err;
    int status;
    bool wrote;
  };
  const Case cases[] = {
      {"missing --id ends before any prompt",
       {"key", "generate", "--out", path},
       {},
       "korvane: --out and --id are both required\n",
       2,
       false},
      {"different passphrases",
       {"key", "generate", "--out", path, "--id", "ops-laptop"},
       {{first, "s3cret\n"}, {confirm, "s3cret!\n"}},
       first + "\n" + confirm + "\nkorvane: the passphrases do not match\n",
       1,
       false},
      {"empty passphrases reach the key file, which refuses them",
       {"key", "generate", "--out", path, "--id", "ops-laptop"},
       {{first, "\n"}, {confirm, "\n"}},
       first + "\n" + confirm + "\nkorvane: file: a passphrase is required for a file-backed key\n",
       1,
       false},
      {"typed without echo",
       {"key", "generate", "--out", path, "--id", "ops-laptop"},
       {{first, "s3cret\n"}, {confirm, "s3cret\n"}},
       first + "\n" + confirm + "\n",
       0,
       true},
      {"show asks for nothing", {"key", "show", "--in", path}, {}, "", 0, true},
  };
  std::string line;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = runOnTerminal(c.args, c.steps);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.screen.find("s3cret"), std::string::npos) << got.screen;
    EXPECT_EQ(Mode(path), c.wrote ? 0600 : -1);
    if (c.args[1] == "generate" && c.status == 0) {
      line = lineOf(got.out);
      EXPECT_EQ(got.out, wroteText(path, line));
    } else if (c.args[1] == "show") {
      EXPECT_EQ(got.out, line + "\n");
    } else {
      EXPECT_EQ(got.out, "");
    }
  }
}

}  // namespace
}  // namespace korvane::e2e
