// AWS STS: AssumeRoleWithWebIdentity (an unsigned form) and AssumeRole
// (the same form signed with Signature Version 4 by the source credential)
// sent to the regional endpoint, and their XML answers, read with libxml2
// (loaded on first use) configured to load nothing, expand no entity and
// refuse any document type declaration.
#pragma once

#include <string>
#include <string_view>

#include "internal/context/context.h"
#include "internal/credentials/aws.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"

namespace korvane::credentials {

// Longest STS answer read; more is refused before it is parsed.
inline constexpr size_t kMaxSTSAnswer = 64 << 10;

// STS's endpoint host for a region: sts.<region>.amazonaws.com, and
// amazonaws.com.cn for the China regions.
std::string awsSTSHost(std::string_view region);

// The credential of an <action>Response (AssumeRoleWithWebIdentity unless
// said). A document that is not one, or lacks AccessKeyId, SecretAccessKey
// or SessionToken, is an error that quotes nothing of it.
errors::Result<awsCredential> parseSTSCredentials(
    std::string_view xml, std::string_view action = "AssumeRoleWithWebIdentity");

// "<Code>: <Message>" of an STS ErrorResponse, control characters escaped;
// "" when xml is not one.
std::string parseSTSError(std::string_view xml);

// Trades token for the role's temporary credential at region's STS endpoint
// (outside().aws_sts when set). session_name empty: korvane-<unix seconds>.
errors::Result<awsCredential> assumeRoleWithWebIdentity(const context::Context& ctx,
                                                        std::string_view region,
                                                        std::string_view role_arn,
                                                        std::string_view session_name,
                                                        const secret::Bytes& token);

// What AssumeRole is asked with besides the role: the session's name
// (korvane-<unix seconds> when empty), the role's external id and the
// session's length in seconds (STS's default when 0).
struct assumeRoleRequest {
  std::string role_arn;
  std::string session_name;
  std::string external_id;
  int64_t duration_seconds = 0;
};
// Assumes the role at region's STS endpoint (outside().aws_sts when set),
// the request signed with source.
errors::Result<awsCredential> assumeRole(const context::Context& ctx, std::string_view region,
                                         const assumeRoleRequest& role,
                                         const awsCredential& source);

}  // namespace korvane::credentials
