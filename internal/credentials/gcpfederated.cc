/*
 * Makes access tokens from the credential files that take more than a plain grant: external
 * accounts, workforce users and impersonated service accounts. readFederatedMembers checks the
 * JSON's shape and fills one struct for its type. The token functions then obtain a proof of
 * identity (an AWS signature, a file, a URL's answer, an executable's output, a signed assertion
 * or a refreshed token), trade it at a Google service and, if asked, trade the result for a
 * service account's token. URLs from the file pass a host check before a request or signature is
 * made for them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/credentials/aws.h"
#include "internal/credentials/gcp.h"
#include "internal/credentials/helper.h"
#include "internal/credentials/report.h"
#include "internal/credentials/sigv4.h"
#include "internal/credentials/sts.h"
#include "internal/credentials/tokens.h"
#include "internal/crypto/crypto.h"
#include "internal/jsonio/value.h"
#include "internal/text/percent.h"
#include "internal/text/text.h"

namespace korvane::credentials {
namespace {

constexpr std::string_view kSTSName = "Google's security token service";
constexpr std::string_view kIAMName = "the IAM credentials service";
constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
// A view of a string literal, so data() ends in a NUL and can be passed to envValue as it is.
constexpr std::string_view kAllowExecutables = "GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES";
constexpr std::string_view kIAMAudience = "https://iamcredentials.googleapis.com/";
// An executable's own limit when the file names none, and the bounds of one
// it names.
constexpr int64_t kDefaultExecutableMillis = 30000;
// Both bounds are allowed values: 5000 and 120000 pass, 4999 and 120001 do not. Zero is let
// through separately and means the default of 30000.
constexpr int64_t kMinExecutableMillis = 5000;
constexpr int64_t kMaxExecutableMillis = 120000;

// An HTTP field name (RFC 9110's token).
bool headerName(std::string_view name) {
  // An empty name is refused first, because all_of is true for an empty range. A colon, blank or
  // line break in a name would change how the header line is read.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return text::AsciiIsAlnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// An object member or null, worded as this file's other refusals are.
errors::Status readObject(const jsonio::Value& doc, std::string_view name,
                          const jsonio::Value*& out) {
  // Cleared before reading, so callers can test the pointer for null to learn that the member gave
  // no object.
  out = nullptr;
  if (jsonio::ReadObject(doc, name, out).ok()) return errors::Ok();
  return errors::Error(fmt::format("{}: not an object", name));
}

// An audience of a workforce pool, as google-auth tells one:
// //iam.googleapis.com/locations/<location>/workforcePools/…
bool workforcePool(std::string_view audience) {
  constexpr std::string_view kPrefix = "//iam.googleapis.com/locations/";
  if (!audience.starts_with(kPrefix)) return false;
  audience.remove_prefix(kPrefix.size());
  // For //iam.googleapis.com/locations/global/workforcePools/p the text left is
  // global/workforcePools/p and the slash is at 6. A slash at 0 would mean an empty location,
  // which is refused. Audiences under /projects/ have already failed the prefix test.
  const size_t slash = audience.find('/');
  return slash != 0 && slash != std::string_view::npos &&
         audience.substr(slash).starts_with("/workforcePools/");
}

// One DNS label, as google-auth's patterns match it: no dot, blank or slash.
bool oneLabel(std::string_view s) {
  return !s.empty() && s.find_first_of("./\\ \t\r\n") == std::string_view::npos;
}

// The hosts google-auth lets a credential file name for one of Google's
// services ("sts", "iamcredentials") under googleapis.com: the global name,
// a location or private-endpoint label before or after it
// (<label>.sts, sts.<label>, <label>-sts, sts-<label>.p), each also under
// mtls.googleapis.com.
bool googleServiceHost(std::string host, std::string_view service) {
  // Host names ignore case, so all comparisons below work on a lower-case copy. That copy must
  // outlive name, which is only a view into it.
  host = text::AsciiStrToLower(host);
  constexpr std::string_view kDomain = ".googleapis.com";
  std::string_view name = host;
  if (!name.ends_with(kDomain)) return false;
  name.remove_suffix(kDomain.size());
  // Five characters are .mtls, so us-east1.sts.mtls becomes us-east1.sts and the same forms below
  // cover both domains.
  if (name.ends_with(".mtls")) name.remove_suffix(5);
  if (name == service) return true;
  const std::string dot_after = std::string(service) + ".";
  const std::string dash_after = std::string(service) + "-";
  const std::string dot_before = "." + std::string(service);
  const std::string dash_before = "-" + std::string(service);
  // The separator is part of each pattern, so a name such as mysts matches no form. The remainder
  // must be a single label: us-east1.sts gives us-east1 and passes, a.b.sts gives a.b and fails.
  if (name.starts_with(dot_after)) return oneLabel(name.substr(dot_after.size()));
  if (name.ends_with(dot_before)) return oneLabel(name.substr(0, name.size() - dot_before.size()));
  if (name.ends_with(dash_before)) {
    return oneLabel(name.substr(0, name.size() - dash_before.size()));
  }
  if (name.starts_with(dash_after) && name.ends_with(".p")) {
    // For sts-eu.p the length is 8 - 4 - 2 = 2, which leaves eu. The prefix ends in a hyphen and
    // the suffix starts with a dot, so they cannot overlap and the subtraction cannot wrap; sts-.p
    // leaves nothing and is refused.
    return oneLabel(name.substr(dash_after.size(), name.size() - dash_after.size() - 2));
  }
  return false;
}

// The hosts named, comma-separated, in a variable of korvane's own.
bool namedInVariable(std::string_view variable, std::string_view host) {
  // Copied into a std::string because a string_view need not end in a NUL, and envValue is given a
  // C string.
  std::string_view list = envValue(std::string(variable).c_str());
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = text::TrimSpace(list.substr(0, comma));
    // With no comma left, the entry is the whole remainder and the list becomes empty, which ends
    // the loop. For "one, Two," the entries are one and Two, and the trailing comma adds none.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Empty entries are skipped, so a doubled comma cannot match an empty host.
    if (!entry.empty() && text::AsciiStrToLower(entry) == text::AsciiStrToLower(host)) return true;
  }
  return false;
}

// Where a URL from the file may lead: an exchange only to the Google
// service it is for; the subject token only to a metadata service's
// address (plain http, where platforms hand it out) or to a host the
// operator named in kSubjectTokenHosts. A crafted file gets nothing sent
// elsewhere.
enum class fileURLKind { kTokenExchange, kImpersonation, kSubjectToken, kAWSMetadata };

// Judges a URL in two steps: its form first, then its host against the rule for kind. The
// destination returned is what callers send to, so a caller that needs an address to use has to
// pass the check to get one.
errors::Result<destination> fileURL(std::string_view what, std::string_view url, fileURLKind kind) {
  auto parts = http::SplitURL(url);
  // The two kinds exempt from https are those that may lead to a metadata service, which is
  // reached over plain http. Their schemes are looked at again in the switch.
  if (!parts.ok() || parts->host.empty() ||
      (!url.starts_with("https://") && kind != fileURLKind::kSubjectToken &&
       kind != fileURLKind::kAWSMetadata)) {
    return errors::Error(
        fmt::format("kms: the credential file's {} is {}, and a token is sent only to an https URL",
                    what, text::Quote(url)));
  }
  const std::string host = hostOf(url);
  // An explicit :443 names the same place as none.
  std::string bare = host;
  // The four characters are :443, so sts.googleapis.com:443 is compared as sts.googleapis.com.
  // Another port stays in the name, and googleServiceHost then refuses it because the domain is no
  // longer at the end.
  if (url.starts_with("https://") && bare.ends_with(":443")) bare.resize(bare.size() - 4);
  // Compares the full host, port included, with the federation hosts listed in outside().
  const auto stand_in = [&host] {
    const auto& hosts = outside().gcp_federation_hosts;
    return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
  };
  // Starts as refused, so a kind passes only where its own case says so.
  bool allowed = false;
  std::string_view rule;
  switch (kind) {
    case fileURLKind::kTokenExchange:
      allowed = googleServiceHost(bare, "sts") || stand_in();
      rule =
          "Google's security token service (sts.googleapis.com and its regional and private "
          "forms)";
      break;
    case fileURLKind::kImpersonation:
      allowed = googleServiceHost(bare, "iamcredentials") || stand_in();
      rule =
          "the IAM credentials service (iamcredentials.googleapis.com and its regional and "
          "private forms)";
      break;
    case fileURLKind::kSubjectToken:
      // The metadata addresses count only for http URLs. An https URL of this kind has to be named
      // in the variable.
      if (url.starts_with("http://")) {
        for (const std::string& base :
             {outside().aws_imds, outside().azure_imds, outside().gcp_metadata}) {
          allowed = allowed || hostOf(base) == host;
        }
      }
      // Tried both ways so an operator may write the default port or leave it out: for idp:443
      // over https, the entries idp and idp:443 both match.
      allowed = allowed || namedInVariable(kSubjectTokenHosts, bare) ||
                namedInVariable(kSubjectTokenHosts, host);
      rule = "a metadata service or a host named in KORVANE_SUBJECT_TOKEN_HOSTS";
      break;
    case fileURLKind::kAWSMetadata:
      // google-auth's own rule: the instance metadata service, nothing else.
      allowed = url.starts_with("http://") && hostOf(outside().aws_imds) == host;
      rule = "the AWS instance metadata service";
      break;
  }
  if (!allowed) {
    return errors::Error(fmt::format(
        "kms: the credential file's {} is {}, and its secrets go only to {}. That is checked "
        "because a credential file decides where tokens are sent",
        what, text::Quote(url), rule));
  }
  return at(url);
}

// The subject token as the file's format says: the whole text, or one
// member of a JSON object.
errors::Result<secret::Bytes> formatted(const gcpExternalAccount& account, secret::Bytes raw,
                                        std::string_view from) {
  // An unset format means text. Only trailing whitespace is removed, such as the newline at a
  // file's end; leading characters stay part of the token.
  if (account.format_type.empty() || account.format_type == "text") {
    while (!raw.empty() && text::AsciiIsSpace(raw.view().back())) raw.pop_back();
    // Tested after trimming, so a source holding only blanks is reported here and not sent as an
    // empty token.
    if (raw.empty())
      return errors::Error(fmt::format("kms: the subject token from {} is empty", from));
    return raw;
  }
  secret::Bytes token;
  // readFederatedMembers accepts no format but text and json, and demands a field name with json,
  // so field_name is set by the time this runs.
  const errors::Status decoded =
      decodeJSONString(raw.view(), [&](const jsonio::Value& doc) -> errors::Status {
        if (!doc.is_object()) return errors::Error("not a JSON object");
        return jsonio::ReadSecret(doc, account.field_name, token);
      });
  if (!decoded.ok()) {
    return errors::Format("kms: the subject token from {} is not the JSON the file says: {}", from,
                          decoded.error());
  }
  if (token.empty()) {
    return errors::Error(fmt::format("kms: the subject token from {} has no {}", from,
                                     text::Quote(account.field_name)));
  }
  return token;
}

errors::Result<secret::Bytes> subjectFromURL(const context::Context& ctx,
                                             const gcpExternalAccount& account) {
  // gcpExternalAccountToken has checked this URL already; the call is repeated here for the
  // destination it returns.
  ASSIGN_OR_RETURN(destination to,
                   fileURL("credential_source.url", account.url, fileURLKind::kSubjectToken));
  http::Request request{
      .method = "GET", .url = to.url, .headers = {}, .body = {}, .expected_host = to.host};
  for (const auto& [name, value] : account.headers) http::SetHeader(request.headers, name, value);
  // The file's headers may carry a credential, so a request with headers is reported as one that
  // sent a secret.
  if (!account.headers.empty()) reportSecretSent("the subject token URL", to.host);
  auto answer = sharedClient(/*direct=*/account.url.starts_with("http://")).Exchange(ctx, request);
  if (!answer.ok()) {
    if (const auto* refusal = errors::As<http::StatusError>(answer.error())) {
      // The workload's own endpoint is not a store: its refusal is not
      // waited out and asked again.
      return errors::Error(
          newAPIError("the subject token URL", refusal->status, refusal->body).Text());
    }
    return errors::Format("kms: fetching the subject token from {}: {}", text::Quote(account.url),
                          answer.error());
  }
  secret::Bytes raw(answer->body);
  // The plain body is cleared as soon as the secret copy exists, ahead of the length test, so an
  // overlong answer is wiped as well.
  wipe(answer->body);
  if (raw.size() > kMaxTokenFile) {
    return errors::Error(fmt::format("kms: the subject token from {} is longer than {} bytes",
                                     text::Quote(account.url), kMaxTokenFile));
  }
  return formatted(account, std::move(raw), "credential_source.url");
}

