#include "internal/signing/backend/kms/tokens.h"

#include <cctype>
#include <cstdlib>

#include "internal/text/hex.h"

namespace korvane::signing::backend::kms {
namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendEscaped(secret::Bytes& out, char c) {
  const auto b = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back(static_cast<char>(std::toupper(text::HexDigit(b >> 4U))));
  out.push_back(static_cast<char>(std::toupper(text::HexDigit(b))));
}

}  // namespace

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
      const context::Cancellable limited = context::WithTimeout(ctx, kTokenTimeout);
      return source(limited.context());
    }();
    if (!token.ok()) return std::move(token).error();
    http::SetHeader(request.headers, "Authorization", "Bearer " + std::string(token->view()));
    return errors::Ok();
  };
}

static void appendFormEscaped(secret::Bytes& out, std::string_view part) {
  for (char c : part) {
    if (unreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
}

secret::Bytes formEncode(const std::vector<formField>& fields) {
  secret::Bytes out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    appendFormEscaped(out, name);
    out.push_back('=');
    appendFormEscaped(out, value);
  }
  return out;
}

std::string pathSegmentEscape(std::string_view text) {
  secret::Bytes out;
  for (char c : text) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@') {
      out.push_back(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return std::string(out.view());
}

}  // namespace korvane::signing::backend::kms
