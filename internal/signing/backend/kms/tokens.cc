#include "internal/signing/backend/kms/tokens.h"

#include <cstdlib>

#include "internal/signing/backend/kms/sources.h"
#include "internal/text/percent.h"

namespace korvane::signing::backend::kms {
std::string_view envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

jsonTarget accessTokenInto(secret::Bytes& token) {
  return
      [&token](const jsonio::Value& doc) { return jsonio::ReadSecret(doc, "access_token", token); };
}

requestHook bearerHook(const context::Context& ctx, tokenSource source) {
  return [&ctx, source = std::move(source)](http::Request& request,
                                            std::string_view /*body*/) -> errors::Status {
    errors::Result<secret::Bytes> token = [&] {
      const context::Cancellable limited = context::WithTimeout(ctx, kHelperTimeout);
      return source(limited.context());
    }();
    if (!token.ok()) return std::move(token).error();
    http::SetHeader(request.headers, "Authorization", "Bearer " + std::string(token->view()));
    return errors::Ok();
  };
}

secret::Bytes formEncode(const std::vector<formField>& fields) {
  secret::Bytes out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    constexpr text::PercentEncoding kForm{.keep = "", .space_as_plus = true};
    text::AppendPercentEncoded(out, name, kForm);
    out.push_back('=');
    text::AppendPercentEncoded(out, value, kForm);
  }
  return out;
}

std::string pathSegmentEscape(std::string_view text) {
  return text::PercentEncode(text, {.keep = "$&+=:@", .space_as_plus = false});
}

}  // namespace korvane::signing::backend::kms
