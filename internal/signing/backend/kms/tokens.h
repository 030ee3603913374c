// What the Google and Azure credential sources share: the bearer token given
// outright, the limit of one token fetch, URL-encoded forms and queries, and
// the request hook that adds a bearer token.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"
#include "internal/signing/backend/kms/expiring.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/text/rfc3339.h"

namespace korvane::signing::backend::kms {

inline constexpr std::string_view kBearerTokenVariable = "KORVANE_KMS_BEARER_TOKEN";

// Limit of one credential or token fetch.
inline constexpr std::chrono::seconds kTokenTimeout{2};

// An environment variable's value, "" when unset.
std::string_view envValue(const char* name);

// Finds a bearer token under the context it is given.
using tokenSource = std::function<errors::Result<secret::Bytes>(const context::Context&)>;

// A request hook that gets a token from source under a limit of
// kHelperTimeout derived from ctx (each exchange a source makes has
// kTokenTimeout of its own) and sets "Authorization: Bearer <token>". A failure is
// returned unchanged, and the request is not sent.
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

// Reports through the --verbose report, once per report installed, that a
// secret (a credential, a token, an assertion) is sent to who at host:
// "sending secrets to <who> at <host>".
void reportSecretSent(std::string_view who, std::string_view host);
// The one line, once per process and store, that KORVANE_KMS_BEARER_TOKEN
// stands for store's credentials (see ReportNotices).
void noteBearerTokenUsed(std::string_view store);

// name=value pairs joined with "&", each escaped as a form field (unreserved
// bytes kept, space as "+", the rest as %XX); the caller orders them, and a
// field without a name is left out (an optional one not given). The
// values may be secrets, so the text is built in wiped memory.
using formField = std::pair<std::string_view, std::string_view>;
secret::Bytes formEncode(const std::vector<formField>& fields);

// text as one URL path segment: "/" and every byte outside the unreserved set
// and "$&+=:@" as %XX.
std::string pathSegmentEscape(std::string_view text);

}  // namespace korvane::signing::backend::kms
