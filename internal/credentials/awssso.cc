// IAM Identity Center: the access token `aws sso login` cached is traded at
// the portal for the role's credential. korvane never logs in itself: no
// browser, no device code, no refresh of the cached token.
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "internal/credentials/aws.h"
#include "internal/credentials/cache.h"
#include "internal/credentials/sigv4.h"
#include "internal/credentials/tokens.h"
#include "internal/crypto/crypto.h"
#include "internal/jsonio/member.h"
#include "internal/jsonio/value.h"
#include "internal/sys/sys.h"
#include "internal/text/hex.h"
#include "internal/text/text.h"

namespace korvane::credentials {
namespace {

// Turns a profile's IAM Identity Center settings and the CLI's cached access token into a role
// credential. The settings are merged and checked first, because they decide both which cache file
// is read and which host is asked. The token is then read and its expiry checked, and only a token
// that passes is sent to the portal. Each stage returns its error at once, and failures that a new
// login can mend share one message naming the command to run.
constexpr std::string_view kPortal = "AWS IAM Identity Center";
// Longest cached token file read.
constexpr size_t kMaxTokenCache = 64 << 10;

// Two digits for each of the digest's 20 bytes, 40 in all. The digest serves only to find a file
// name.
std::string sha1Hex(std::string_view text) {
  std::string out;
  for (const uint8_t byte : crypto::SHA1(text)) text::AppendHex(out, byte, 2);
  return out;
}

// The portal settings of a profile, its sso-session's over its own.
struct portalSettings {
  std::string start_url;
  std::string region;
  std::string session;  // "" for the legacy keys in the profile itself
};

// On success start_url and region are both non-empty, region has passed validRegion, and the
// profile has an account and a role, so the caller doesn't check these again.
errors::Result<portalSettings> portalOf(const awsProfile& p) {
  portalSettings out{.start_url = std::string(p.value("sso_start_url")),
                     .region = std::string(p.value("sso_region")),
                     .session = std::string(p.value("sso_session"))};
  if (!out.session.empty()) {
    const auto& sessions = p.settings().sso_sessions;
    const auto it = sessions.find(out.session);
    // A named session must exist: the profile's own keys are not used in its place.
    if (it == sessions.end()) {
      return errors::Error(fmt::format(
          "kms: {} names the sso-session {}, and {} has no "
          "[sso-session {}] section",
          p.where("sso_session"), text::Quote(out.session), p.settings().config.path, out.session));
    }
    // The pointers aim into out, so the loop edits the result directly. With sso_region us-east-1
    // in the profile, a session without the key leaves us-east-1, and one with eu-west-1 is an
    // error; a profile without it takes the session's value.
    for (auto [key, value] : {std::pair<const char*, std::string*>{"sso_start_url", &out.start_url},
                              {"sso_region", &out.region}}) {
      const std::string_view from_session = sectionValue(it->second, key);
      if (from_session.empty()) continue;
      if (!value->empty() && *value != from_session) {
        return errors::Error(
            fmt::format("kms: {} sets {} to another value than its sso-session {} does",
                        p.where(key), key, text::Quote(out.session)));
      }
      *value = std::string(from_session);
    }
  }
  // Gathered before failing, so that one error names every missing key.
  std::vector<std::string_view> missing;
  if (out.start_url.empty()) missing.push_back("sso_start_url");
  if (out.region.empty()) missing.push_back("sso_region");
  if (!p.has("sso_account_id")) missing.push_back("sso_account_id");
  if (!p.has("sso_role_name")) missing.push_back("sso_role_name");
  if (!missing.empty()) {
    return errors::Error(fmt::format("kms: {} is set up for IAM Identity Center and lacks {}",
                                     p.where("sso_account_id"), fmt::join(missing, ", ")));
  }
  // The region becomes part of the host name the token is sent to, so it is checked before any
  // use.
  if (!validRegion(out.region)) {
    return errors::Error(fmt::format("kms: {} sets sso_region to {}, which is not an AWS region",
                                     p.where("sso_region"), text::Quote(out.region)));
  }
  return out;
}

// A cached expiresAt: RFC 3339, or with "UTC" in place of "Z" as older
// versions of the CLI wrote it.
std::optional<text::Time> cacheExpiry(std::string expires) {
  // For example 2024-05-01T10:00:00UTC becomes 2024-05-01T10:00:00Z, which the parser takes.
  if (expires.ends_with("UTC")) expires.replace(expires.size() - 3, 3, "Z");
  auto when = text::ParseRFC3339(expires);
  if (!when.ok()) return std::nullopt;
  return *when;
}

}  // namespace

errors::Result<foundCredential> awsSSOCredential(const context::Context& ctx,
                                                 const awsProfile& profile) {
  ASSIGN_OR_RETURN(portalSettings portal, portalOf(profile));
  // why is the rest of a sentence whose subject is the token, such as "has expired".
  const auto login = [&profile](std::string_view why) {
    return errors::Error(
        fmt::format("kms: the IAM Identity Center token for profile {} {}: run aws sso login "
                    "--profile {}",
                    profile.name(), why, profile.name()));
  };
  const std::string_view home = envValue("HOME");
  if (home.empty()) return login("cannot be found without HOME");
  // The CLI names the file by the session's name, or by the start URL for
  // a profile of the legacy keys.
  const std::string path =
      fmt::format("{}/.aws/sso/cache/{}.json", home,
                  sha1Hex(portal.session.empty() ? portal.start_url : portal.session));
  auto cached = sys::ReadSecretFile(path, kMaxTokenCache);
  if (!cached.ok()) {
    // Only an absent file is answered with the login advice; other read errors are reported as
    // they are.
    if (errors::Is(cached.error(), sys::ErrNotExist)) {
      return login(fmt::format("is not cached in {}", path));
    }
    return errors::Format("kms: reading {}: {}", path, cached.error());
  }
  secret::Bytes token;
  std::string expires;
  const errors::Status decoded =
      decodeJSONString(cached->view(), [&](const jsonio::Value& doc) -> errors::Status {
        if (!doc.is_object()) return errors::Error("not a JSON object");
        RETURN_IF_ERROR(jsonio::ReadSecret(doc, "accessToken", token));
        return jsonio::ReadString(doc, "expiresAt", expires);
      });
  if (!decoded.ok()) {
    return errors::Format("kms: {} is not a token cache this build can read: {}", path,
                          decoded.error());
  }
  // Catches empty values that decoded without an error.
  if (token.empty() || expires.empty()) return login(fmt::format("in {} is incomplete", path));
  const std::optional<text::Time> until = cacheExpiry(expires);
  if (!until) return login(fmt::format("in {} has an expiresAt that is not a time", path));
  // A token with exactly kExpiryMargin left already counts as expired, which leaves time for the
  // exchange below.
  if (timeLeft(*until, text::Time::Now()) <= kExpiryMargin) {
    return login(fmt::format("in {} has expired", path));
  }

  const std::string account(profile.value("sso_account_id"));
  const std::string role(profile.value("sso_role_name"));
  // Escaped because both come from the profile: an & in a role name would otherwise start another
  // query parameter.
  const std::string rest = fmt::format("/federation/credentials?account_id={}&role_name={}",
                                       rfc3986Escape(account), rfc3986Escape(role));
  // A configured aws_sso endpoint wins over the regional host. Otherwise us-east-1 gives
  // portal.sso.us-east-1.amazonaws.com, and cn-north-1 gives
  // portal.sso.cn-north-1.amazonaws.com.cn.
  const destination to =
      outside().aws_sso ? at(*outside().aws_sso, rest)
                        : atHost(fmt::format("portal.sso.{}.{}", portal.region,
                                             portal.region.starts_with("cn-") ? "amazonaws.com.cn"
                                                                              : "amazonaws.com"),
                                 rest);
  http::Request request{
      .method = "GET", .url = to.url, .headers = {}, .body = {}, .expected_host = to.host};
  http::SetHeader(request.headers, "x-amz-sso_bearer_token", std::string(token.view()));
  awsCredential found;
  int64_t expiration_ms = 0;
  const context::Cancellable limited = context::WithTimeout(ctx, kCredentialTimeout);
  // The callback fills found and expiration_ms in place, so after a failure they may be half set;
  // they are read only once fetched is ok.
  const errors::Status fetched = fetchInto(
      limited.context(), kPortal, request, [&](const jsonio::Value& doc) -> errors::Status {
        const jsonio::Value* credentials = jsonio::Member(doc, "roleCredentials");
        if (credentials == nullptr || !credentials->is_object()) {
          return errors::Error("the answer holds no roleCredentials");
        }
        RETURN_IF_ERROR(jsonio::ReadString(*credentials, "accessKeyId", found.accessKeyID));
        RETURN_IF_ERROR(jsonio::ReadSecret(*credentials, "secretAccessKey", found.secretAccessKey));
        RETURN_IF_ERROR(jsonio::ReadSecret(*credentials, "sessionToken", found.sessionToken));
        return jsonio::ReadInteger(*credentials, "expiration", expiration_ms);
      });
  // Done before fetched is examined, so that the header's copy of the token is wiped on the error
  // paths too.
  for (auto& header : request.headers) wipe(header.second);
  if (!fetched.ok()) {
    // A 401 means the portal did not accept the token although its cached expiry looked good, so a
    // new login is advised. Other errors pass through unchanged.
    if (const auto* refusal = errors::As<apiError>(fetched.error());
        refusal != nullptr && refusal->status == 401) {
      return login("was refused by the portal");
    }
    return fetched.error();
  }
  // Role credentials are temporary, and requests signed with them need the session token as well
  // as the key pair.
  if (found.accessKeyID.empty() || found.secretAccessKey.empty() || found.sessionToken.empty()) {
    return errors::Error(fmt::format("kms: {} returned an incomplete credential", kPortal));
  }
  // Zero, the starting value, or a negative number counts as no expiry given, and found.expiration
  // is then not set.
  if (expiration_ms > 0) {
    // The portal counts in milliseconds. The division drops the fraction, so 1700000000999 becomes
    // 1700000000, less than a second early and never late.
    const std::optional<text::Time> when = text::Time::FromUnix(expiration_ms / 1000, 0);
    // The limit here is zero, not kExpiryMargin: a credential with little time left is still
    // returned, with its expiry for the caller to judge.
    if (!when || timeLeft(*when, text::Time::Now()) <= std::chrono::nanoseconds::zero()) {
      return errors::Error(fmt::format("kms: {} returned a credential that has expired", kPortal));
    }
    found.expiration = when;
  }
  return foundCredential{std::move(found),
                         fmt::format("IAM Identity Center, profile {}, role {} in account {}",
                                     profile.name(), role, account)};
}

}  // namespace korvane::credentials
