// The rules of what is signed offline: which intents need a person's key,
// the job id, the validity window a job request is given and what about it
// deserves a warning, the next host's job in a batch, and the size of a
// template body.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/intent/intent.h"
#include "internal/protocol/protocol.h"
#include "internal/text/duration.h"

namespace korvane::protocol {

// A template body is 1 to this many bytes.
inline constexpr size_t kMaxTemplateBody = 65536;

// Longest validity window signed without a warning.
inline constexpr auto kLongWindow = std::chrono::hours(24 * 30);

// Only destructive intents are signed offline; what a request of another
// class is told.
errors::Status RequireOfflineSignature(const intent::Spec& spec);

// The job-id rule, with the reason it holds.
errors::Status CheckJobID(std::string_view id);

// What a job signature covers, plus what a description shows.
struct SignableJob {
  intent::Spec spec;
  Job job;
  intent::Params params;
};

// The job as the sign command's flags describe it: job_id (a fresh one when
// empty), the intent and its params text, and a window of valid_for from
// not_before_text (RFC 3339), or from now less a clock-skew allowance.
errors::Result<SignableJob> BuildSignableJob(std::string_view job_id, std::string_view intent_name,
                                             std::string_view params_text, text::Duration valid_for,
                                             std::string_view not_before_text, Time now);

// Warnings about a job that will be signed as asked but defeats itself or
// lasts unusually long: a window already over at now, or one longer than
// kLongWindow.
std::vector<std::string> WindowWarnings(const Job& job, Time now);

// The warning for a host text that no host can have as its id; nullopt for
// a valid host id.
std::optional<std::string> HostIDWarning(std::string_view host);

// The job id and nonce of the next host of a batch.
struct HostIDs {
  std::string id;
  std::string nonce;
};

// A fresh job id and nonce, both from one draw of the system's random
// source. On failure, *what names the step.
errors::Result<HostIDs> NewHostIDs(std::string_view* what);

}  // namespace korvane::protocol
