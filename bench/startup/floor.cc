// The start-up floor: a main that links exactly the shared libraries korvane
// links and touches one symbol of each, so the loader does the same work and
// nothing else runs. korvane version is measured against it.
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <re2/re2.h>
#include <sodium.h>

#include <cstdio>

int main(int argc, char** /*argv*/) {
  // Touched only when given an argument, so the calls stay out of the timing
  // but the symbols stay bound.
  if (argc > 1) {
    std::puts(fmt::format("{}", argc).c_str());
    std::puts(RE2::QuoteMeta("x").c_str());
    std::puts(OpenSSL_version(OPENSSL_VERSION));
    std::puts(sodium_version_string());
  }
  return 0;
}
