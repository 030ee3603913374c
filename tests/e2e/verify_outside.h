// A signed record checked without korvane: verify_signed.py (OpenSSL through
// Python) against the trusted-signers line `key show` printed.
#pragma once

#include <string>

#include "tests/e2e/process.h"

namespace korvane::e2e {

inline Outcome VerifyOutside(const std::string& signer_line, const std::string& signed_text) {
  TempDir scratch;
  scratch.WriteFile("signed.json", signed_text);
  return RunProgram("python3", {{std::string(KORVANE_SOURCE_DIR) + "/tests/e2e/verify_signed.py",
                                 signer_line, scratch.Path("signed.json")},
                                "",
                                {"PATH=/usr/bin:/bin:/usr/local/bin"}});
}

}  // namespace korvane::e2e
