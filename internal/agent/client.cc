#include "internal/agent/client.h"

#include <fmt/format.h>

#include <cstdint>

#include "internal/buildinfo/buildinfo.h"
#include "internal/crypto/x509.h"
#include "internal/http/json.h"
#include "internal/jsonio/value.h"
#include "internal/protocol/protocol.h"
#include "internal/sys/sys.h"
#include "internal/text/quote.h"
#include "internal/text/utf8.h"

namespace korvane::agent {
namespace {

constexpr std::chrono::seconds kRequestTimeout{60};
constexpr std::size_t kMaxResponseBody = 8 << 20;
constexpr int kMaxRedirects = 10;
// A CA bundle is a handful of certificates; the system's own is a few
// hundred kilobytes.
constexpr std::size_t kMaxBundleBytes = 16 << 20;

// The ECDHE suites with AEAD ciphers only: no CBC, no RSA key exchange.
constexpr const char* kTLS12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTLS13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// The control plane's refusal, with its own code and message when the body
// carries them.
errors::Error httpError(const http::StatusError& answer) {
  HTTPError herr;
  herr.status = static_cast<int>(answer.status);
  if (auto body = protocol::ParseErrorBody(text::ToValidUTF8(answer.body)); body.ok()) {
    herr.code = std::move(body->error);
    herr.message = std::move(body->message);
  }
  if (auto retry = http::HeaderValue(answer.headers, "Retry-After"); retry && !retry->empty()) {
    herr.retry_after = parseRetryAfter(*retry);
  }
  return herr.AsError();
}

}  // namespace

std::string HTTPError::Error() const {
  // Code and message come from the peer and end up on a terminal, inside a
  // line of their own: a line feed there could forge the next line.
  if (!message.empty()) {
    return fmt::format("control plane returned {} ({}): {}", status,
                       text::EscapeControls(code, /*keep_line_breaks=*/false),
                       text::EscapeControls(message, /*keep_line_breaks=*/false));
  }
  return fmt::format("control plane returned {}", status);
}

bool HTTPError::Permanent() const {
  return status >= 400 && status < 500 && status != 408 && status != 425 && status != 429;
}

errors::Error HTTPError::AsError() const { return errors::Error(Error()).WithDetail(*this); }

std::chrono::nanoseconds parseRetryAfter(std::string_view value) {
  // Whole seconds up to what a duration holds, and at most nine fraction
  // digits (more are dropped).
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000 - 1;
  int64_t seconds = 0;
  int64_t nanos = 0;
  int64_t scale = 100'000'000;
  bool digits = false;
  bool fraction = false;
  for (char c : value) {
    if (c == '.' && !fraction) {
      fraction = true;
      continue;
    }
    if (c < '0' || c > '9') return {};
    digits = true;
    if (!fraction) {
      seconds = seconds * 10 + (c - '0');
      if (seconds > kMaxSeconds) return {};
    } else if (scale > 0) {
      nanos += (c - '0') * scale;
      scale /= 10;
    }
  }
  if (!digits) return {};
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

errors::Result<std::optional<std::string>> loadRootCAs(std::string_view path) {
  if (path.empty()) return std::optional<std::string>();
  auto content = sys::ReadFile(std::string(path), kMaxBundleBytes);
  if (!content.ok()) {
    if (errors::Is(content.error(), sys::ErrNotExist)) return std::optional<std::string>();
    return errors::Format("agent: reading the CA bundle {}: {}", path, content.error());
  }
  auto roots = crypto::CertificatesPEM(*content);
  if (!roots.ok())
    return errors::Format("agent: reading the CA bundle {}: {}", path, roots.error());
  if (roots->empty()) return errors::Format("agent: {} contains no PEM certificate", path);
  return std::optional<std::string>(std::move(*roots));
}

errors::Result<Client> NewUnauthenticatedClient(std::string_view server_url,
                                                std::string_view ca_file) {
  http::ClientOptions options;
  options.tls12_minimum = true;
  options.tls12_ciphers = kTLS12Suites;
  options.tls13_ciphers = kTLS13Suites;
  ASSIGN_OR_RETURN(options.root_pem, loadRootCAs(ca_file));
  options.timeout = kRequestTimeout;
  options.max_body = kMaxResponseBody;
  // The request body carries the single-use token: redirects stay on https.
  options.max_redirects = kMaxRedirects;
  options.allow_plain_http = false;
  options.proxy_from_environment = false;
  std::string base_url = BaseURLOf(server_url);
  // A URL that does not split or is not https leaves the host empty; each
  // request then says why, naming the URL it was to go to.
  std::string host;
  if (auto parts = http::SplitURL(base_url); parts.ok() && parts->scheme == "https") {
    host = std::move(parts->host);
  }
  return Client(std::move(base_url), std::move(host), http::Client(std::move(options)));
}

std::string BaseURLOf(std::string_view server_url) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  return std::string(server_url);
}

errors::Error Client::unusableURL(const std::string& url) const {
  if (auto parts = http::SplitURL(url); !parts.ok()) {
    return errors::Format("agent: building a request: {}", parts.error());
  }
  // The body carries the single-use token: never in clear text.
  return errors::Error(
      fmt::format("agent: building a request: {} is not an https URL", text::Quote(base_url_)));
}

errors::Status Client::ExchangeJSON(const context::Context& ctx, std::string_view method,
                                    std::string_view path, const jsonio::Value* in,
                                    jsonio::Value* out) const {
  http::Request req;
  if (in != nullptr) {
    auto body = jsonio::Write(*in, jsonio::Style::kCompact);
    if (!body.ok()) return errors::Format("agent: encoding a request: {}", body.error());
    req.body = std::move(*body);
  }
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  if (host_.empty()) return unusableURL(req.url);
  // The token goes to the host the operator named, as libcurl reads the URL
  // too, or nowhere: no parser difference and no redirect elsewhere.
  req.expected_host = host_;
  req.headers = {{"User-Agent", buildinfo::UserAgent("agent")}, {"Accept", "application/json"}};
  if (in != nullptr) req.headers.emplace_back("Content-Type", "application/json");

  std::optional<errors::Error> failure;
  if (out == nullptr) {
    if (auto answer = http_.Exchange(ctx, req); !answer.ok()) failure = std::move(answer).error();
  } else if (auto parsed = http::FetchJSON(http_, ctx, req, {.repair_utf8 = true}); parsed.ok()) {
    // Repaired: one stray byte in a member the tool ignores must not fail an
    // answer that has already spent the token.
    *out = std::move(parsed).value();
  } else {
    failure = std::move(parsed).error();
  }
  if (!failure) return errors::Ok();
  if (const auto* answer = errors::As<http::StatusError>(*failure)) return httpError(*answer);
  if (errors::Is(*failure, http::ErrBodyBroken)) {
    return errors::Format("agent: reading the response to {} {}: {}", method, path, *failure);
  }
  if (errors::Is(*failure, http::ErrNotJSON)) {
    return errors::Format("agent: decoding the response to {} {}: {}", method, path, *failure);
  }
  return errors::Format("agent: {} {}: {}", method, path, *failure);
}

}  // namespace korvane::agent