// The executable's answer: version 1, success, and the token of its type.
errors::Result<secret::Bytes> subjectFromExecutable(const context::Context& ctx,
                                                    const gcpExternalAccount& account) {
  // Consent must come from the environment, since the file itself names the command. The value has
  // to be exactly 1: an unset variable or a value like true refuses.
  if (envValue(kAllowExecutables.data()) != "1") {
    return errors::Error(fmt::format(
        "kms: the credential file names an executable to run for its subject token, and "
        "executables run only with {}=1 in the environment",
        kAllowExecutables));
  }
  auto argv = splitCommandLine(account.command);
  if (!argv.ok())
    return errors::Format("kms: credential_source.executable.command: {}", argv.error());
  // Tells the executable which audience and token type are wanted, and with INTERACTIVE=0 that it
  // must not prompt.
  std::vector<std::string> env = {
      "GOOGLE_EXTERNAL_ACCOUNT_AUDIENCE=" + account.audience,
      "GOOGLE_EXTERNAL_ACCOUNT_TOKEN_TYPE=" + account.subject_token_type,
      "GOOGLE_EXTERNAL_ACCOUNT_INTERACTIVE=0"};
  if (!account.impersonation_url.empty()) {
    env.push_back("GOOGLE_EXTERNAL_ACCOUNT_IMPERSONATED_EMAIL=" +
                  serviceAccountOf(account.impersonation_url));
  }
  // Zero stands for no limit named in the file. Other values were held to the bounds when the file
  // was read.
  const int64_t millis =
      account.timeout_millis == 0 ? kDefaultExecutableMillis : account.timeout_millis;
  const context::Cancellable limited = context::WithTimeout(ctx, std::chrono::milliseconds(millis));
  ASSIGN_OR_RETURN(secret::Bytes output,
                   runHelper(limited.context(), "the credential file's executable",
                             helperCloud::kGoogle, *argv, env));
  int64_t version = 0;
  // Starts false and changes only for a JSON boolean, so a missing member or the string "true"
  // counts as failure.
  bool success = false;
  std::string token_type, code, message;
  secret::Bytes id_token, saml;
  const errors::Status decoded =
      decodeJSONString(output.view(), [&](const jsonio::Value& doc) -> errors::Status {
        if (!doc.is_object()) return errors::Error("not a JSON object");
        RETURN_IF_ERROR(jsonio::ReadInteger(doc, "version", version));
        if (auto it = doc.find("success"); it != doc.end() && it->is_boolean())
          success = it->get<bool>();
        RETURN_IF_ERROR(jsonio::ReadString(doc, "token_type", token_type));
        RETURN_IF_ERROR(jsonio::ReadString(doc, "code", code));
        RETURN_IF_ERROR(jsonio::ReadString(doc, "message", message));
        RETURN_IF_ERROR(jsonio::ReadSecret(doc, "id_token", id_token));
        return jsonio::ReadSecret(doc, "saml_response", saml);
      });
  if (!decoded.ok()) {
    return errors::Format(
        "kms: the credential file's executable printed something other than its "
        "answer JSON: {}",
        decoded.error());
  }
  // Judged before success, because the meaning of the other members depends on the version. If the
  // answer gives none, the starting 0 is refused here.
  if (version != 1) {
    return errors::Error(fmt::format(
        "kms: the credential file's executable printed version {}, and korvane reads version 1",
        version));
  }
  // The code and message are the program's own words, so control characters are escaped before
  // they can reach a terminal or log.
  if (!success) {
    return errors::Error(text::EscapeControls(
        fmt::format("kms: the credential file's executable failed: {}: {}", code, message), false));
  }
  // The suffix picks the member to read: urn:ietf:params:oauth:token-type:saml2 takes
  // saml_response, and other types take id_token.
  secret::Bytes& token = token_type.ends_with(":saml2") ? saml : id_token;
  if (token.empty()) {
    return errors::Error("kms: the credential file's executable printed no token");
  }
  // The name is a reference, which a return statement does not move from by itself, hence the
  // explicit move.
  return std::move(token);
}

