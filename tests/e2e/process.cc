#include "tests/e2e/process.h"

namespace korvane::e2e {

const char* BinaryPath() { return KORVANE_BINARY; }

Outcome RunKorvane(const Invocation& invocation, const std::string& stdout_file) {
  Child child(invocation, BinaryPath(), stdout_file);
  return child.Finish();
}

}  // namespace korvane::e2e
