// The AWS KMS provider's pieces that tests reach directly; its credentials
// and request signing are package credentials'.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/context/context.h"
#include "internal/credentials/aws.h"
#include "internal/credentials/sigv4.h"
#include "internal/errors/result.h"
#include "internal/signing/backend/kms/internal.h"

namespace korvane::signing::backend::kms {

// The credentials the provider signs its requests with.
using credentials::awsCredential;
using credentials::awsCredentials;
using credentials::copyCredential;
using credentials::kCredentialReuse;
using credentials::signV4;
using credentials::validRegion;

// Largest Ed25519 payload KMS signs with MessageType RAW.
inline constexpr size_t kMaxEd25519Payload = 4096;

// The KMS endpoint's host for a region: kms.<region>.amazonaws.com, and
// amazonaws.com.cn for the China regions (cn-*).
std::string awsKMSHost(std::string_view region);

// The provider with its clock and credential source replaceable by tests.
struct awsHooks {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<errors::Result<awsCredential>(const context::Context&)> credentials;
};
errors::Result<std::unique_ptr<provider>> newAWSWith(std::string_view resource, awsHooks hooks);

// key generate's call: resource is the alias ARN the new key is to have.
// The alias must not exist; CreateKey, then CreateAlias; the result is the
// new key's ARN. A key made whose alias was refused is reported with how to
// name or remove it.
errors::Result<std::string> createAWSKey(const context::Context& ctx, std::string_view resource,
                                         const GenerateRequest& request, awsHooks hooks = {});

}  // namespace korvane::signing::backend::kms
