// What the credential sources of the three clouds share: the bearer token
// given outright, the limits of one fetch and of a chain of them, the
// environment as they read it, URL-encoded forms, the one token-endpoint
// exchange (a form POSTed, a bearer token with its expiry back), the request
// hook that adds a bearer token, and a federated token read from a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cloudapi/exchange.h"
#include "internal/cloudapi/outside.h"
#include "internal/context/context.h"
#include "internal/credentials/cache.h"
#include "internal/errors/result.h"
#include "internal/http/http.h"
#include "internal/jsonio/jsonio.h"
#include "internal/secret/secret.h"
#include "internal/text/rfc3339.h"

namespace korvane::credentials {

// The exchange the sources send over, by the names they use.
using cloudapi::apiError;
using cloudapi::at;
using cloudapi::atHost;
using cloudapi::decodeJSONString;
using cloudapi::destination;
using cloudapi::fetchInto;
using cloudapi::fetchMetadata;
using cloudapi::hostOf;
using cloudapi::jsonTarget;
using cloudapi::metadataWords;
using cloudapi::newAPIError;
using cloudapi::outside;
using cloudapi::postJSON;
using cloudapi::requestHook;
using cloudapi::sharedClient;
using cloudapi::wipe;
using cloudapi::wipeRequest;
using cloudapi::wipeStrings;

inline constexpr std::string_view kBearerTokenVariable = "KORVANE_KMS_BEARER_TOKEN";

// Limit of one credential or token fetch.
inline constexpr std::chrono::seconds kTokenTimeout{2};
// Limit of a chain of exchanges (a federated token traded for another, then
// for a service account's): kTokenTimeout for each of up to three requests.
inline constexpr std::chrono::seconds kChainTimeout{6};
// Longest federated token file.
inline constexpr size_t kMaxTokenFile = 64 << 10;

// The one reader of the environment: a variable's value, "" when unset.
std::string_view envValue(const char* name);

// Finds a bearer token under the context it is given.
using tokenSource = std::function<errors::Result<secret::Bytes>(const context::Context&)>;

// A request hook that gets a token from source under a limit of
// kHelperTimeout derived from ctx (each exchange a source makes has
// kTokenTimeout of its own) and sets "Authorization: Bearer <token>". A
// failure is returned unchanged, and the request is not sent.
requestHook bearerHook(const context::Context& ctx, tokenSource source);

// A bearer token with the expiry its issuer gave (none when it gave none).
using bearerToken = expiring<secret::Bytes>;
// Decodes a token answer: access_token, and its expiry from expires_in
// (seconds from now) or, failing that, expires_on (Unix seconds), each a
// number or a string of digits as the Google and Azure endpoints write them.
jsonTarget bearerInto(bearerToken& token);
// An expiry in seconds from now, or at a Unix time, as a Time; none for
// anything else.
std::optional<text::Time> expiryIn(int64_t seconds);
std::optional<text::Time> expiryAt(int64_t unix_seconds);
// A member holding a number or a string of decimal digits; none otherwise.
std::optional<int64_t> integerMember(const jsonio::Value& doc, std::string_view name);

// name=value pairs joined with "&", each escaped as a form field (unreserved
// bytes kept, space as "+", the rest as %XX); the caller orders them, and a
// field without a name is left out (an optional one not given). The
// values may be secrets, so the text is built in wiped memory.
using formField = std::pair<std::string_view, std::string_view>;
secret::Bytes formEncode(const std::vector<formField>& fields);

// POSTs a URL-encoded form (an OAuth token request) with any extra headers
// (a client's Basic authentication), which are wiped once sent, and decodes
// a 2xx answer into target. --verbose names the host the form's secrets go
// to.
errors::Status formPost(const context::Context& ctx, std::string_view display_name,
                        const destination& to, std::string_view form, const jsonTarget& target,
                        http::Headers extra = {});
// The one token-endpoint exchange: fields sent to who at to with formPost,
// and the bearer token of its answer; an answer without access_token is
// "kms: <who> returned no access token".
errors::Result<bearerToken> tokenGrant(const context::Context& ctx, std::string_view who,
                                       const destination& to, const std::vector<formField>& fields,
                                       http::Headers extra = {});

// text as one URL path segment: "/" and every byte outside the unreserved set
// and "$&+=:@" as %XX.
std::string pathSegmentEscape(std::string_view text);

// The whole of a federated token file: a regular file, a FIFO or /dev/fd/N,
// at most kMaxTokenFile bytes, its wait ended with ctx; trailing white space
// dropped. what names the variable or setting in messages.
errors::Result<secret::Bytes> readTokenFile(const context::Context& ctx, std::string_view what,
                                            const std::string& path);

}  // namespace korvane::credentials
