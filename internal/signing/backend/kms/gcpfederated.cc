/*
 * Turns a parsed Google credential file, of the external-account or impersonating kind, into an
 * access token. readFederatedMembers fills the credential struct from JSON and refuses incomplete
 * or contradictory files; gcpExternalAccountToken and gcpImpersonatedToken later work from what it
 * stored. An external account's subject token comes from a file, a URL or an executable and is
 * exchanged at the token URL, and the result is either returned or traded once more through
 * impersonate. URLs taken from the file pass through fileURL before a request goes to them, so the
 * host rules live in one place. Tokens move between the steps as secret::Bytes.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/jsonio/value.h"
#include "internal/signing/backend/kms/gcp.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/signing/backend/kms/sources.h"
#include "internal/signing/backend/kms/tokens.h"
#include "internal/text/text.h"

namespace korvane::signing::backend::kms {
namespace {

constexpr std::string_view kSTSName = "Google's security token service";
constexpr std::string_view kIAMName = "the IAM credentials service";
constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
// Serves both as the variable to look up and as text in the error. The lookup passes data() where
// a C string is expected, so this has to stay a whole string literal, whose terminating zero sits
// just past the view.
constexpr std::string_view kAllowExecutables = "GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES";
constexpr std::string_view kIAMAudience = "https://iamcredentials.googleapis.com/";
// An executable's own limit when the file names none, and the bounds of one
// it names.
constexpr int64_t kDefaultExecutableMillis = 30000;
constexpr int64_t kMinExecutableMillis = 5000;
constexpr int64_t kMaxExecutableMillis = 120000;

// An HTTP field name (RFC 9110's token).
bool headerName(std::string_view name) {
  // An empty name fails, as do blanks, colons and line breaks, because none of them is in the
  // accepted set.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return text::AsciiIsAlnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// An absent or null member is not an error: the status is Ok and out is nullptr, so callers must
// test the pointer before using it. When the member is found, out points into doc and holds only
// while doc lives unchanged.
errors::Status readObject(const jsonio::Value& doc, std::string_view name,
                          const jsonio::Value*& out) {
  out = nullptr;
  auto it = doc.find(std::string(name));
  if (it == doc.end() || it->is_null()) return errors::Ok();
  if (!it->is_object()) return errors::Error(fmt::format("{}: not an object", name));
  out = &*it;
  return errors::Ok();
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
  host = text::AsciiStrToLower(host);
  constexpr std::string_view kDomain = ".googleapis.com";
  std::string_view name = host;
  // The suffix includes its leading dot, so a host like "xgoogleapis.com" is not mistaken for one
  // under the domain.
  if (!name.ends_with(kDomain)) return false;
  name.remove_suffix(kDomain.size());
  // ".mtls" is five characters. Dropping it here lets the forms below be written once: "sts.mtls"
  // and "sts" both reduce to "sts".
  if (name.ends_with(".mtls")) name.remove_suffix(5);
  if (name == service) return true;
  const std::string dot_after = std::string(service) + ".";
  const std::string dash_after = std::string(service) + "-";
  const std::string dot_before = "." + std::string(service);
  const std::string dash_before = "-" + std::string(service);
  // oneLabel holds the free part to a single non-empty label: "sts.europe" leaves "europe" and
  // passes, while "sts.a.b" leaves "a.b" and fails.
  if (name.starts_with(dot_after)) return oneLabel(name.substr(dot_after.size()));
  if (name.ends_with(dot_before)) return oneLabel(name.substr(0, name.size() - dot_before.size()));
  if (name.ends_with(dash_before)) {
    return oneLabel(name.substr(0, name.size() - dash_before.size()));
  }
  if (name.starts_with(dash_after) && name.ends_with(".p")) {
    // For "sts-foo.p" the length is 9, less 4 for "sts-" and 2 for ".p", which leaves the 3
    // characters of "foo". The prefix ends in a dash and the suffix begins with a dot, so the two
    // cannot overlap and the subtraction cannot wrap below zero.
    return oneLabel(name.substr(dash_after.size(), name.size() - dash_after.size() - 2));
  }
  return false;
}

// The hosts named, comma-separated, in a variable of korvane's own.
bool namedInVariable(std::string_view variable, std::string_view host) {
  std::string_view list = envValue(std::string(variable).c_str());
  while (!list.empty()) {
    // Each pass takes the text up to the next comma and keeps the rest. With no comma left,
    // substr(0, npos) is the whole remainder and list becomes empty, which ends the loop. Blank
    // entries, as in "a,,b", are skipped so that they cannot match an empty host, and letter case
    // is ignored.
    const size_t comma = list.find(',');
    const std::string_view entry = text::TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty() && text::AsciiStrToLower(entry) == text::AsciiStrToLower(host)) return true;
  }
  return false;
}

// Where a URL from the file may lead: an exchange only to the Google
// service it is for; the subject token only to a metadata service's
// address (plain http, where platforms hand it out) or to a host the
// operator named in kSubjectTokenHosts. A crafted file gets nothing sent
// elsewhere.
enum class fileURLKind { kTokenExchange, kImpersonation, kSubjectToken };

errors::Result<destination> fileURL(std::string_view what, std::string_view url, fileURLKind kind) {
  auto parts = http::SplitURL(url);
  if (!parts.ok() || parts->host.empty() ||
      (!url.starts_with("https://") && kind != fileURLKind::kSubjectToken)) {
    return errors::Error(
        fmt::format("kms: the credential file's {} is {}, and a token is sent only to an https URL",
                    what, text::Quote(url)));
  }
  const std::string host = hostOf(url);
  // An explicit :443 names the same place as none.
  std::string bare = host;
  // Port 443 is the default for https alone, so only such a URL loses it: "name:443" becomes
  // "name" by dropping four characters. Another port such as ":8443" stays on, and the name then
  // no longer ends in the Google domain.
  if (url.starts_with("https://") && bare.ends_with(":443")) bare.resize(bare.size() - 4);
  // Looks up host rather than bare, so an entry in this list has to match with its port included.
  // The subject-token case does not consult it.
  const auto stand_in = [&host] {
    const auto& hosts = outside().gcp_federation_hosts;
    return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
  };
  // Starts as refused, so a host gets through only when its case finds a positive match.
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
      // The metadata services' hosts count only for a plain http URL. An https URL to the same
      // host has to be named by the operator, like any other host.
      if (url.starts_with("http://")) {
        for (const std::string& base :
             {outside().aws_imds, outside().azure_imds, outside().gcp_metadata}) {
          allowed = allowed || hostOf(base) == host;
        }
      }
      // Both spellings are tried, so for a URL on "idp:443" the operator's list may say either
      // "idp" or "idp:443".
      allowed = allowed || namedInVariable(kSubjectTokenHosts, bare) ||
                namedInVariable(kSubjectTokenHosts, host);
      rule = "a metadata service or a host named in KORVANE_SUBJECT_TOKEN_HOSTS";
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
  // An empty type means text. Only trailing white space is cut, such as the newline that ends a
  // file; leading space is kept. A source holding nothing but white space shrinks to empty and is
  // reported as such.
  if (account.format_type.empty() || account.format_type == "text") {
    while (!raw.empty() && text::AsciiIsSpace(raw.view().back())) raw.pop_back();
    if (raw.empty())
      return errors::Error(fmt::format("kms: the subject token from {} is empty", from));
    return raw;
  }
  // What reaches here from readFederatedMembers is "json" with a non-empty field_name, since it
  // refuses other types and a missing name. Unlike the text form, the member's value is returned
  // without trimming.
  secret::Bytes token;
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
  // gcpExternalAccountToken has already run this check, but the result is needed here for the
  // request's URL and its expected_host, so the request cannot drift from the host that was
  // approved.
  ASSIGN_OR_RETURN(destination to,
                   fileURL("credential_source.url", account.url, fileURLKind::kSubjectToken));
  http::Request request{
      .method = "GET", .url = to.url, .headers = {}, .body = {}, .expected_host = to.host};
  for (const auto& [name, value] : account.headers) http::SetHeader(request.headers, name, value);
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
  // raw has to be built before wipe clears the response body, which would otherwise go on holding
  // the token outside secret::Bytes.
  secret::Bytes raw(answer->body);
  wipe(answer->body);
  // A body of exactly kMaxTokenFile bytes is still accepted; one byte more is refused before any
  // parsing.
  if (raw.size() > kMaxTokenFile) {
    return errors::Error(fmt::format("kms: the subject token from {} is longer than {} bytes",
                                     text::Quote(account.url), kMaxTokenFile));
  }
  return formatted(account, std::move(raw), "credential_source.url");
}

// The executable's answer: version 1, success, and the token of its type.
errors::Result<secret::Bytes> subjectFromExecutable(const context::Context& ctx,
                                                    const gcpExternalAccount& account) {
  // Only the exact value "1" opts in; "true" or "yes" does not. The test comes before the command
  // is even split, so without the opt-in nothing from the file is run.
  if (envValue(kAllowExecutables.data()) != "1") {
    return errors::Error(fmt::format(
        "kms: the credential file names an executable to run for its subject token, and "
        "executables run only with {}=1 in the environment",
        kAllowExecutables));
  }
  auto argv = splitCommandLine(account.command);
  if (!argv.ok())
    return errors::Format("kms: credential_source.executable.command: {}", argv.error());
  std::vector<std::string> env = {
      "GOOGLE_EXTERNAL_ACCOUNT_AUDIENCE=" + account.audience,
      "GOOGLE_EXTERNAL_ACCOUNT_TOKEN_TYPE=" + account.subject_token_type,
      "GOOGLE_EXTERNAL_ACCOUNT_INTERACTIVE=0"};
  if (!account.impersonation_url.empty()) {
    env.push_back("GOOGLE_EXTERNAL_ACCOUNT_IMPERSONATED_EMAIL=" +
                  serviceAccountOf(account.impersonation_url));
  }
  // Zero stands for "not given" and becomes 30000, that is 30 seconds. Other values were bounded
  // when the file was read, and are not checked again here.
  const int64_t millis =
      account.timeout_millis == 0 ? kDefaultExecutableMillis : account.timeout_millis;
  const context::Cancellable limited = context::WithTimeout(ctx, std::chrono::milliseconds(millis));
  ASSIGN_OR_RETURN(secret::Bytes output,
                   runHelper(limited.context(), "the credential file's executable",
                             helperCloud::kGoogle, *argv, env));
  // The starting values are failing ones: version 0 and success false are both refused below, so
  // an answer has to state each of them to get through.
  int64_t version = 0;
  bool success = false;
  std::string token_type, code, message;
  secret::Bytes id_token, saml;
  const errors::Status decoded =
      decodeJSONString(output.view(), [&](const jsonio::Value& doc) -> errors::Status {
        if (!doc.is_object()) return errors::Error("not a JSON object");
        RETURN_IF_ERROR(jsonio::ReadInteger(doc, "version", version));
        // A success that is not a JSON boolean, such as the string "true", is ignored and leaves
        // the answer a failure.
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
  if (version != 1) {
    return errors::Error(fmt::format(
        "kms: the credential file's executable printed version {}, and korvane reads version 1",
        version));
  }
  // The code and message come from the executable's output, so control characters are escaped
  // before they reach a log or terminal.
  if (!success) {
    return errors::Error(text::EscapeControls(
        fmt::format("kms: the credential file's executable failed: {}: {}", code, message), false));
  }
  // A type such as "urn:ietf:params:oauth:token-type:saml2" selects saml_response; any other type,
  // an empty one included, selects id_token. If only the member that was not selected is filled,
  // the answer counts as having no token.
  secret::Bytes& token = token_type.ends_with(":saml2") ? saml : id_token;
  if (token.empty()) {
    return errors::Error("kms: the credential file's executable printed no token");
  }
  // token is a reference, and returning a reference does not move by itself, so the move is
  // spelled out.
  return std::move(token);
}

// For an account read by readFederatedMembers the order of these tests does not matter, because
// exactly one of the three sources is set.
errors::Result<secret::Bytes> subjectToken(const context::Context& ctx,
                                           const gcpExternalAccount& account) {
  if (!account.file.empty()) {
    ASSIGN_OR_RETURN(secret::Bytes raw, readTokenFile(ctx, "credential_source.file", account.file));
    return formatted(account, std::move(raw), "credential_source.file");
  }
  if (!account.url.empty()) return subjectFromURL(ctx, account);
  return subjectFromExecutable(ctx, account);
}

// Trades bearer for an access token of the service account named in url. The URL is checked first,
// so a refused host never sees the bearer token. An answer without accessToken is an error rather
// than an empty result.
errors::Result<secret::Bytes> impersonate(const context::Context& ctx, std::string_view url,
                                          const std::vector<std::string>& delegates,
                                          const secret::Bytes& bearer) {
  ASSIGN_OR_RETURN(destination to,
                   fileURL("service_account_impersonation_url", url, fileURLKind::kImpersonation));
  jsonio::Value request = {{"scope", jsonio::Value::array({kCloudPlatformScope})}};
  // The member is left out altogether when there are no delegates, instead of being sent as an
  // empty array.
  if (!delegates.empty()) request["delegates"] = delegates;
  secret::Bytes token;
  RETURN_IF_ERROR(postJSON(
      ctx, kIAMName, to, request,
      [&bearer](http::Request& req, std::string_view) {
        http::SetHeader(req.headers, "Authorization", "Bearer " + std::string(bearer.view()));
        return errors::Ok();
      },
      [&token](const jsonio::Value& doc) {
        return jsonio::ReadSecret(doc, "accessToken", token);
      }));
  if (token.empty())
    return errors::Error("kms: the IAM credentials service returned no accessToken");
  return token;
}

}  // namespace

// Applies the same rule as the exchange itself and drops the reason, so the answer cannot differ
// from what gcpExternalAccountToken will accept.
bool googleExchangeURLAllowed(std::string_view url) {
  return fileURL("token_url", url, fileURLKind::kTokenExchange).ok();
}

std::string serviceAccountOf(std::string_view url) {
  const size_t at = url.find("/serviceAccounts/");
  if (at == std::string_view::npos) return text::EscapeControls(url, false);
  // 17 is the length of "/serviceAccounts/". From ".../serviceAccounts/NAME:generateAccessToken"
  // this leaves "NAME:generateAccessToken", and the cut at the colon leaves NAME. Without a colon,
  // find gives npos and the rest is kept whole. A URL without the marker is returned entire,
  // escaped.
  std::string_view email = url.substr(at + 17);
  return text::EscapeControls(email.substr(0, email.find(':')), false);
}

std::string describeExternal(const gcpExternalAccount& account) {
  // Tests the sources in the same order as subjectToken, so the description names the one that
  // would be used.
  const char* from = !account.file.empty() ? "file" : !account.url.empty() ? "url" : "executable";
  std::string out = fmt::format("external account, subject token from {}", from);
  if (!account.impersonation_url.empty()) {
    out += fmt::format(", impersonating {}", serviceAccountOf(account.impersonation_url));
  }
  return text::EscapeControls(out, false);
}

// Handles the two federated types and returns Ok for any other, leaving file untouched. Each
// struct is built in a local and moved into file only once its checks pass, so an error never
// leaves a half-filled credential behind. URLs are only required to be present here; their hosts
// are judged by fileURL.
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
    // The source's type is not judged here; gcpImpersonatedToken decides which types it can get a
    // bearer token from.
    RETURN_IF_ERROR(readAccountMembers(*source, imp.source));
    file.impersonation = std::move(imp);
    return errors::Ok();
  }
  if (type != "external_account") return errors::Ok();
  gcpExternalAccount ext;
  RETURN_IF_ERROR(jsonio::ReadString(doc, "audience", ext.audience));
  RETURN_IF_ERROR(jsonio::ReadString(doc, "subject_token_type", ext.subject_token_type));
  RETURN_IF_ERROR(jsonio::ReadString(doc, "token_url", ext.token_url));
  RETURN_IF_ERROR(
      jsonio::ReadString(doc, "service_account_impersonation_url", ext.impersonation_url));
  const jsonio::Value* source = nullptr;
  RETURN_IF_ERROR(readObject(doc, "credential_source", source));
  if (ext.audience.empty() || ext.subject_token_type.empty() || ext.token_url.empty() ||
      source == nullptr) {
    return errors::Error(
        "an external_account needs audience, subject_token_type, token_url and "
        "credential_source");
  }
  std::string environment;
  RETURN_IF_ERROR(jsonio::ReadString(*source, "environment_id", environment));
  if (!environment.empty()) {
    // An AWS-sourced account signs a GetCallerIdentity request; reading its
    // url as a token would send the role's name instead.
    return errors::Error(fmt::format(
        "credential_source.environment_id is {}, and korvane does not support AWS-sourced "
        "accounts yet",
        text::Quote(environment)));
  }
  RETURN_IF_ERROR(jsonio::ReadString(*source, "file", ext.file));
  RETURN_IF_ERROR(jsonio::ReadString(*source, "url", ext.url));
  const jsonio::Value* headers = nullptr;
  RETURN_IF_ERROR(readObject(*source, "headers", headers));
  if (headers != nullptr) {
    for (const auto& [name, value] : headers->items()) {
      // A carriage return or line feed in a value would end the header and let the rest of the
      // text pass as further headers, so such a value is refused along with non-strings and
      // malformed names.
      if (!value.is_string() || !headerName(name) ||
          value.get_ref<const std::string&>().find_first_of("\r\n") != std::string::npos) {
        return errors::Error("credential_source.headers: each must be a valid header with text");
      }
      ext.headers.emplace_back(name, value.get<std::string>());
    }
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
    // With an empty command refused here, a non-empty ext.command means that an executable object
    // was present, which the count of sources below relies on.
    if (ext.command.empty()) return errors::Error("credential_source.executable: no command");
    // Both bounds are allowed: 5000 passes and 4999 does not. An explicit 0 is treated like an
    // absent member and gets the default.
    if (ext.timeout_millis != 0 &&
        (ext.timeout_millis < kMinExecutableMillis || ext.timeout_millis > kMaxExecutableMillis)) {
      return errors::Error(
          fmt::format("credential_source.executable.timeout_millis: not between {} and {}",
                      kMinExecutableMillis, kMaxExecutableMillis));
    }
  }
  // Each comparison adds 0 or 1, so file and url together give 2 and no source at all gives 0;
  // both are refused. subjectToken and gcpExternalAccountToken depend on this.
  if (int(!ext.file.empty()) + int(!ext.url.empty()) + int(!ext.command.empty()) != 1) {
    return errors::Error("credential_source: exactly one of file, url and executable is needed");
  }
  file.external = std::move(ext);
  return errors::Ok();
}

errors::Result<secret::Bytes> gcpExternalAccountToken(const context::Context& ctx,
                                                      const gcpExternalAccount& account) {
  // Every place the file sends a secret is checked before anything is read,
  // run or sent.
  ASSIGN_OR_RETURN(const destination to,
                   fileURL("token_url", account.token_url, fileURLKind::kTokenExchange));
  if (!account.impersonation_url.empty()) {
    auto checked = fileURL("service_account_impersonation_url", account.impersonation_url,
                           fileURLKind::kImpersonation);
    if (!checked.ok()) return std::move(checked).error();
  }
  // An empty url means a file or an executable is the source, so there is no host to check.
  if (!account.url.empty()) {
    auto checked = fileURL("credential_source.url", account.url, fileURLKind::kSubjectToken);
    if (!checked.ok()) return std::move(checked).error();
  }
  // The executable has its own limit; the exchanges share the chain's.
  secret::Bytes subject;
  // Runs under ctx and before chain is created. Its own limit may be as long as 120000
  // milliseconds, and time spent in it must not be taken from the network steps.
  if (!account.command.empty()) {
    ASSIGN_OR_RETURN(subject, subjectFromExecutable(ctx, account));
  }
  const context::Cancellable chain = context::WithTimeout(ctx, kChainTimeout);
  if (account.command.empty()) {
    // Derived from chain rather than ctx, so a slow read uses up the chain's time as well as its
    // own.
    const context::Cancellable step = context::WithTimeout(chain.context(), kTokenTimeout);
    ASSIGN_OR_RETURN(subject, subjectToken(step.context(), account));
  }
  // The form is held as secret::Bytes because it contains the subject token.
  const secret::Bytes form =
      formEncode({{"audience", account.audience},
                  {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                  {"requested_token_type", "urn:ietf:params:oauth:token-type:access_token"},
                  {"scope", kCloudPlatformScope},
                  {"subject_token", subject.view()},
                  {"subject_token_type", account.subject_token_type}});
  secret::Bytes federated;
  {
    const context::Cancellable step = context::WithTimeout(chain.context(), kTokenTimeout);
    RETURN_IF_ERROR(
        formPost(step.context(), kSTSName, to, form.view(), accessTokenInto(federated)));
  }
  if (federated.empty()) {
    return errors::Error("kms: Google's security token service returned no access token");
  }
  // Without an impersonation URL the federated token is itself the result; otherwise it only
  // serves as the bearer for the next call.
  if (account.impersonation_url.empty()) return federated;
  const context::Cancellable step = context::WithTimeout(chain.context(), kTokenTimeout);
  // The delegates are empty because an external account's file has none read from it; only
  // gcpImpersonation carries them.
  return impersonate(step.context(), account.impersonation_url, {}, federated);
}

// Gets a bearer token from the source credentials, then has impersonate trade it for one of the
// target account. A service_account signs its own bearer locally, so that branch takes no step
// timeout; an authorized_user has to refresh over the network and does.
errors::Result<secret::Bytes> gcpImpersonatedToken(const context::Context& ctx,
                                                   const gcpImpersonation& impersonation) {
  const gcpServiceAccount& source = impersonation.source;
  const context::Cancellable chain = context::WithTimeout(ctx, kChainTimeout);
  secret::Bytes bearer;
  if (source.type == "service_account") {
    // Signed for the IAM credentials service, which is what it is shown to.
    ASSIGN_OR_RETURN(bearer, selfSignedJWT(source, kIAMAudience));
  } else if (source.type == "authorized_user" && !source.refresh_token.empty()) {
    const context::Cancellable step = context::WithTimeout(chain.context(), kTokenTimeout);
    ASSIGN_OR_RETURN(bearer, gcpRefreshedToken(step.context(), source));
  } else {
    // An authorized_user without a refresh_token also ends here, which is why the message names
    // that requirement beside the type.
    return errors::Error(fmt::format(
        "kms: the impersonated_service_account's source_credentials are of type {}, and korvane "
        "reads a service_account or an authorized_user with a refresh_token there",
        text::Quote(source.type)));
  }
  // A fresh step limit, still under chain, so time already spent on a refresh shortens what the
  // chain leaves for this call.
  const context::Cancellable step = context::WithTimeout(chain.context(), kTokenTimeout);
  return impersonate(step.context(), impersonation.url, impersonation.delegates, bearer);
}

}  // namespace korvane::signing::backend::kms
