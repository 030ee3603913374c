/*
 * Creates signing keys and prints the line that makes a host trust them. keyCommand picks the
 * sub-command from the first word; generate then makes a key in an encrypted file or where a
 * reference points, while show inspects an existing one. Each path builds a trusted-signers line,
 * wraps it as instructions, JSON or plain text, and hands it to writeOut, so standard output
 * carries the result and messages go to standard error. Flags are checked before any prompt or key
 * operation, and when the output fails after a key was made, the message says how to get its line.
 */
#include "cmd/korvane/key.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context/context.h"
#include "internal/crypto/crypto.h"
#include "internal/flags/flags.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/value.h"
#include "internal/prompt/prompt.h"
#include "internal/signing/backend/backend.h"
#include "internal/signing/backend/file/file.h"
#include "internal/signing/signer.h"
#include "internal/signing/signing.h"
#include "internal/text/text.h"

namespace korvane::cmd {
namespace {

namespace backend = signing::backend;

// Opening or inspecting a key, prompts included.
constexpr std::chrono::seconds kInspectTimeout{30};
// Making a key where a reference points: the prompt, the token's key
// generation or a key store's calls, and the wait for a new key to be ready.
constexpr std::chrono::seconds kGenerateTimeout{90};

struct referenceExample {
  std::string_view scheme;
  std::string_view example;
};

// The order of rows does not matter, because referenceExamples walks the registry and looks each
// scheme up here. A row whose scheme is not registered is never shown.
constexpr referenceExample kReferenceExamples[] = {
    {"awskms", "awskms:arn:aws:kms:eu-central-1:123456789012:key/abcd#ops-kms-1"},
    {"azurekms", "azurekms:ops-vault.vault.azure.net/keys/korvane-signing/9885aa55#ops-kms-1"},
    {"file", "~/.config/korvane/ops.key"},
    {"gcpkms",
     "gcpkms:projects/p/locations/l/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1#ops-kms-1"},
    {"pkcs11", "pkcs11:token=ops;object=ops-yubikey-1?module-path=/usr/lib/opensc-pkcs11.so"},
    {"ssh-agent", "ssh-agent:SHA256:qJvbvsTZvnMyW0qBUhvDKm1CrE8IXvrkITLvI9hX3dE#ops-agent-1"},
};

// One example per registered scheme, in the registry's order.
std::vector<std::string> referenceExamples() {
  std::vector<std::string> out;
  for (const std::string& scheme : backend::Schemes()) {
    for (const referenceExample& e : kReferenceExamples) {
      // A registered scheme without a row in the table adds nothing, so a new backend is missing
      // from the help of key show until it gets an example.
      if (e.scheme == scheme) out.emplace_back(e.example);
    }
  }
  return out;
}

void printError(const errors::Error& err) { fmt::print(stderr, "korvane: {}\n", err.Text()); }

// The key as a script reads it: one JSON object, and for a new key the file
// it was written to, or the reference that opens a key made with --key.
errors::Result<std::string> keyJSON(const signing::PublicKey& key, std::string_view line,
                                    const std::string* file,
                                    const std::string* reference = nullptr) {
  jsonio::Value out = jsonio::Value::object();
  out["algorithm"] = fmt::format("{}", key.algorithm);
  out["publicKey"] = key.encoded;
  out["keyId"] = key.key_id;
  out["backend"] = key.backend;
  out["trustedSignersLine"] = std::string(line);
  // A fingerprint that cannot be computed ends the function here, so the caller gets an error and
  // never a partial object.
  ASSIGN_OR_RETURN(out["fingerprint"], signing::Fingerprint(key.key));
  // A null pointer leaves the member out altogether. Making a key file passes file, making a key
  // at a reference passes reference, and key show passes neither.
  if (file != nullptr) out["file"] = *file;
  if (reference != nullptr) out["reference"] = *reference;
  ASSIGN_OR_RETURN(std::string text, jsonio::Write(out, jsonio::Style::kIndented));
  return text + "\n";
}

// The signer's private half goes on every way out of key generate.
struct closeOnExit {
  // Only a reference: the guard does not own the signer, so it must be declared after the signer's
  // owner and is then destroyed before it.
  signing::Signer& signer;
  ~closeOnExit() { (void)signer.Close(); }
};

// This is a format string with one placeholder, for the trusted-signers line. It is used through
// fmt::runtime, so a stray brace added to the text would fail when the command runs, not when it
// is built.
constexpr std::string_view kTrustedSignersInstructions =
    "Add this line to /etc/korvane/trusted-signers on every host this key\n"
    "should be able to authorise destructive operations on:\n\n{}\n\n"
    "The file is empty by default and the control plane cannot write it, so a host will\n"
    "execute nothing destructive until somebody makes that edit deliberately.\n";

// A reference as a shell takes it: single-quoted unless it is plain.
std::string shellWord(std::string_view reference) {
  // Control characters are escaped first, so both return paths below give text that cannot steer
  // the terminal it is printed on.
  std::string shown = text::EscapeControls(reference, false);
  // The list holds characters taken here as plain. A semicolon, question mark, hash, tilde or
  // space is not among them, so pkcs11:token=ops;object=k comes back quoted while file:/tmp/k
  // comes back as it is.
  if (shown.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                              "-_./:%=@+,") == std::string::npos) {
    return shown;
  }
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: a'b becomes 'a'\''b'.
  for (const char c : shown) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What is wrong with --protection-level for a key made at reference, if
// anything: only the stores that offer the choice take it.
std::optional<std::string> protectionLevelUsage(std::string_view reference,
                                                std::string_view level) {
  // An empty level means the flag was not given, which suits every kind of reference.
  if (level.empty()) return std::nullopt;
  // The value is checked before the reference, so a misspelled level is reported as such even
  // where no level would be accepted.
  if (level != "hsm" && level != "software") {
    return fmt::format("--protection-level is hsm or software, not {}", text::Quote(level));
  }
  if (!reference.starts_with("gcpkms:") && !reference.starts_with("azurekms:")) {
    return std::string(
        "--protection-level is for Google Cloud KMS and Azure Key Vault keys (gcpkms: and "
        "azurekms: references); AWS KMS keeps every key in its HSMs, and a token's key stays on "
        "the token");
  }
  return std::nullopt;
}

// key generate --key: the key is made where the reference points. The
// instructions go to standard output as for a key file; the reference to
// open the key with from now on goes to standard error (or into --json's
// reference member), so a key file's output stays what it was.
int keyGenerateAt(const std::string& reference, const signing::backend::GenerateRequest& request,
                  bool json, const std::string& passphrase_file) {
  // Must stay alive until the function returns, since the time limit below is derived from its
  // context. A signal or the deadline, whichever comes first, then ends the work.
  auto signals = context::SignalContext::Install(context::Context::Background());
  if (!signals.ok()) {
    printError(signals.error());
    return kExitFailed;
  }
  const context::Cancellable timed = context::WithTimeout((*signals)->context(), kGenerateTimeout);
  // The passphrase callback keeps a reference to the timed context, so both calls share one
  // deadline and time spent typing counts against the 90 seconds.
  auto made = backend::Generate(timed.context(), reference, request,
                                readPassphrase(timed.context(), passphrase_file));
  if (!made.ok()) {
    printError(made.error());
    return kExitFailed;
  }
  const signing::PublicKey& key = made->key;
  // The fields are algorithm, encoded key, key id and backend, in the same order as in keyShow.
  // Change both together, or the two commands print different lines for one key.
  const std::string line =
      fmt::format("{} {} {} {}", key.algorithm, key.encoded, key.key_id, key.backend);
  // keyJSON can fail, so the plain text is wrapped in a Result as well to give both branches one
  // type.
  auto text = json ? keyJSON(key, line, nullptr, &made->reference)
                   : errors::Result<std::string>(
                         fmt::format("\nMade {}.\n\n", key.String()) +
                         fmt::format(fmt::runtime(kTrustedSignersInstructions), line));
  // Printed before the result is written, so the operator has the reference even if standard
  // output fails. With --json it is a member of the object instead.
  if (!json) {
    fmt::print(stderr, "korvane: sign with this key from now on as --key {}\n",
               shellWord(made->reference));
  }
  // An error from building the text and one from writing it end up in the same status, and nothing
  // is written when the text could not be built.
  auto written = text.ok() ? writeOut(*text) : errors::Status(text.error());
  if (!written.ok()) {
    // The key already exists at this point, so the message points to key show, which prints the
    // line again without making another key.
    fmt::print(stderr,
               "korvane: writing the trusted-signers line: {}; the key was made, and korvane key "
               "show --in {} prints its line\n",
               written.error(), shellWord(made->reference));
    return kExitFailed;
  }
  return kExitOK;
}

// The new key file's passphrase: from the file named, or typed twice.
errors::Result<secret::Bytes> newPassphrase(const std::string& passphrase_file) {
  // The background context sets no deadline, so unlike keyGenerateAt this path puts no time limit
  // of its own on typing the passphrase.
  const context::Context& background = context::Context::Background();
  if (!passphrase_file.empty()) return readPassphraseFile(background, passphrase_file);
  ASSIGN_OR_RETURN(secret::Bytes passphrase,
                   prompt::Secret(background, "Passphrase for the new key: "));
  ASSIGN_OR_RETURN(secret::Bytes confirmation, prompt::Secret(background, "Confirm: "));
  // Typing is not echoed, so a slip would otherwise encrypt the key under a passphrase nobody
  // knows. A passphrase read from a file returns earlier and is not confirmed.
  if (!crypto::ConstantTimeEqual(passphrase.view(), confirmation.view())) {
    return errors::Error("the passphrases do not match");
  }
  return passphrase;
}

// key generate --out: a new key file.
int keyGenerateFile(const std::string& out, const std::string& id, const std::string& algorithm,
                    bool json, const std::string& passphrase_file) {
  // Obtained before the key is generated, so a mismatch or an unreadable passphrase file ends the
  // command before any key is made.
  errors::Result<secret::Bytes> passphrase = newPassphrase(passphrase_file);
  if (!passphrase.ok()) {
    printError(passphrase.error());
    return kExitFailed;
  }
  auto signer = backend::file::Generate(out, id, algorithm, *passphrase);
  if (!signer.ok()) {
    printError(signer.error());
    return kExitFailed;
  }
  // Placed after the check above because it dereferences the signer. From here on every return
  // closes it.
  closeOnExit close{**signer};
  auto line = signing::TrustedSignerLine(**signer);
  if (!line.ok()) {
    printError(line.error());
    return kExitFailed;
  }
  // Built in either mode, then replaced as a whole when JSON was asked for.
  errors::Result<std::string> text = fmt::format("\nWrote {}.\n\n", out) +
                                     fmt::format(fmt::runtime(kTrustedSignersInstructions), *line);
  if (json) {
    // keyJSON needs the public key as a struct, which the signer does not hand out directly, so it
    // is derived from the signer first. Passing the address of out adds the file member.
    auto key = backend::PublicKeyOf(**signer);
    text = key.ok() ? keyJSON(*key, *line, &out) : errors::Result<std::string>(key.error());
  }
  auto written = text.ok() ? writeOut(*text) : errors::Status(text.error());
  // The key file has been made by now, so the message names it and the command that prints its
  // line, although the exit status is a failure.
  if (!written.ok()) {
    fmt::print(stderr,
               "korvane: writing the trusted-signers line: {}; the key is in {}, and korvane key "
               "show --in {} prints its line\n",
               written.error(), out, out);
    return kExitFailed;
  }
  return kExitOK;
}

// Dispatches to keyGenerateAt when --key has a value and to keyGenerateFile otherwise. Nothing but
// flag definitions may come before Parse, because describeCommands runs this function just to
// collect its flags.
int keyGenerate(const Args& args) {
  flags::FlagSet set("key generate");
  // The set hands out pointers that hold the defaults until Parse fills them in, so they are read
  // only after it.
  const std::string* out = set.String("out", "", "path to write the encrypted key file to");
  const std::string* at =
      set.String("key", "",
                 "make the key where this reference points instead: a PKCS#11 token's\n"
                 "pkcs11: URI, or a key store's reference for a key not made yet");
  set.Placeholder("key", "reference");
  const std::string* id =
      set.String("id", "", "identity recorded in the audit log, for example ops-laptop");
  const std::string* algorithm =
      set.String("algorithm", std::string(signing::kEd25519),
                 "ed25519, or ecdsa-p256 where something in your chain cannot do Ed25519");
  const std::string* protection_level =
      set.String("protection-level", "",
                 "with --key in Google Cloud KMS or Azure Key Vault: hsm (the default) or\n"
                 "software, where the new key's private half is kept");
  set.Placeholder("protection-level", "level");
  const bool* json =
      set.Bool("json", false, "print the new key as a JSON object instead of the instructions");
  const std::string* passphrase_file =
      set.String("passphrase-file", "",
                 "read the new key's passphrase from the one line of this `file`, a named pipe or\n"
                 "/dev/fd/N, instead of asking for it twice on the terminal");
  if (!set.Parse(args).ok()) return kExitUsage;
  warnIgnoredArguments(set);
  // The value is tested, not whether the flag was given, so an empty --key falls through to the
  // key file path.
  if (!at->empty()) {
    if (!out->empty()) {
      fmt::print(stderr,
                 "korvane: --key and --out exclude each other: --out writes a new key file, --key "
                 "makes the key on a token or in a key store\n");
      return kExitUsage;
    }
    if (id->empty()) {
      fmt::print(stderr, "korvane: --key and --id are both required\n");
      return kExitUsage;
    }
    if (auto wrong = protectionLevelUsage(*at, *protection_level)) {
      fmt::print(stderr, "korvane: {}\n", *wrong);
      return kExitUsage;
    }
    // The braces fill the request by position: id, algorithm, protection level. The order has to
    // follow the struct's fields.
    return keyGenerateAt(*at, {*id, *algorithm, *protection_level}, *json, *passphrase_file);
  }
  // Refused rather than ignored, so nobody believes a key file got the protection they asked for.
  if (!protection_level->empty()) {
    fmt::print(stderr,
               "korvane: --protection-level is for a key made with --key in Google Cloud KMS or "
               "Azure Key Vault; a key file is software by nature\n");
    return kExitUsage;
  }
  if (out->empty() || id->empty()) {
    fmt::print(stderr, "korvane: --out and --id are both required\n");
    return kExitUsage;
  }
  return keyGenerateFile(*out, *id, *algorithm, *json, *passphrase_file);
}

int keyShow(const Args& args) {
  flags::FlagSet set("key show");
  // Not const like the other flags, because the value is replaced below by the environment's when
  // it is empty.
  std::string* in = set.String("in", "",
                               fmt::format("path to the key file, or a backend reference: {}\n"
                                           "(default $KORVANE_KEY)",
                                           fmt::join(referenceExamples(), ", ")));
  set.Placeholder("in", "reference");
  const bool* verbose = set.Bool("verbose", false, kVerboseHelp);
  const bool* json = set.Bool("json", false, "print the key as a JSON object instead of its line");
  const std::string* passphrase_file = set.String("passphrase-file", "", kPassphraseFileHelp);
  if (!set.Parse(args).ok()) return kExitUsage;
  warnIgnoredArguments(set);
  reportCredentialSources(*verbose);
  *in = keyOrEnvironment(*in);
  // Checked after the fallback, so this is reported only when both --in and the environment
  // variable are empty.
  if (in->empty()) {
    fmt::print(stderr, "korvane: --in is required\n");
    return kExitUsage;
  }

  auto signals = context::SignalContext::Install(context::Context::Background());
  if (!signals.ok()) {
    printError(signals.error());
    return kExitFailed;
  }
  const context::Cancellable timed = context::WithTimeout((*signals)->context(), kInspectTimeout);
  // The callback refers to the timed context, so a prompt ends with the 30 second limit or a
  // signal, just as the inspection does.
  auto shown =
      backend::Inspect(timed.context(), *in, readPassphrase(timed.context(), *passphrase_file));
  if (!shown.ok()) {
    printError(shown.error());
    return kExitFailed;
  }
  const std::string line =
      fmt::format("{} {} {} {}", shown->algorithm, shown->encoded, shown->key_id, shown->backend);
  // Without --json the output is the line and its newline alone, with no instructions around it.
  auto text = *json ? keyJSON(*shown, line, nullptr) : errors::Result<std::string>(line + "\n");
  auto written = text.ok() ? writeOut(*text) : errors::Status(text.error());
  if (!written.ok()) {
    fmt::print(stderr, "korvane: writing the trusted-signers line: {}\n", written.error());
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace

// An empty argument list is answered first, which is what makes front() and begin() + 1 below
// valid.
int keyCommand(const Args& args) {
  if (args.empty()) {
    fmt::print(stderr, "usage: korvane key generate|show [options]\n");
    return kExitUsage;
  }
  const Args rest(args.begin() + 1, args.end());
  if (args.front() == "show") return keyShow(rest);
  if (args.front() == "generate") return keyGenerate(rest);
  fmt::print(stderr, "korvane: unknown key command {}\n", text::Quote(args.front()));
  return kExitUsage;
}

}  // namespace korvane::cmd
