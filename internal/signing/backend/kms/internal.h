// What the key-store frame and its providers share inside the package: the
// provider interface, the frame's entry points with a replaceable provider,
// and the names the package takes from the exchange (package cloudapi) and
// the credentials (package credentials) it is built on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/cloudapi/exchange.h"
#include "internal/cloudapi/outside.h"
#include "internal/cloudapi/retry.h"
#include "internal/context/context.h"
#include "internal/credentials/cache.h"
#include "internal/credentials/helper.h"
#include "internal/credentials/report.h"
#include "internal/credentials/tokens.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"
#include "internal/signing/backend/backend.h"
#include "internal/signing/signer.h"
#include "internal/signing/signing.h"

namespace korvane::signing::backend::kms {

// The exchange the stores are asked over.
using cloudapi::apiError;
using cloudapi::at;
using cloudapi::atHost;
using cloudapi::decodeJSONString;
using cloudapi::destination;
using cloudapi::fetchInto;
using cloudapi::getJSON;
using cloudapi::hostOf;
using cloudapi::jsonTarget;
using cloudapi::keepConnections;
using cloudapi::kMaxBody;
using cloudapi::newAPIError;
using cloudapi::outside;
using cloudapi::outsideOverride;
using cloudapi::outsideTable;
using cloudapi::postJSON;
using cloudapi::requestHook;
using cloudapi::retryThrottled;
using cloudapi::sha256Sum;
using cloudapi::sharedClient;
using cloudapi::wipe;
using cloudapi::wipeStrings;
// The credentials the stores are asked with.
using credentials::bearerHook;
using credentials::bearerToken;
using credentials::envValue;
using credentials::expiring;
using credentials::expiringCache;
using credentials::expiringTokenFetch;
using credentials::kBearerTokenVariable;
using credentials::kHelperTimeout;
using credentials::pathSegmentEscape;
using credentials::reusedToken;
using credentials::tokenFetch;
using credentials::tokenSource;
using credentials::withoutExpiry;

// A key's public half as a store reports it.
struct fetchedKey {
  Key key;
  signing::Algorithm algorithm;
};

// One key store, holding the parsed resource of one reference.
class provider {
 public:
  virtual ~provider() = default;
  // "AWS KMS", "Google Cloud KMS", "Azure Key Vault": the name messages show.
  virtual std::string name() const = 0;
  // The public half; keys that are neither Ed25519 nor P-256 are refused
  // with unsupportedAlgorithm.
  virtual errors::Result<fetchedKey> publicKey(const context::Context& ctx) = 0;
  // The resource as the operator wrote it.
  virtual std::string reference() const = 0;
  // 64 bytes of pure Ed25519, or the DER ECDSA signature over the SHA-256
  // digest of payload.
  virtual errors::Result<std::string> sign(const context::Context& ctx,
                                           const signing::Algorithm& algorithm,
                                           std::string_view payload) = 0;
  // Whether sign could take payload at all, decided without a request (the
  // store's own limits); sign checks it again.
  virtual errors::Status checkPayload(const signing::Algorithm& /*algorithm*/,
                                      std::string_view /*payload*/) const {
    return errors::Ok();
  }
};

// Builds the provider of a scheme from its resource; sends nothing.
errors::Result<std::unique_ptr<provider>> newProvider(std::string_view scheme,
                                                      std::string_view resource);
using providerFactory = std::function<errors::Result<std::unique_ptr<provider>>(
    std::string_view scheme, std::string_view resource)>;
// Open with the provider made by make (newProvider in the program).
errors::Result<std::unique_ptr<Signer>> openWith(const context::Context& ctx,
                                                 std::string_view scheme, std::string_view rest,
                                                 const providerFactory& make);
// The registry's inspect hook with the provider made by make.
errors::Result<PublicKey> inspectWith(const context::Context& ctx, std::string_view scheme,
                                      std::string_view rest, const providerFactory& make);
// key generate at a reference to a key not made yet: makes it with create
// (which returns the resource of the new key's version), then reads it
// back through make as an opening would. The reference printed pins that
// version.
using keyCreator = std::function<errors::Result<std::string>(
    const context::Context& ctx, std::string_view scheme, std::string_view resource,
    const GenerateRequest& request)>;
// The program's creator: each store's own call (createAWSKey, createGCPKey,
// createAzureKey) with the credentials found as for signing.
errors::Result<std::string> newKey(const context::Context& ctx, std::string_view scheme,
                                   std::string_view resource, const GenerateRequest& request);
errors::Result<Generated> generateWith(const context::Context& ctx, std::string_view scheme,
                                       std::string_view rest, const GenerateRequest& request,
                                       const keyCreator& create, const providerFactory& make);
errors::Result<std::unique_ptr<provider>> newAWS(std::string_view resource);
errors::Result<std::unique_ptr<provider>> newGCP(std::string_view resource);
errors::Result<std::unique_ptr<provider>> newAzure(std::string_view resource);

// The refusal of a key type the wire format cannot carry.
errors::Error unsupportedAlgorithm(std::string_view display_name, std::string_view key_type);

}  // namespace korvane::signing::backend::kms
