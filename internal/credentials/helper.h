// The one runner of credential helpers (credential_process, az, a Google
// executable subject token source): a child in a process group of its own,
// with bounded time and output and an environment without other clouds'
// secrets.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"

namespace korvane::credentials {

// Limit of a credential helper (credential_process, az, an executable
// subject token source), within what the caller's context leaves.
inline constexpr std::chrono::seconds kHelperTimeout{30};
// Most a helper may print on standard output; more is refused.
inline constexpr size_t kMaxHelperOutput = 64 << 10;

// The first executable file named name in the directories of PATH; "" when
// none. A name holding "/" is taken as it is (made absolute against the
// working directory).
std::string findProgram(std::string_view name);

// Splits a helper's command line at blanks and line breaks, honouring double and single
// quotes and backslash escapes outside single quotes, as an operator writes
// it in a settings file; no shell is involved. An unterminated quote fails.
errors::Result<std::vector<std::string>> splitCommandLine(std::string_view line);

// The cloud a helper gets credentials for: it is given that cloud's
// variables and none of the others' secrets.
enum class helperCloud { kAWS, kGoogle, kAzure };

// Runs a helper (argv[0] found with findProgram) in a process group of its
// own, under kHelperTimeout within ctx, with this process's environment less
// KORVANE_KMS_BEARER_TOKEN and the other clouds' secrets, plus extra. Its
// standard output comes back in wiped memory; a failure to start, a non-zero
// exit, the limit, or more than kMaxHelperOutput bytes (the helper is ended
// then and there) is an error worded "kms: <what>: …" that quotes nothing
// of the output but the first line of standard error, escaped. The group
// is ended with the helper, so nothing it started outlives it.
errors::Result<secret::Bytes> runHelper(const context::Context& ctx, std::string_view what,
                                        helperCloud cloud, const std::vector<std::string>& argv,
                                        const std::vector<std::string>& extra_env = {});
// Whether a variable ("NAME=value" or "NAME") stays in the environment of a
// helper for cloud.
bool helperKeeps(helperCloud cloud, std::string_view variable);

}  // namespace korvane::credentials
