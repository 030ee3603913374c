// What the key-store frame, its providers and their credential sources share
// inside the package: the provider interface, the key stores' requests over
// the one HTTP exchange, the API error detail, and the table of outside
// addresses that tests point at loopback fakes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/http/http.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/member.h"
#include "internal/secret/secret.h"
#include "internal/signing/backend/backend.h"
#include "internal/signing/backend/kms/expiring.h"
#include "internal/signing/signer.h"
#include "internal/signing/signing.h"

namespace korvane::signing::backend::kms {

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

// The typed detail of a key-store or token-endpoint answer outside 2xx;
// As<apiError> finds it.
struct apiError {
  std::string provider;  // display name of whoever answered
  long status = 0;
  std::string body;  // as read (at most kMaxBody bytes)
  // The answer's Retry-After, read as a wait (see parseRetryAfter).
  std::optional<std::chrono::milliseconds> retry_after;
};
// "kms: <provider> answered <status>: <body trimmed, "(no body)" when empty,
// cut at 2000 bytes with "…">", carrying the apiError detail.
errors::Error newAPIError(std::string_view provider, long status, std::string body,
                          std::optional<std::chrono::milliseconds> retry_after = std::nullopt);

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

// The fixed outside addresses and the client's trust roots. Code reads them
// at each request; tests replace them (see outsideOverride) so that nothing
// leaves loopback. Base URLs carry no trailing slash.
struct outsideTable {
  // AWS KMS, when set, in place of "https://<awsKMSHost(region)>/".
  std::optional<std::string> aws_kms;
  // AWS STS, when set, in place of "https://<awsSTSHost(region)>/".
  std::optional<std::string> aws_sts;
  // The EC2 instance metadata service.
  std::string aws_imds = "http://169.254.169.254";
  // The ECS container credentials endpoint a relative URI is asked at.
  std::string aws_container = "http://169.254.170.2";
  // IAM Identity Center's portal, when set, in place of
  // "https://portal.sso.<region>.amazonaws.com".
  std::optional<std::string> aws_sso;
  // Google Cloud KMS, Google's OAuth 2.0 token endpoint, the Compute Engine
  // metadata server.
  std::string gcp_kms = "https://cloudkms.googleapis.com";
  std::string gcp_token = "https://oauth2.googleapis.com/token";
  std::string gcp_metadata = "http://metadata.google.internal";
  // Hosts ("host:port") a credential file may name for its token exchange
  // and impersonation besides Google's own (tests' loopback fakes).
  std::vector<std::string> gcp_federation_hosts;
  // The Microsoft identity platform and the Azure instance metadata service;
  // azure_vault, when set, replaces "https://<vault host>" of key URLs.
  // Requests to a replaced address must reach its host; to a host named by
  // a reference, that very host.
  std::string azure_login = "https://login.microsoftonline.com";
  std::string azure_imds = "http://169.254.169.254";
  std::optional<std::string> azure_vault;
  // PEM roots the client trusts instead of the system store.
  std::optional<std::string> root_pem;
};
const outsideTable& outside();

// Replaces the table while alive, restoring the previous one on destruction.
class outsideOverride {
 public:
  explicit outsideOverride(outsideTable table);
  ~outsideOverride();
  outsideOverride(const outsideOverride&) = delete;
  outsideOverride& operator=(const outsideOverride&) = delete;

