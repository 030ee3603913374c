#include "tests/e2e/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/signing/backend/file/testing.h"

namespace korvane::e2e {

const char* BinaryPath() { return KORVANE_BINARY; }

Outcome RunKorvane(const Invocation& invocation, const std::string& stdout_file) {
  Child child(invocation, BinaryPath(), stdout_file);
  return child.Finish();
}

Outcome VerifySigned(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(KORVANE_SOURCE_DIR) + "/tests/e2e/verify_signed.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram("python3", {argv, "", {"PATH=/usr/bin:/bin:/usr/local/bin"}});
}

Outcome VerifyOutside(const std::string& signer_line, const std::string& signed_text) {
  TempDir scratch;
  scratch.WriteFile("signed.json", signed_text);
  return VerifySigned({signer_line, scratch.Path("signed.json")});
}

std::string FingerprintOutside(const std::string& base64_der) {
  TempDir scratch;
  scratch.WriteFile("key.b64", base64_der + "\n");
  Outcome got = RunProgram(
      "/bin/sh",
      {{"-c", "openssl base64 -d -A -in \"$1\" | openssl dgst -sha256 -binary | openssl base64 -A",
        "sh", scratch.Path("key.b64")},
       "",
       {"PATH=/usr/bin:/bin"}});
  if (got.status != 0) return "openssl failed: " + got.err;
  std::string b64 = got.out;
  while (!b64.empty() && (b64.back() == '=' || b64.back() == '\n')) b64.pop_back();
  return "SHA256:" + b64;
}

SoftHSMStore MakeSoftHSMStore(const TempDir& dir) {
  SoftHSMStore store;
  for (const char* m :
       {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"}) {
    if (store.module.empty() && ::access(m, R_OK) == 0) store.module = m;
  }
  dir.WriteFile("softhsm2.conf", "directories.tokendir = " + dir.Path("tokens") +
                                     "\nobjectstore.backend = file\nlog.level = ERROR\n");
  ::mkdir(dir.Path("tokens").c_str(), 0700);
  store.env = {
      "PATH=/usr/bin:/bin", "SOFTHSM2_CONF=" + dir.Path("softhsm2.conf"),
      "ASAN_OPTIONS=fast_unwind_on_malloc=0",
      "LSAN_OPTIONS=suppressions=" + std::string(KORVANE_SOURCE_DIR) + "/tests/e2e/softhsm.supp"};
  return store;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

std::string PrintedReference(const std::string& err) {
  const std::string lead = "korvane: sign with this key from now on as --key ";
  const size_t at = err.find(lead);
  if (at == std::string::npos) return "";
  const size_t start = at + lead.size();
  std::string word = err.substr(start, err.find('\n', start) - start);
  if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') {
    word = word.substr(1, word.size() - 2);
  }
  return word;
}

MadeAndSigned MakeKeyAndSign(const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  MadeAndSigned made;
  std::vector<std::string> generate = {"key", "generate"};
  generate.insert(generate.end(), args.begin(), args.end());
  const Outcome key = RunKorvane({generate, "", env});
  made.reference = PrintedReference(key.err);
  if (key.status != 0 || made.reference.empty()) {
    made.failure = "key generate: status " + std::to_string(key.status) + ": " + key.err;
    return made;
  }
  // The instructions' one line ending in the backend.
  for (const std::string& line : Lines(key.out)) {
    if (line.ends_with(" kms") || line.ends_with(" pkcs11")) made.line = line;
  }
  const Outcome job = RunKorvane(
      {{"sign", "--yes", "--key", made.reference, "--host", "web01", "--intent", "host.reboot"},
       "",
       env});
  if (job.status != 0) {
    made.failure = "sign: status " + std::to_string(job.status) + ": " + job.err;
    return made;
  }
  const Outcome verdict = VerifyOutside(made.line, job.out);
  if (verdict.status != 0) made.failure = "verify: " + verdict.out + verdict.err;
  return made;
}

std::vector<KeyFile> MakeKeyFiles(const TempDir& dir, const std::string& passphrase) {
  std::vector<KeyFile> keys;
  for (const char* algorithm : {"ed25519", "ecdsa-p256"}) {
    KeyFile key{algorithm, dir.Path(std::string(algorithm) + ".key"), ""};
    // Cheap to open: the suites sign hundreds of times; key generate's own
    // file is covered by the key tests.
    auto written = signing::backend::file::testing::WriteQuickKeyFile(
        key.path, "ops-" + key.algorithm, key.algorithm, passphrase);
    Outcome shown = RunKorvane({{"key", "show", "--in", key.path}, "", {}});
    if (!written.ok() || shown.status != 0) {
      ADD_FAILURE() << "writing " << key.path << ": "
                    << (written.ok() ? "" : written.error().Text()) << " key show: " << shown.err;
      continue;
    }
    key.line = shown.out.substr(0, shown.out.find('\n'));
    keys.push_back(key);
  }
  return keys;
}

}  // namespace korvane::e2e
