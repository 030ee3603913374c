// Throttling: which answers say a store or token endpoint is busy, how long
// to wait before asking again, and the loop that does.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string_view>

#include "internal/context/context.h"
#include "internal/errors/result.h"

namespace korvane::cloudapi {

// A store that is busy says so with 429 or 503 (and AWS with a 400 naming
// ThrottlingException); such a call is made again after a wait, as long as
// the call's context allows, and nothing else is retried.
inline constexpr std::chrono::milliseconds kBackoffBase{100};
inline constexpr std::chrono::milliseconds kBackoffCap{5000};
// A Retry-After longer than this is waited for only this long.
inline constexpr std::chrono::milliseconds kMaxRetryAfter{10000};
inline constexpr int kMaxAttempts = 10;

struct throttleAnswer {
  std::optional<std::chrono::milliseconds> retry_after;
};
// The throttling answer err carries, or nothing when err is anything else.
std::optional<throttleAnswer> throttled(const errors::Error& err);
// A Retry-After value (delay seconds or an HTTP date) as a wait from now,
// at most kMaxRetryAfter; nothing when it is neither form.
std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);
// The wait before retry number attempt+1: the store's Retry-After when it
// gave one, else a uniformly random wait up to kBackoffBase·2^attempt,
// capped at kBackoffCap.
std::chrono::milliseconds backoffDelay(int attempt, const throttleAnswer& answer,
                                       std::mt19937_64& rng);
// Runs attempt until it succeeds, fails otherwise than by throttling, has
// run kMaxAttempts times, or the next wait would pass ctx's deadline (each
// then returns attempt's last error); a wait ends early on ctx, with its
// error.
errors::Status retryThrottled(const context::Context& ctx,
                              const std::function<errors::Status()>& attempt);

}  // namespace korvane::cloudapi