 private:
  outsideTable previous_;
};

// Longest response body kept; the rest is cut without an error.
inline constexpr size_t kMaxBody = 1 << 20;

// The one client: system roots (or outside().root_pem), proxies from the
// environment, plain http allowed for the link-local metadata services,
// bodies bounded at kMaxBody, no time limit of its own; its connections
// are kept alive while anyone holds keepConnections().
// direct: no proxy, for the metadata services (and any plain-http address).
http::Client sharedClient(bool direct = false);
// The pool every request's connections stay in while the result is held
// (an open key holds it, so a batch of signatures reuses them); released by
// all holders, it closes them.
std::shared_ptr<http::ConnectionPool> keepConnections();

// Decodes a parsed document into a record with jsonio's member readers.
// Unknown members are ignored, missing ones stay empty; a member of the wrong
// type is an error.
using jsonTarget = std::function<errors::Status(const jsonio::Value& doc)>;

// Where a request goes: url, and host, the host it must reach
// (http::Request's expected_host), so that no outside text in url can send
// it elsewhere.
struct destination {
  std::string url;
  std::string host;
};
// A fixed base (the outside table) followed by rest, bound to base's host.
destination at(std::string_view base, std::string_view rest = {});
// https://host followed by rest, bound to host itself: for a host made from
// a reference (already checked as a host name), so that the host libcurl
// parses is compared with the one the operator wrote.
destination atHost(std::string_view host, std::string_view rest = {});
// The host of a base URL (with ":port" when it names one); base itself when
// it does not split, which then matches no request.
std::string hostOf(std::string_view base);

// Adds authentication to a finished request; body is exactly what is sent.
using requestHook = std::function<errors::Status(http::Request& request, std::string_view body)>;

// POSTs request as compact JSON (byte-ordered members, HTML-safe escapes)
// with Content-Type application/json, calls hook (if any) before sending, and
// decodes a 2xx answer into target (if any).
errors::Status postJSON(const context::Context& ctx, std::string_view display_name,
                        const destination& to, const jsonio::Value& request,
                        const requestHook& hook, const jsonTarget& target);
// The same for a GET without a body or Content-Type; hook gets an empty body.
errors::Status getJSON(const context::Context& ctx, std::string_view display_name,
                       const destination& to, const jsonTarget& target, const requestHook& hook);
// POSTs a URL-encoded form (OAuth token requests) with any extra headers
// (a client's Basic authentication), which are wiped once sent; no hook.
// --verbose names the host the form's secrets go to.
errors::Status formPost(const context::Context& ctx, std::string_view display_name,
                        const destination& to, std::string_view form, const jsonTarget& target,
                        http::Headers extra = {});
// Sends a prepared request with the shared client and decodes a 2xx answer
// into target (if any); a non-2xx answer becomes an apiError.
errors::Status fetchInto(const context::Context& ctx, std::string_view display_name,
                         const http::Request& request, const jsonTarget& target);

// How a metadata service's failures are worded: no answer at all (the
// transport's error), and an answer whose status is not 200 (its body as read).
struct metadataWords {
  std::function<errors::Error(const errors::Error& no_answer)> unanswered;
  std::function<errors::Error(long status, std::string_view body)> refused;
};
// The body of a metadata service's 200 answer to a request without a body,
// sent with the shared client; a body that broke off is "kms: reading a
// response: <why>". The headers (which may hold a session token) are wiped
// once sent; the caller wipes the body when it is done with it.
errors::Result<std::string> fetchMetadata(const context::Context& ctx, std::string method,
                                          const destination& to, http::Headers headers,
                                          const metadataWords& words);

// A token fetched by source is handed out again for reuse (the opening and a
// whole batch of signatures share one) until a minute before the expiry its
// issuer gave, and never longer than reuse, so that it is fetched again
// before it expires; a failure is not kept.
using tokenFetch = std::function<errors::Result<secret::Bytes>(const context::Context&)>;
using expiringTokenFetch =
    std::function<errors::Result<expiring<secret::Bytes>>(const context::Context&)>;
inline constexpr std::chrono::minutes kTokenReuse{5};
tokenFetch reusedToken(expiringTokenFetch source,
                       std::chrono::steady_clock::duration reuse = kTokenReuse);
// A source that names no expiry, for the bound alone.
expiringTokenFetch withoutExpiry(tokenFetch source);

std::string sha256Sum(std::string_view data);
// Parses text and hands the document to target; unknown members ignored.
errors::Status decodeJSONString(std::string_view text, const jsonTarget& target);

// Overwrites a string's bytes before it is released, for bodies that held
// credentials.
void wipe(std::string& s);
// Wipes every string in a parsed document.
void wipeStrings(jsonio::Value& doc);

}  // namespace korvane::signing::backend::kms
