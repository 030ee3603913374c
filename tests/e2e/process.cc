#include "tests/e2e/process.h"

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

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

}  // namespace korvane::e2e