// One of the AWS instance metadata service's answers, at a URL the file
// names (held to the service's address).
errors::Result<std::string> awsMetadata(const context::Context& ctx, std::string method,
                                        std::string_view what, std::string_view url,
                                        http::Headers headers) {
  // Checked on every call, including the role document's address, which is put together from the
  // file's url and a name the service returned.
  ASSIGN_OR_RETURN(destination to, fileURL(what, url, fileURLKind::kAWSMetadata));
  // Both callbacks hold this string by reference, so it has to live until fetchMetadata returns.
  const std::string shown(what);
  return fetchMetadata(
      ctx, std::move(method), to, std::move(headers),
      {.unanswered =
           [&shown](const errors::Error& why) {
             return errors::Format(
                 "kms: asking the AWS instance metadata service for the credential file's {}: {}",
                 shown, why);
           },
       .refused =
           [&shown](long status, std::string_view) {
             return errors::Error(
                 fmt::format("kms: the AWS instance metadata service answered {} for the "
                             "credential file's {}",
                             status, shown));
           }});
}

// A region as AWS names them: it becomes part of the signed host name.
bool awsRegionName(std::string_view region) {
  // At most 63 characters with no hyphen at either end, as for a DNS label. A dot or slash is
  // refused too, since it would change which host the finished name points to.
  return !region.empty() && region.size() <= 63 && region.front() != '-' && region.back() != '-' &&
         region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") ==
             std::string_view::npos;
}

