// Internal to agent and its tests: the provisioning template's checks, its
// once-only record and its application through cloud-init.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/signers.h"
#include "internal/signing/signing.h"
#include "internal/text/rfc3339.h"

namespace korvane::agent {

// "agent: no trusted signers": nothing on this host to verify a template by.
extern const errors::Error ErrNoTrustAnchor;

inline constexpr std::string_view kBootstrapRecordFile = "bootstrap-applied.json";

// What was attempted on this host; written once, before anything runs.
struct bootstrapRecord {
  std::string name;
  int64_t version = 0;  // left out when 0
  std::string body;
  std::string signer_key_id;
  std::string verified_against;
  text::Time applied_at;
};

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

}  // namespace korvane::agent
