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
constexpr std::string_view kAllowExecutables = "GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES";
constexpr std::string_view kIAMAudience = "https://iamcredentials.googleapis.com/";
// An executable's own limit when the file names none, and the bounds of one
// it names.
constexpr int64_t kDefaultExecutableMillis = 30000;
constexpr int64_t kMinExecutableMillis = 5000;
constexpr int64_t kMaxExecutableMillis = 120000;

// An HTTP field name (RFC 9110's token).
bool headerName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return text::AsciiIsAlnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

errors::Status readObject(const jsonio::Value& doc, std::string_view name,
                          const jsonio::Value*& out) {
  out = nullptr;
  auto it = doc.find(std::string(name));
  if (it == doc.end() || it->is_null()) return errors::Ok();
  if (!it->is_object()) return errors::Error(fmt::format("{}: not an object", name));
  out = &*it;
  return errors::Ok();
}

// A URL taken from the file: https only, or plain http to a metadata
// service's address (where a workload's platform hands out its token).
errors::Result<destination> fileURL(std::string_view what, std::string_view url, bool metadata_ok) {
  auto parts = http::SplitURL(url);
  bool allowed = parts.ok() && !parts->host.empty() && url.starts_with("https://");
  if (!allowed && metadata_ok && parts.ok() && url.starts_with("http://")) {
    for (const std::string& base :
         {outside().aws_imds, outside().azure_imds, outside().gcp_metadata}) {
      allowed = allowed || hostOf(base) == hostOf(url);
    }
  }
  if (!allowed) {
    return errors::Error(fmt::format(
        "kms: the credential file's {} is {}, and a token is sent only to an https URL{}", what,
        text::Quote(url), metadata_ok ? " or a metadata service" : ""));
  }
  return at(url);
}

// The subject token as the file's format says: the whole text, or one
// member of a JSON object.
errors::Result<secret::Bytes> formatted(const gcpExternalAccount& account, secret::Bytes raw,
                                        std::string_view from) {
  if (account.format_type.empty() || account.format_type == "text") {
    while (!raw.empty() && text::AsciiIsSpace(raw.view().back())) raw.pop_back();
    if (raw.empty())
      return errors::Error(fmt::format("kms: the subject token from {} is empty", from));
    return raw;
  }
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
  ASSIGN_OR_RETURN(destination to, fileURL("credential_source.url", account.url, true));
  http::Request request{
      .method = "GET", .url = to.url, .headers = {}, .body = {}, .expected_host = to.host};
  for (const auto& [name, value] : account.headers) http::SetHeader(request.headers, name, value);
  auto answer = sharedClient().Exchange(ctx, request);
  if (!answer.ok()) {
    if (const auto* refusal = errors::As<http::StatusError>(answer.error())) {
      return newAPIError("the subject token URL", refusal->status, refusal->body);
    }
    return errors::Format("kms: fetching the subject token from {}: {}", text::Quote(account.url),
                          answer.error());
  }
  secret::Bytes raw(answer->body);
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
  const int64_t millis =
      account.timeout_millis == 0 ? kDefaultExecutableMillis : account.timeout_millis;
  const context::Cancellable limited = context::WithTimeout(ctx, std::chrono::milliseconds(millis));
  ASSIGN_OR_RETURN(secret::Bytes output,
                   runHelper(limited.context(), "the credential file's executable", *argv, env));
  int64_t version = 0;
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
  if (version != 1) {
    return errors::Error(fmt::format(
        "kms: the credential file's executable printed version {}, and korvane reads version 1",
        version));
  }
  if (!success) {
    return errors::Error(text::EscapeControls(
        fmt::format("kms: the credential file's executable failed: {}: {}", code, message), false));
  }
  secret::Bytes& token = token_type.ends_with(":saml2") ? saml : id_token;
  if (token.empty()) {
    return errors::Error("kms: the credential file's executable printed no token");
  }
  return std::move(token);
}

errors::Result<secret::Bytes> subjectToken(const context::Context& ctx,
                                           const gcpExternalAccount& account) {
  if (!account.file.empty()) {
    ASSIGN_OR_RETURN(secret::Bytes raw, readTokenFile(ctx, "credential_source.file", account.file));
    return formatted(account, std::move(raw), "credential_source.file");
  }
  if (!account.url.empty()) return subjectFromURL(ctx, account);
  return subjectFromExecutable(ctx, account);
}

