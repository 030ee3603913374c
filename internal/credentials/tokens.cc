/*
 * Gets bearer tokens from token endpoints and files and puts them on outgoing requests. A grant
 * runs from tokenGrant through formEncode and formPost to the decoder made by bearerInto, which
 * fills the caller's token while the answer is read. bearerHook works at the other end, asking a
 * source for a token whenever a request is prepared. Decoder and hook both hold references, so
 * what they refer to must outlive them.
 */
#include "internal/credentials/tokens.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "internal/credentials/helper.h"
#include "internal/credentials/report.h"
#include "internal/jsonio/value.h"
#include "internal/sys/sys.h"
#include "internal/text/percent.h"
#include "internal/text/text.h"

namespace korvane::credentials {

// The view points into the process environment, so it holds only until that variable is changed.
// Unset and empty look the same.
std::string_view envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

std::optional<int64_t> integerMember(const jsonio::Value& doc, std::string_view name) {
  const jsonio::Value* v = jsonio::Member(doc, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(u);
  }
  if (!v->is_string()) return std::nullopt;
  const std::string& digits = v->get_ref<const std::string&>();
  // At most 18 digits, because the largest int64_t has 19: stoll can then neither overflow nor
  // throw. Signs, spaces and fractions are refused, so "3600" gives 3600 and "-5" gives none.
  if (digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(digits);
}

std::optional<text::Time> expiryIn(int64_t seconds) {
  return text::Time::Now().Add(std::chrono::seconds(seconds));
}

std::optional<text::Time> expiryAt(int64_t unix_seconds) {
  return text::Time::FromUnix(unix_seconds);
}

jsonTarget bearerInto(bearerToken& token) {
  return [&token](const jsonio::Value& doc) -> errors::Status {
    RETURN_IF_ERROR(jsonio::ReadSecret(doc, "access_token", token.value));
    // expires_in wins when both are present. With neither, token.expires is left as it was.
    if (auto in = integerMember(doc, "expires_in")) {
      token.expires = expiryIn(*in);
    } else if (auto on = integerMember(doc, "expires_on")) {
      token.expires = expiryAt(*on);
    }
    return errors::Ok();
  };
}

// The hook keeps ctx by reference but owns source. The body is ignored, since a bearer token does
// not depend on what is sent.
requestHook bearerHook(const context::Context& ctx, tokenSource source) {
  return [&ctx, source = std::move(source)](http::Request& request,
                                            std::string_view /*body*/) -> errors::Status {
    // The inner scope ends the time limit as soon as the source returns, so it bounds the token
    // fetch and not the request that follows.
    errors::Result<secret::Bytes> token = [&] {
      const context::Cancellable limited = context::WithTimeout(ctx, kHelperTimeout);
      return source(limited.context());
    }();
    if (!token.ok()) return std::move(token).error();
    reportSecretSent("the key store", hostOf(request.url));
    http::SetHeader(request.headers, "Authorization", "Bearer " + std::string(token->view()));
    return errors::Ok();
  };
}

secret::Bytes formEncode(const std::vector<formField>& fields) {
  secret::Bytes out;
  for (const auto& [name, value] : fields) {
    if (name.empty()) continue;  // a field left out
    // Tests the output rather than the index, so a skipped first field leaves no leading "&". As
    // an example, the value "a b/c" under Action becomes Action=a+b%2Fc.
    if (!out.empty()) out.push_back('&');
    constexpr text::PercentEncoding kForm{.keep = "", .space_as_plus = true};
    text::AppendPercentEncoded(out, name, kForm);
    out.push_back('=');
    text::AppendPercentEncoded(out, value, kForm);
  }
  return out;
}

std::string pathSegmentEscape(std::string_view text) {
  // A space must be %20 here because "+" is kept as a literal: "a/b c+d" becomes a%2Fb%20c+d.
  return text::PercentEncode(text, {.keep = "$&+=:@", .space_as_plus = false});
}

errors::Status formPost(const context::Context& ctx, std::string_view display_name,
                        const destination& to, std::string_view form, const jsonTarget& target,
                        http::Headers extra) {
  // The parts are not used; the split only rejects a malformed URL before the secrets are copied
  // into a request or reported as sent.
  if (auto parts = http::SplitURL(to.url); !parts.ok()) {
    return errors::Format("kms: building the {} token request: {}", display_name, parts.error());
  }
  http::Request req{.method = "POST",
                    .url = to.url,
                    .headers = std::move(extra),
                    .body = std::string(form),
                    .expected_host = to.host};
  http::SetHeader(req.headers, "Content-Type", "application/x-www-form-urlencoded");
  reportSecretSent(display_name, to.host);
  errors::Status status = fetchInto(ctx, display_name, req, target);
  // Runs whatever the status, since the body and the extra headers may both hold secrets.
  wipeRequest(req);
  return status;
}

errors::Result<bearerToken> tokenGrant(const context::Context& ctx, std::string_view who,
                                       const destination& to, const std::vector<formField>& fields,
                                       http::Headers extra) {
  const secret::Bytes form = formEncode(fields);
  bearerToken token;
  RETURN_IF_ERROR(formPost(ctx, who, to, form.view(), bearerInto(token), std::move(extra)));
  // A 2xx answer can decode without error and still hold no token, so the value is checked
  // separately.
  if (token.value.empty())
    return errors::Error(fmt::format("kms: {} returned no access token", who));
  return token;
}

errors::Result<secret::Bytes> readTokenFile(const context::Context& ctx, std::string_view what,
                                            const std::string& path) {
  auto content = sys::ReadSecretStream(path, kMaxTokenFile, ctx.WaitHandle());
  if (!content.ok()) {
    // When the wait was stopped because ctx ended, the message gives the context's own reason
    // instead of the bare stop.
    if (errors::Is(content.error(), sys::ErrStopped) && !ctx.Err().ok()) {
      return errors::Format("kms: reading the token in {} ({}): {}", what, path, ctx.Err().error());
    }
    return errors::Format("kms: reading the token in {} ({}): {}", what, path, content.error());
  }
  while (!content->empty() && text::AsciiIsSpace(content->view().back())) content->pop_back();
  // Tested after trimming, so a file holding just a newline is reported as empty too.
  if (content->empty()) {
    return errors::Error(fmt::format("kms: the token file in {} ({}) is empty", what, path));
  }
  return std::move(*content);
}

}  // namespace korvane::credentials
