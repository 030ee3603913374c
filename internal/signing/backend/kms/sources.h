// What the credential sources of the three clouds share beyond a bearer
// token: the report of which source was used and which were skipped (for
// --verbose), a federated token read from a file or a pipe, and a
// credential helper run as a child with bounded time and output.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"

namespace korvane::signing::backend::kms {

// Limit of a chain of exchanges (a federated token traded for another, then
// for a service account's): kTokenTimeout for each of up to three requests.
inline constexpr std::chrono::seconds kChainTimeout{6};
// Limit of a credential helper (credential_process, az, an executable
// subject token source), within what the caller's context leaves.
inline constexpr std::chrono::seconds kHelperTimeout{30};
// Most a helper may print on standard output; more is refused.
inline constexpr size_t kMaxHelperOutput = 64 << 10;
// Longest federated token file.
inline constexpr size_t kMaxTokenFile = 64 << 10;

// Collects, for one resolution, the sources skipped and why, and hands one
// line to the installed report once a source is used (or none was). Names
// and reasons only: never a secret.
class sourceTrail {
 public:
  explicit sourceTrail(std::string cloud) : cloud_(std::move(cloud)) {}
  ~sourceTrail();
  sourceTrail(const sourceTrail&) = delete;
  sourceTrail& operator=(const sourceTrail&) = delete;

  void skip(std::string_view source, std::string_view why);
  void use(std::string_view source);

 private:
  void emit(std::string_view head);
  std::string cloud_;
  std::vector<std::string> skipped_;
  bool done_ = false;
};

// The whole of a federated token file: a regular file, a FIFO or /dev/fd/N,
// at most kMaxTokenFile bytes, its wait ended with ctx; trailing white space
// dropped. what names the variable or setting in messages.
errors::Result<secret::Bytes> readTokenFile(const context::Context& ctx, std::string_view what,
                                            const std::string& path);

// The first executable file named name in the directories of PATH; "" when
// none. A name holding "/" is taken as it is (made absolute against the
// working directory).
std::string findProgram(std::string_view name);

// Splits a helper's command line at blanks, honouring double and single
// quotes and backslash escapes outside single quotes, as an operator writes
// it in a settings file; no shell is involved. An unterminated quote fails.
errors::Result<std::vector<std::string>> splitCommandLine(std::string_view line);

// Runs a helper (argv[0] found with findProgram) with this process's
// environment plus extra, under kHelperTimeout within ctx. Its standard
// output comes back in wiped memory; a failure to start, a non-zero exit,
// the limit, or more than kMaxHelperOutput bytes is an error worded
// "kms: <what>: …" that quotes nothing of the output but the first line of
// standard error, escaped.
errors::Result<secret::Bytes> runHelper(const context::Context& ctx, std::string_view what,
                                        const std::vector<std::string>& argv,
                                        const std::vector<std::string>& extra_env = {});

}  // namespace korvane::signing::backend::kms