// The role's credential as the metadata service hands it out at the file's
// url: the role's name there, then its document.
errors::Result<awsCredential> awsRoleCredential(const context::Context& ctx,
                                                const gcpAWSSource& aws,
                                                const http::Headers& session) {
  ASSIGN_OR_RETURN(std::string roles,
                   awsMetadata(ctx, "GET", "credential_source.url", aws.url, session));
  std::string_view role = text::TrimSpace(roles);
  // Only the first line counts: an answer of "a\nb" gives a. Without a newline, find returns npos
  // and the whole text is kept.
  role = text::TrimSpace(role.substr(0, role.find('\n')));
  if (role.empty()) {
    return errors::Error(
        "kms: the AWS instance metadata service names no role at the credential file's "
        "credential_source.url, and AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set");
  }
  // Trailing slashes are dropped so that the join below puts exactly one between the url and the
  // role.
  std::string base = aws.url;
  while (base.ends_with('/')) base.pop_back();
  ASSIGN_OR_RETURN(std::string document,
                   awsMetadata(ctx, "GET", "credential_source.url",
                               base + "/" + pathSegmentEscape(role), session));
  awsCredential found;
  const errors::Status decoded =
      decodeJSONString(document, [&](const jsonio::Value& doc) -> errors::Status {
        RETURN_IF_ERROR(jsonio::ReadString(doc, "AccessKeyId", found.accessKeyID));
        RETURN_IF_ERROR(jsonio::ReadSecret(doc, "SecretAccessKey", found.secretAccessKey));
        return jsonio::ReadSecret(doc, "Token", found.sessionToken);
      });
  // The text holds the secret key, so it is wiped before the checks, whichever way they turn out.
  wipe(document);
  // A session token is not demanded here; only the key id and the secret key are.
  if (!decoded.ok() || found.accessKeyID.empty() || found.secretAccessKey.empty()) {
    return errors::Error(
        "kms: the AWS instance metadata service returned no usable credential for the role");
  }
  return found;
}

// An AWS source is tested first because its url is kept in account.aws. For the others exactly one
// source is set, so the order of the tests does not matter. gcpExternalAccountToken runs an
// executable itself and calls this only when no command is set.
errors::Result<secret::Bytes> subjectToken(const context::Context& ctx,
                                           const gcpExternalAccount& account) {
  if (account.aws) return gcpAWSSubjectToken(ctx, account);
  if (!account.file.empty()) {
    ASSIGN_OR_RETURN(secret::Bytes raw, readTokenFile(ctx, "credential_source.file", account.file));
    return formatted(account, std::move(raw), "credential_source.file");
  }
  if (!account.url.empty()) return subjectFromURL(ctx, account);
  return subjectFromExecutable(ctx, account);
}

// Shows bearer to the IAM credentials service and gets a token for the service account named in
// url. It is the last step for both external accounts and impersonated ones.
errors::Result<bearerToken> impersonate(const context::Context& ctx, std::string_view url,
                                        const std::vector<std::string>& delegates,
                                        const secret::Bytes& bearer) {
  ASSIGN_OR_RETURN(destination to,
                   fileURL("service_account_impersonation_url", url, fileURLKind::kImpersonation));
  jsonio::Value request = {{"scope", jsonio::Value::array({kCloudPlatformScope})}};
  // Left out when there are none, so a direct impersonation sends no empty list.
  if (!delegates.empty()) request["delegates"] = delegates;
  bearerToken token;
  std::string expire_time;
  RETURN_IF_ERROR(postJSON(
      ctx, kIAMName, to, request,
      [&bearer, &to](http::Request& req, std::string_view) {
        http::SetHeader(req.headers, "Authorization", "Bearer " + std::string(bearer.view()));
        reportSecretSent(kIAMName, to.host);
        return errors::Ok();
      },
      [&token, &expire_time](const jsonio::Value& doc) -> errors::Status {
        errors::Status expiry = jsonio::ReadString(doc, "expireTime", expire_time);
        if (!expiry.ok()) return expiry;
        return jsonio::ReadSecret(doc, "accessToken", token.value);
      }));
  if (token.value.empty())
    return errors::Error("kms: the IAM credentials service returned no accessToken");
  // A time that does not parse leaves the expiry unset and does not fail the call, because the
  // token itself has arrived.
  if (auto when = text::ParseRFC3339(expire_time); when.ok()) token.expires = *when;
  return token;
}

}  // namespace

