// Package batch signs a list of payloads with one open key: as many calls
// in flight as both the caller and the signer allow, each signature handed
// on in list order as soon as it and every one before it are ready, and the
// batch stopped at the first item in list order that fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/context/context.h"
#include "internal/errors/error.h"
#include "internal/errors/result.h"
#include "internal/signing/signer.h"

namespace korvane::signing::batch {

// One item of the batch, made on the caller's thread.
struct Item {
  std::string payload;
  // Receives the item's signature: on the caller's thread, in list order.
  std::function<errors::Status(std::string_view signature)> deliver;
};

// The step an item failed at.
enum class Stage { kPrepare, kSign, kDeliver };

// Where a batch stopped: every item before index was delivered, no other.
struct Stop {
  size_t index;
  Stage stage;
  errors::Error error;
};

struct Options {
  // The caller's limit on Sign calls in flight; the signer's MaxInFlight()
  // limits it again.
  size_t in_flight = 1;
  // Each Sign call's own time limit; zero for none beyond the context's.
  std::chrono::nanoseconds sign_timeout{0};
};

// Sign calls in flight for count items: the least of the three, at least 1.
size_t InFlight(const Signer& signer, size_t requested, size_t count);

// Makes item i; called in list order, once each, at most 2 * InFlight()
// items ahead of the last delivered, and never again after it failed.
using Prepare = std::function<errors::Result<Item>(size_t index)>;

// Signs count items. With one call in flight everything runs on the calling
// thread, and a done context stops the batch before the next Sign; with
// more, Sign runs on worker threads and the context reaches the signer. A
// batch ends once its calls return, which they do when ctx ends. nullopt
// when every item was delivered.
std::optional<Stop> Run(const context::Context& ctx, Signer& signer, size_t count,
                        const Prepare& prepare, const Options& options);

}  // namespace korvane::signing::batch
