// Internal to agent and its tests: the provisioning template's checks, its
// once-only record and its application through cloud-init.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/enroll.h"
#include "internal/agent/internal.h"
#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/protocol/protocol.h"
#include "internal/run/run.h"
#include "internal/signing/signers.h"
#include "internal/signing/signing.h"
#include "internal/text/rfc3339.h"

namespace korvane::agent {

// What was attempted on this host; written once, before anything runs.
struct bootstrapRecord {
  std::string name;
  int64_t version = 0;  // left out when 0
  std::string body;
  std::string signer_key_id;
  std::string verified_against;
  text::Time applied_at;
};

// Where the record is kept in state_dir.
std::string bootstrapRecordPath(std::string_view state_dir);

// Informational output once the token is spent: a failed write is logged
// and changes nothing else, neither what is written nor the outcome.
void printBestEffort(std::FILE* out, std::string_view text);

// The record's JSON text: declared order, two-space indentation, newline.
errors::Result<std::string> encodeBootstrapRecord(const bootstrapRecord& record);

// appliedAt in UTC with the trimmed nanosecond fraction and "Z".
std::string formatAppliedAt(text::Time t);

// Success only when no record file exists in state_dir.
errors::Status checkBootstrapInterlock(std::string_view state_dir);

errors::Result<std::string> decodeSignature(std::string_view signature);

// The trusted key that signed the template; prints the template to out first.
errors::Result<signing::PublicKey> verifyBootstrap(std::string_view state_dir,
                                                   const signing::SignerSet* signers,
                                                   const protocol::Bootstrap& bootstrap,
                                                   std::FILE* out = stdout);

inline constexpr std::chrono::seconds kCloudInitStageLimit{900};

using cloudInitRunner = CloudInitFunc;

// The runner's signature, so tests can put another allow-list behind it.
using commandRunner =
    std::function<run::Outcome(const context::Context&, std::chrono::nanoseconds,
                               const std::optional<std::vector<std::string>>&, std::string_view,
                               run::Program, const std::vector<std::string>&)>;

// Records the template exclusively, then seeds and runs cloud-init; the seed
// is removed on every way out, the record never. Uses the options' state
// directory, seed directory and cloud-init runner; key is the trusted key
// that verified the template.
errors::Status applyBootstrap(const context::Context& ctx, std::string_view host_id,
                              const EnrollOptions& options, const protocol::Bootstrap& bootstrap,
                              const signing::PublicKey& key, std::FILE* out = stdout,
                              std::FILE* err = stderr);

errors::Status writeSeed(std::string_view seed_dir, std::string_view host_id,
                         std::string_view body);

// Removes user-data and meta-data; failures are only logged.
void removeSeed(std::string_view seed_dir);

// The four cloud-init stages through the runner.
errors::Status runCloudInit(const context::Context& ctx);
errors::Status runCloudInitWith(const context::Context& ctx, const commandRunner& command,
                                run::Program program, std::FILE* out, std::FILE* err);

}  // namespace korvane::agent