// Gives only the verdict of the check used for token exchanges; the message saying why a URL was
// refused is dropped.
bool googleExchangeURLAllowed(std::string_view url) {
  return fileURL("token_url", url, fileURLKind::kTokenExchange).ok();
}

std::string serviceAccountOf(std::string_view url) {
  const size_t at = url.find("/serviceAccounts/");
  if (at == std::string_view::npos) return text::EscapeControls(url, false);
  // The 17 characters are the marker /serviceAccounts/ itself. A rest of name:generateAccessToken
  // then ends at the colon and gives name; without a colon all of it is kept.
  std::string_view email = url.substr(at + 17);
  return text::EscapeControls(email.substr(0, email.find(':')), false);
}

std::string describeExternal(const gcpExternalAccount& account) {
  // Tests the sources in the order subjectToken does, so the description names the one that is
  // used.
  const char* from = account.aws             ? "AWS"
                     : !account.file.empty() ? "file"
                     : !account.url.empty()  ? "url"
                                             : "executable";
  std::string out = fmt::format("external account, subject token from {}", from);
  if (!account.impersonation_url.empty()) {
    out += fmt::format(", impersonating {}", serviceAccountOf(account.impersonation_url));
  }
  return text::EscapeControls(out, false);
}

// Acts on three types and leaves file untouched for the rest, which is not an error. Each branch
// builds a local struct and moves it into file only when its checks have passed, so a part that is
// set has the members its type demands.
errors::Status readFederatedMembers(const jsonio::Value& doc, gcpCredentialFile& file) {
  std::string type;
  RETURN_IF_ERROR(jsonio::ReadString(doc, "type", type));
  if (type == "impersonated_service_account") {
    gcpImpersonation imp;
    RETURN_IF_ERROR(jsonio::ReadString(doc, "service_account_impersonation_url", imp.url));
    RETURN_IF_ERROR(jsonio::ReadStrings(doc, "delegates", imp.delegates));
    const jsonio::Value* source = nullptr;
    RETURN_IF_ERROR(readObject(doc, "source_credentials", source));
    if (source == nullptr || imp.url.empty()) {
      return errors::Error(
          "an impersonated_service_account needs source_credentials and "
          "service_account_impersonation_url");
    }
    // The inner type is not judged here; gcpImpersonatedToken refuses the kinds it cannot use.
    RETURN_IF_ERROR(readAccountMembers(*source, imp.source));
    file.impersonation = std::move(imp);
    return errors::Ok();
  }
  if (type == "external_account_authorized_user") {
    gcpExternalUser user;
    RETURN_IF_ERROR(jsonio::ReadString(doc, "audience", user.audience));
    RETURN_IF_ERROR(jsonio::ReadString(doc, "client_id", user.client_id));
    RETURN_IF_ERROR(jsonio::ReadSecret(doc, "client_secret", user.client_secret));
    RETURN_IF_ERROR(jsonio::ReadSecret(doc, "refresh_token", user.refresh_token));
    RETURN_IF_ERROR(jsonio::ReadString(doc, "token_url", user.token_url));
    // Without any one of these the refresh grant cannot be made. The audience is read but not
    // demanded.
    if (user.refresh_token.empty() || user.token_url.empty() || user.client_id.empty() ||
        user.client_secret.empty()) {
      return errors::Error(
          "an external_account_authorized_user needs refresh_token, token_url, client_id and "
          "client_secret; run `gcloud auth application-default login --login-config=…` again");
    }
    file.external_user = std::move(user);
    return errors::Ok();
  }
  if (type != "external_account") return errors::Ok();
  gcpExternalAccount ext;
  RETURN_IF_ERROR(jsonio::ReadString(doc, "audience", ext.audience));
  RETURN_IF_ERROR(jsonio::ReadString(doc, "subject_token_type", ext.subject_token_type));
  RETURN_IF_ERROR(jsonio::ReadString(doc, "token_url", ext.token_url));
  RETURN_IF_ERROR(
      jsonio::ReadString(doc, "service_account_impersonation_url", ext.impersonation_url));
  RETURN_IF_ERROR(
      jsonio::ReadString(doc, "workforce_pool_user_project", ext.workforce_pool_user_project));
  // The project is billed only for workforce exchanges, so with another audience the setting is
  // refused, not silently ignored.
  if (!ext.workforce_pool_user_project.empty() && !workforcePool(ext.audience)) {
    return errors::Error(
        "workforce_pool_user_project is set, and the audience is not a workforce pool's");
  }
  const jsonio::Value* source = nullptr;
  RETURN_IF_ERROR(readObject(doc, "credential_source", source));
  if (ext.audience.empty() || ext.subject_token_type.empty() || ext.token_url.empty() ||
      source == nullptr) {
    return errors::Error(
        "an external_account needs audience, subject_token_type, token_url and "
        "credential_source");
  }
  std::string environment;
  // Decides how the rest of credential_source is read, because url means a role's address with AWS
  // and a token's address without it.
  RETURN_IF_ERROR(jsonio::ReadString(*source, "environment_id", environment));
  if (!environment.empty()) {
    // An AWS-sourced account signs a GetCallerIdentity request; its url is
    // where the role's credential is, never the token itself.
    if (environment != "aws1") {
      return errors::Error(fmt::format(
          "credential_source.environment_id is {}, and korvane reads aws1 only, as google-auth "
          "does",
          text::Quote(environment)));
    }
    gcpAWSSource aws;
    RETURN_IF_ERROR(jsonio::ReadString(*source, "region_url", aws.region_url));
    RETURN_IF_ERROR(jsonio::ReadString(*source, "url", aws.url));
    RETURN_IF_ERROR(
        jsonio::ReadString(*source, "imdsv2_session_token_url", aws.imdsv2_session_token_url));
    RETURN_IF_ERROR(
        jsonio::ReadString(*source, "regional_cred_verification_url", aws.verification_url));
    // The one AWS member that has no substitute. The region and the keys can come from the
    // environment, so their urls may be missing until gcpAWSSubjectToken finds it needs them.
    if (aws.verification_url.empty()) {
      return errors::Error(
          "credential_source: an aws1 source needs regional_cred_verification_url");
    }
    ext.aws = std::move(aws);
    file.external = std::move(ext);
    // Returns before the file, headers, format and executable members, which play no part for an
    // AWS source.
    return errors::Ok();
  }
  RETURN_IF_ERROR(jsonio::ReadString(*source, "file", ext.file));
  RETURN_IF_ERROR(jsonio::ReadString(*source, "url", ext.url));
  const jsonio::Value* headers = nullptr;
  RETURN_IF_ERROR(readObject(*source, "headers", headers));
  // One message for every header problem, without quoting the header, because its value may be a
  // credential.
  const errors::Error bad_header(
      "credential_source.headers: each must be a valid header with text");
  std::vector<std::pair<std::string, std::string>> header_list;
  if (!jsonio::ReadStringMap(*source, "headers", header_list).ok()) return bad_header;
  for (auto& [name, value] : header_list) {
    // A line break in a value would end the header and start another of the file's choosing.
    if (!headerName(name) || value.find_first_of("\r\n") != std::string::npos) return bad_header;
    ext.headers.emplace_back(std::move(name), std::move(value));
  }
  const jsonio::Value* format = nullptr;
  RETURN_IF_ERROR(readObject(*source, "format", format));
  if (format != nullptr) {
    RETURN_IF_ERROR(jsonio::ReadString(*format, "type", ext.format_type));
    RETURN_IF_ERROR(jsonio::ReadString(*format, "subject_token_field_name", ext.field_name));
  }
  if (ext.format_type != "" && ext.format_type != "text" && ext.format_type != "json") {
    return errors::Error("credential_source.format.type: neither text nor json");
  }
  if (ext.format_type == "json" && ext.field_name.empty()) {
    return errors::Error("credential_source.format: json without subject_token_field_name");
  }
  const jsonio::Value* executable = nullptr;
  RETURN_IF_ERROR(readObject(*source, "executable", executable));
  if (executable != nullptr) {
    RETURN_IF_ERROR(jsonio::ReadString(*executable, "command", ext.command));
    RETURN_IF_ERROR(jsonio::ReadInteger(*executable, "timeout_millis", ext.timeout_millis));
    if (ext.command.empty()) return errors::Error("credential_source.executable: no command");
    // Zero skips the bounds and later becomes the default limit.
    if (ext.timeout_millis != 0 &&
        (ext.timeout_millis < kMinExecutableMillis || ext.timeout_millis > kMaxExecutableMillis)) {
      return errors::Error(
          fmt::format("credential_source.executable.timeout_millis: not between {} and {}",
                      kMinExecutableMillis, kMaxExecutableMillis));
    }
  }
  // Each test counts as 0 or 1, so a file and a url together give 2, no source gives 0, and both
  // are refused. The token code depends on this to find a single source.
  if (int(!ext.file.empty()) + int(!ext.url.empty()) + int(!ext.command.empty()) != 1) {
    return errors::Error("credential_source: exactly one of file, url and executable is needed");
  }
  file.external = std::move(ext);
  return errors::Ok();
}

