// Package kms owns the cloud key-store backends: a key held in AWS KMS,
// Google Cloud KMS or Azure Key Vault opened as a Signer whose every
// signature is checked against the key's own public half, and the three
// registry entries "awskms", "gcpkms" and "azurekms". The stores are asked
// over package cloudapi's exchange with what package credentials finds.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/signing/backend/backend.h"
#include "internal/signing/signer.h"

namespace korvane::signing::backend::kms {

inline constexpr std::string_view kAWSScheme = "awskms";
inline constexpr std::string_view kGCPScheme = "gcpkms";
inline constexpr std::string_view kAzureScheme = "azurekms";

// Sign calls a key-store signer takes at once: each is a round trip over
// its own kept connection, and the store throttles what it cannot take.
inline constexpr size_t kMaxInFlight = 64;

// Opens "<resource>#<key id>" of a key-store scheme: parses the resource,
// finds credentials and fetches the public key. Nothing private ever leaves
// the store.
errors::Result<std::unique_ptr<Signer>> Open(const context::Context& ctx, std::string_view scheme,
                                             std::string_view rest);

// The registry entry of one key-store scheme (kAWSScheme, kGCPScheme or
// kAzureScheme); neither hook prompts.
Backend NewBackend(std::string_view scheme);

// Installs where each credential resolution reports, in one line without a
// secret, the source it used and each it skipped and why (--verbose); an
// empty function reports nothing, as at start. A line the same as the one
// before is not repeated.
void ReportCredentialSources(std::function<void(std::string_view line)> report);

// Installs where notices every run shows go (standard error in the
// program): that KORVANE_KMS_BEARER_TOKEN, which Google and Azure share,
// stands for a store's credentials, once per store.
void ReportNotices(std::function<void(std::string_view line)> notice);

}  // namespace korvane::signing::backend::kms
