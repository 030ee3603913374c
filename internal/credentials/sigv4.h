// Signature Version 4, the request signing of AWS: the KMS requests and
// STS's AssumeRole are signed with it, and Google's AWS-sourced external
// accounts present a GetCallerIdentity request signed with it. It lives with
// the AWS credential it signs with, as a bearer token lives with its hook.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/http/http.h"
#include "internal/secret/secret.h"

namespace korvane::credentials {

// Adds Host, X-Amz-Date, X-Amz-Security-Token (only with a session token)
// and Authorization to a finished request; body is exactly what is sent.
void signV4(http::Request& request, std::string_view body, std::string_view region,
            std::string_view service, std::string_view access_key_id,
            const secret::Bytes& secret_access_key, const secret::Bytes& session_token,
            std::chrono::system_clock::time_point now);

struct canonicalHeaders {
  std::string signed_headers;  // "content-type;host;..."
  std::string block;           // "name:value\n" per header
};
canonicalHeaders canonicalHeaderSet(const http::Request& request);
std::string canonicalQuery(const http::Request& request);
std::string canonicalURI(const http::Request& request);
std::string rfc3986Escape(std::string_view text);
std::string deriveSigningKey(const secret::Bytes& secret_access_key, std::string_view date_stamp,
                             std::string_view region, std::string_view service);
std::string hmacSHA256(std::string_view key, std::string_view message);

}  // namespace korvane::credentials