// Works in a fixed order: check the destinations, get the subject token, exchange it, then
// impersonate if the file says so. Each network step has kTokenTimeout to itself, and
// kChainTimeout caps them together.
errors::Result<bearerToken> gcpExternalAccountToken(const context::Context& ctx,
                                                    const gcpExternalAccount& account) {
  // Every place the file sends a secret is checked before anything is read,
  // run or sent.
  ASSIGN_OR_RETURN(const destination to,
                   fileURL("token_url", account.token_url, fileURLKind::kTokenExchange));
  std::vector<std::pair<std::string_view, std::string_view>> checks;
  if (!account.impersonation_url.empty()) {
    checks.emplace_back("service_account_impersonation_url", account.impersonation_url);
  }
  if (!account.url.empty() && !account.aws)
    checks.emplace_back("credential_source.url", account.url);
  for (const auto& [what, url] : checks) {
    // The label doubles as the selector, so the strings put into checks above have to match this
    // comparison exactly.
    auto checked = fileURL(
        what, url,
        what == "credential_source.url" ? fileURLKind::kSubjectToken : fileURLKind::kImpersonation);
    if (!checked.ok()) return std::move(checked).error();
  }
  // The verification URL is not in this list: it may hold a {region} placeholder, so
  // gcpAWSSubjectToken checks it once the region is known.
  if (account.aws) {
    for (const auto& [what, url] :
         {std::pair<std::string_view, std::string_view>{"credential_source.url", account.aws->url},
          {"credential_source.region_url", account.aws->region_url},
          {"credential_source.imdsv2_session_token_url", account.aws->imdsv2_session_token_url}}) {
      // These urls are optional, and one that is needed but missing is reported where it would be
      // used.
      if (url.empty()) continue;
      auto checked = fileURL(what, url, fileURLKind::kAWSMetadata);
      if (!checked.ok()) return std::move(checked).error();
    }
  }
  // The executable has its own limit; the exchanges share the chain's.
  secret::Bytes subject;
  // Run before the chain's clock starts, so a slow executable, which may take up to two minutes,
  // does not use up the time for the exchanges.
  if (!account.command.empty()) {
    ASSIGN_OR_RETURN(subject, subjectFromExecutable(ctx, account));
  }
  const context::Cancellable chain = context::WithTimeout(ctx, kChainTimeout);
  if (account.command.empty()) {
    const context::Cancellable step = context::WithTimeout(chain.context(), kTokenTimeout);
    ASSIGN_OR_RETURN(subject, subjectToken(step.context(), account));
  }
  // A workforce pool bills the exchange to the user's project unless a
  // service account is impersonated, as google-auth sends it.
  std::string options;
  // With impersonation the setting is left unused, even if the file has it.
  if (!account.workforce_pool_user_project.empty() && account.impersonation_url.empty()) {
    auto written =
        jsonio::Write(jsonio::Value{{"userProject", account.workforce_pool_user_project}});
    if (!written.ok())
      return errors::Format("kms: encoding the exchange's options: {}", written.error());
    options = std::move(*written);
  }
  bearerToken federated;
  {
    // The inner scope ends this step's limit before impersonation starts one of its own.
    const context::Cancellable step = context::WithTimeout(chain.context(), kTokenTimeout);
    ASSIGN_OR_RETURN(
        federated,
        tokenGrant(step.context(), kSTSName, to,
                   {{"audience", account.audience},
                    {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                    {options.empty() ? "" : "options", options},
                    {"requested_token_type", "urn:ietf:params:oauth:token-type:access_token"},
                    {"scope", kCloudPlatformScope},
                    {"subject_token", subject.view()},
                    {"subject_token_type", account.subject_token_type}}));
  }
  if (account.impersonation_url.empty()) return federated;
  const context::Cancellable step = context::WithTimeout(chain.context(), kTokenTimeout);
  // The federated token serves only as the bearer here; the caller gets the service account's
  // token with that token's expiry. External accounts have no delegates, hence the empty list.
  return impersonate(step.context(), account.impersonation_url, {}, federated.value);
}

errors::Result<bearerToken> gcpImpersonatedToken(const context::Context& ctx,
                                                 const gcpImpersonation& impersonation) {
  const gcpServiceAccount& source = impersonation.source;
  const context::Cancellable chain = context::WithTimeout(ctx, kChainTimeout);
  secret::Bytes bearer;
  // Signing is local, so this branch takes no step limit from the chain.
  if (source.type == "service_account") {
    // Signed for the IAM credentials service, which is what it is shown to.
    ASSIGN_OR_RETURN(bearer, selfSignedJWT(source, kIAMAudience));
  } else if (source.type == "authorized_user" && !source.refresh_token.empty()) {
    const context::Cancellable step = context::WithTimeout(chain.context(), kTokenTimeout);
    ASSIGN_OR_RETURN(bearerToken refreshed, gcpRefreshedToken(step.context(), source));
    // Only the value is kept, since the refreshed token is used once, straight away.
    bearer = std::move(refreshed.value);
  } else {
    // Covers an authorized_user without a refresh token as well as other types, so a source that
    // is itself federated is not followed.
    return errors::Error(fmt::format(
        "kms: the impersonated_service_account's source_credentials are of type {}, and korvane "
        "reads a service_account or an authorized_user with a refresh_token there",
        text::Quote(source.type)));
  }
  const context::Cancellable step = context::WithTimeout(chain.context(), kTokenTimeout);
  return impersonate(step.context(), impersonation.url, impersonation.delegates, bearer);
}

errors::Result<bearerToken> gcpExternalUserToken(const context::Context& ctx,
                                                 const gcpExternalUser& user) {
  ASSIGN_OR_RETURN(const destination to,
                   fileURL("token_url", user.token_url, fileURLKind::kTokenExchange));
  // HTTP Basic joins id and secret with a colon before encoding. The joined text is built in
  // secret::Bytes, not in a plain string.
  secret::Bytes pair(user.client_id);
  pair.push_back(':');
  pair.append(user.client_secret.view());
  // The header is wiped once sent.
  return tokenGrant(ctx, kSTSName, to,
                    {{"grant_type", "refresh_token"}, {"refresh_token", user.refresh_token.view()}},
                    {{"Authorization", "Basic " + crypto::Base64Encode(pair.view())}});
}

// The subject token is a signed but unsent GetCallerIdentity request, written out as text. Google
// sends it to AWS, and the answer shows whose keys signed it. The order matters: region and keys
// first, then the host check, then the signature.
errors::Result<secret::Bytes> gcpAWSSubjectToken(const context::Context& ctx,
                                                 const gcpExternalAccount& account) {
  const gcpAWSSource& aws = *account.aws;
  // AWS_REGION wins over AWS_DEFAULT_REGION, and either spares a call to the metadata service.
  std::string region(envValue("AWS_REGION"));
  if (region.empty()) region = envValue("AWS_DEFAULT_REGION");
  // An error ends the call, while an empty optional means the environment holds no keys and the
  // role's credential is needed.
  ASSIGN_OR_RETURN(std::optional<awsCredential> credential, awsCredentialFromEnv());
  // The session token is asked for only when the service is needed.
  http::Headers session;
  if ((region.empty() || !credential) && !aws.imdsv2_session_token_url.empty()) {
    // The session service is asked with PUT and told how long the token should last, here 300
    // seconds, which only has to cover the few reads below.
    ASSIGN_OR_RETURN(std::string token,
                     awsMetadata(ctx, "PUT", "credential_source.imdsv2_session_token_url",
                                 aws.imdsv2_session_token_url,
                                 {{"X-aws-ec2-metadata-token-ttl-seconds", "300"}}));
    session.emplace_back("X-aws-ec2-metadata-token", std::string(text::TrimSpace(token)));
    wipe(token);
  }
  if (region.empty()) {
    if (aws.region_url.empty()) {
      return errors::Error(
          "kms: the credential file's AWS source has no region_url, and neither AWS_REGION nor "
          "AWS_DEFAULT_REGION is set");
    }
    ASSIGN_OR_RETURN(std::string zone, awsMetadata(ctx, "GET", "credential_source.region_url",
                                                   aws.region_url, session));
    // An availability zone is its region and one letter.
    std::string_view trimmed = text::TrimSpace(zone);
    // The zone us-east-1a becomes us-east-1. The test is needed because removing a character from
    // an empty view is undefined; an empty region then fails the check below.
    if (!trimmed.empty()) trimmed.remove_suffix(1);
    region = std::string(trimmed);
  }
  // Applied after both ways of finding the region, so a value from the environment is held to the
  // same form.
  if (!awsRegionName(region)) {
    return errors::Error(fmt::format(
        "kms: {} is not an AWS region (lower-case letters, digits and hyphens); it names the "
        "host the GetCallerIdentity request is signed for",
        text::Quote(region)));
  }
  if (!credential) {
    if (aws.url.empty()) {
      return errors::Error(
          "kms: the credential file's AWS source has no url for the role's credential, and "
          "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set");
    }
    ASSIGN_OR_RETURN(credential, awsRoleCredential(ctx, aws, session));
  }
  // The role's credential was the last thing read from the metadata service, so the session token
  // is cleared now.
  for (auto& header : session) wipe(header.second);
  std::string url = aws.verification_url;
  // Eight is the length of {region}, so sts.{region}.amazonaws.com becomes
  // sts.eu-west-1.amazonaws.com. The search restarts at the front but still ends, because a region
  // that passed awsRegionName has no braces to match again.
  for (size_t at = url.find("{region}"); at != std::string::npos; at = url.find("{region}")) {
    url.replace(at, 8, region);
  }
  // The signed request is only ever valid at STS of that region.
  const std::string host = text::AsciiStrToLower(hostOf(url));
  // Checked after the substitution, on the name that will be signed. The global STS host is
  // accepted beside the regional one.
  if (!url.starts_with("https://") || (host != awsSTSHost(region) && host != "sts.amazonaws.com")) {
    return errors::Error(fmt::format(
        "kms: the credential file's regional_cred_verification_url is {}, and korvane signs a "
        "GetCallerIdentity request only for https://{}",
        text::Quote(aws.verification_url), awsSTSHost(region)));
  }
  http::Request request{
      .method = "POST", .url = url, .headers = {}, .body = {}, .expected_host = host};
  // Set before signing so that the signature covers it, which ties the request to this audience.
  http::SetHeader(request.headers, "x-goog-cloud-target-resource", account.audience);
  signV4(request, "", region, "sts", credential->accessKeyID, credential->secretAccessKey,
         credential->sessionToken, std::chrono::system_clock::now());
  // The form google-auth serialises: headers as key/value pairs in name
  // order, the whole as compact JSON with sorted members, then URL-quoted.
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto& [name, value] : request.headers) {
    // Authorization keeps its capital and the other names are lowered. As capitals come before
    // small letters in byte order, it also leads the sorted list.
    headers.emplace_back(name == "Authorization" ? name : text::AsciiStrToLower(name),
                         std::move(value));
  }
  std::sort(headers.begin(), headers.end());
  jsonio::Value list = jsonio::Value::array();
  for (auto& [name, value] : headers) {
    list.push_back({{"key", name}, {"value", value}});
    // The list holds its own copy by now, so this one can be cleared.
    wipe(value);
  }
  jsonio::Value doc = {{"headers", std::move(list)}, {"method", "POST"}, {"url", url}};
  auto written = jsonio::Write(jsonio::SortedTable(doc));
  // The tree still holds the signature and session token, so it is wiped once written, before the
  // error test.
  wipeStrings(doc);
  if (!written.ok()) {
    return errors::Format("kms: encoding the signed GetCallerIdentity request: {}",
                          written.error());
  }
  secret::Bytes token;
  // Encodes the JSON as a URL-quoted value: { becomes %7B, a space becomes %20 and not a plus
  // sign, and slashes stay as they are.
  text::AppendPercentEncoded(token, *written, {.keep = "/", .space_as_plus = false});
  wipe(*written);
  return token;
}

}  // namespace korvane::credentials