errors::Result<secret::Bytes> impersonate(const context::Context& ctx, std::string_view url,
                                          const std::vector<std::string>& delegates,
                                          const secret::Bytes& bearer) {
  ASSIGN_OR_RETURN(destination to, fileURL("service_account_impersonation_url", url, false));
  jsonio::Value request = {{"scope", jsonio::Value::array({kCloudPlatformScope})}};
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

std::string serviceAccountOf(std::string_view url) {
  const size_t at = url.find("/serviceAccounts/");
  if (at == std::string_view::npos) return text::EscapeControls(url, false);
  std::string_view email = url.substr(at + 17);
  return text::EscapeControls(email.substr(0, email.find(':')), false);
}

std::string describeExternal(const gcpExternalAccount& account) {
  const char* from = !account.file.empty() ? "file" : !account.url.empty() ? "url" : "executable";
  std::string out = fmt::format("external account, subject token from {}", from);
  if (!account.impersonation_url.empty()) {
    out += fmt::format(", impersonating {}", serviceAccountOf(account.impersonation_url));
  }
  return text::EscapeControls(out, false);
}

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
  RETURN_IF_ERROR(jsonio::ReadString(*source, "file", ext.file));
  RETURN_IF_ERROR(jsonio::ReadString(*source, "url", ext.url));
  const jsonio::Value* headers = nullptr;
  RETURN_IF_ERROR(readObject(*source, "headers", headers));
  if (headers != nullptr) {
    for (const auto& [name, value] : headers->items()) {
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
    if (ext.command.empty()) return errors::Error("credential_source.executable: no command");
    if (ext.timeout_millis != 0 &&
        (ext.timeout_millis < kMinExecutableMillis || ext.timeout_millis > kMaxExecutableMillis)) {
      return errors::Error(
          fmt::format("credential_source.executable.timeout_millis: not between {} and {}",
                      kMinExecutableMillis, kMaxExecutableMillis));
    }
  }
  if (int(!ext.file.empty()) + int(!ext.url.empty()) + int(!ext.command.empty()) != 1) {
    return errors::Error("credential_source: exactly one of file, url and executable is needed");
  }
  file.external = std::move(ext);
  return errors::Ok();
}

errors::Result<secret::Bytes> gcpExternalAccountToken(const context::Context& ctx,
                                                      const gcpExternalAccount& account) {
  // The executable has its own limit; the exchanges share the chain's.
  secret::Bytes subject;
  if (!account.command.empty()) {
    ASSIGN_OR_RETURN(subject, subjectFromExecutable(ctx, account));
  }
  const context::Cancellable chain = context::WithTimeout(ctx, kChainTimeout);
  if (account.command.empty()) {
    const context::Cancellable step = context::WithTimeout(chain.context(), kTokenTimeout);
    ASSIGN_OR_RETURN(subject, subjectToken(step.context(), account));
  }
  ASSIGN_OR_RETURN(destination to, fileURL("token_url", account.token_url, false));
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
  if (account.impersonation_url.empty()) return federated;
  const context::Cancellable step = context::WithTimeout(chain.context(), kTokenTimeout);
  return impersonate(step.context(), account.impersonation_url, {}, federated);
}

errors::Result<secret::Bytes> gcpImpersonatedToken(const context::Context& ctx,
                                                   const gcpImpersonation& impersonation) {
  const gcpServiceAccount& source = impersonation.source;
  const context::Cancellable chain = context::WithTimeout(ctx, kChainTimeout);
  secret::Bytes bearer;
  if (source.type == "service_account") {
    // Signed for the IAM credentials service, which is what it is shown to.
    ASSIGN_OR_RETURN(bearer, selfSignedJWT(source, kIAMAudience));
  } else if (!source.refresh_token.empty()) {
    const context::Cancellable step = context::WithTimeout(chain.context(), kTokenTimeout);
    ASSIGN_OR_RETURN(bearer, gcpRefreshedToken(step.context(), source));
  } else {
    return errors::Error(
        "kms: the impersonated_service_account's source_credentials are neither a service account "
        "nor a refreshable user credential");
  }
  const context::Cancellable step = context::WithTimeout(chain.context(), kTokenTimeout);
  return impersonate(step.context(), impersonation.url, impersonation.delegates, bearer);
}

}  // namespace korvane::signing::backend::kms
