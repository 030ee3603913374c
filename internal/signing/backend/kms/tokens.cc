/*
 * Turns what a credential source finds into an authenticated request. bearerInto makes a decoder
 * that fills the caller's token from an endpoint's JSON answer, and bearerHook makes a hook that
 * asks a source for a token when it runs and puts it in the request's header. Both closures refer
 * to objects of the caller, which must live until the last call. The escaping functions build form
 * bodies and URL path segments and share no state.
 */
#include "internal/signing/backend/kms/tokens.h"

#include <cstdint>
#include <cstdlib>

#include "internal/jsonio/value.h"
#include "internal/signing/backend/kms/sources.h"
#include "internal/text/percent.h"

namespace korvane::signing::backend::kms {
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
  // At most 18 digits, so the largest value, 999999999999999999, fits an int64_t and stoll cannot
  // throw; a sign or a blank is refused too.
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
    // expires_in wins when both are present; with neither readable, token.expires is left as it
    // was.
    if (auto in = integerMember(doc, "expires_in")) {
      token.expires = expiryIn(*in);
    } else if (auto on = integerMember(doc, "expires_on")) {
      token.expires = expiryAt(*on);
    }
    return errors::Ok();
  };
}

requestHook bearerHook(const context::Context& ctx, tokenSource source) {
  return [&ctx, source = std::move(source)](http::Request& request,
                                            std::string_view /*body*/) -> errors::Status {
    // The limit covers only the search for a token and ends with this inner call, before the
    // header is set.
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
    // Tests the output, not the index, so a skipped first field leaves no leading "&": {"", "x"},
    // {"a", "b c"} gives "a=b+c".
    if (!out.empty()) out.push_back('&');
    constexpr text::PercentEncoding kForm{.keep = "", .space_as_plus = true};
    text::AppendPercentEncoded(out, name, kForm);
    out.push_back('=');
    text::AppendPercentEncoded(out, value, kForm);
  }
  return out;
}

// A space becomes %20 because "+" is kept as itself here: "a/b c+d" gives "a%2Fb%20c+d".
std::string pathSegmentEscape(std::string_view text) {
  return text::PercentEncode(text, {.keep = "$&+=:@", .space_as_plus = false});
}

}  // namespace korvane::signing::backend::kms
