// Runs the built korvane as a person would: arguments, piped standard input,
// and what lands on standard output and standard error, with its status.
#pragma once

#include <string>
#include <vector>

#include "internal/testing/testing.h"

namespace korvane::e2e {

using korvane::testing::Invocation;
using korvane::testing::Outcome;
using korvane::testing::RunProgram;
using korvane::testing::TempDir;

// Path of the korvane binary under test.
const char* BinaryPath();

// With stdout_file, standard output goes to that file instead of a pipe.
Outcome RunKorvane(const Invocation& invocation, const std::string& stdout_file = "");

// tests/e2e/verify_signed.py with args: what korvane printed, checked
// without korvane.
Outcome VerifySigned(const std::vector<std::string>& args);
// The same for one signed record held in memory, checked against signer_line.
Outcome VerifyOutside(const std::string& signer_line, const std::string& signed_text);

// The fingerprint of a key given as the base64 of its DER
// SubjectPublicKeyInfo (a trusted-signers line's second field), computed by
// the openssl command-line tool: "SHA256:" and unpadded base64.
std::string FingerprintOutside(const std::string& base64_der);

// A SoftHSM2 token store of a test's own, configured in dir (tokens under
// dir/tokens): the module's path (empty when softhsm2 is not installed) and
// the environment korvane and the token tools run with, which keeps
// SoftHSM2's own leak in its ECDSA C_Sign out of a status under
// AddressSanitizer.
struct SoftHSMStore {
  std::string module;
  std::vector<std::string> env;
};
SoftHSMStore MakeSoftHSMStore(const TempDir& dir);

// The lines of text without their line feeds; a last line without one is
// not counted.
std::vector<std::string> Lines(const std::string& text);

// A key file made by `key generate` and the trusted-signers line `key show`
// prints for it.
struct KeyFile {
  std::string algorithm;  // "ed25519" or "ecdsa-p256"
  std::string path;
  std::string line;  // without its line feed
};

// One key file of each algorithm in dir, with key id "ops-<algorithm>" and
// passphrase, sealed with cheap scrypt parameters; a failure fails the
// calling test and leaves the key out.
std::vector<KeyFile> MakeKeyFiles(const TempDir& dir, const std::string& passphrase);

// The reference key generate --key printed on standard error for the
// operator to sign with, single quotes taken off; "" when it printed none.
std::string PrintedReference(const std::string& err);

// key generate --key as an operator runs it (args follow "key generate"),
// then a job signed with the reference it printed, checked outside korvane
// against the trusted-signers line it printed. failure says what went
// wrong first; "" when nothing did.
struct MadeAndSigned {
  std::string reference;
  std::string line;  // without its line feed
  std::string failure;
};
MadeAndSigned MakeKeyAndSign(const std::vector<std::string>& args,
                             const std::vector<std::string>& env);

// A korvane run (or program's, when given) driven step by step: answer
// prompts as they appear, send a signal at a chosen moment, then collect the
// outcome.
class Child : public korvane::testing::Child {
 public:
  explicit Child(const Invocation& invocation, const std::string& program = "",
                 const std::string& stdout_file = "")
      : korvane::testing::Child(program.empty() ? BinaryPath() : program, invocation, stdout_file) {
  }
};

}  // namespace korvane::e2e
