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
#include "internal/signing/backend/kms/internal.h"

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

// Decodes the access_token member of a token answer into token.
jsonTarget accessTokenInto(secret::Bytes& token);

// name=value pairs joined with "&", each escaped as a form field (unreserved
// bytes kept, space as "+", the rest as %XX); the caller orders them. The
// values may be secrets, so the text is built in wiped memory.
using formField = std::pair<std::string_view, std::string_view>;
secret::Bytes formEncode(const std::vector<formField>& fields);

// text as one URL path segment: "/" and every byte outside the unreserved set
// and "$&+=:@" as %XX.
std::string pathSegmentEscape(std::string_view text);

}  // namespace korvane::signing::backend::kms
