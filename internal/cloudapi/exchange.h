// Package cloudapi is the HTTPS exchange the cloud key stores and their
// credential sources share: one client and connection pool, the outside
// addresses (outside.h), JSON requests and answers, the API error of an
// answer outside 2xx, the metadata services' plain GETs and PUTs, and the
// throttling retries (retry.h). Nothing in it knows a credential.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/http/http.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/member.h"

namespace korvane::cloudapi {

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

std::string sha256Sum(std::string_view data);
// Parses text and hands the document to target; unknown members ignored.
errors::Status decodeJSONString(std::string_view text, const jsonTarget& target);

// Overwrites a string's bytes before it is released, for bodies that held
// credentials.
void wipe(std::string& s);
// Wipes a request's headers (a session or bearer token) and its body (a
// client secret), once it is sent.
void wipeRequest(http::Request& request);
// Wipes every string in a parsed document.
void wipeStrings(jsonio::Value& doc);

}  // namespace korvane::cloudapi
