// The control plane's JSON-over-HTTPS client of enrolment: verifies the
// server against the chosen CA bundle (or the system store), presents no
// client certificate, and turns every answer of status 300 or above into an
// HTTPError carrying the control plane's own code and message.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/http/http.h"
#include "internal/jsonio/jsonio.h"

namespace korvane::agent {

// An answer with a status outside 2xx. ExchangeJSON returns it as the typed detail of
// an Error whose text is Error(), unwrapped, so callers find it with
// errors::As<HTTPError>.
struct HTTPError {
  int status = 0;
  std::string code;     // "error" of the error body; empty when it did not decode
  std::string message;  // "message" of the error body; likewise
  std::chrono::nanoseconds retry_after{0};  // from Retry-After in seconds; zero when absent

  // "control plane returned 409 (conflict): <message>" when message is set,
  // else "control plane returned 409".
  std::string Error() const;

  // Whether sending the same request again is pointless: a client error
  // other than a timeout, too-early or rate-limit answer.
  bool Permanent() const;

  errors::Error AsError() const;
};

class Client {
 public:
  const std::string& BaseURL() const { return base_url_; }

  // One JSON exchange: in (when given) goes out as compact JSON in its
  // declared order, and the answer of a success is parsed into out (when
  // given), invalid UTF-8 in it read as U+FFFD. A status outside 2xx gives
  // the HTTPError.
  errors::Status ExchangeJSON(const context::Context& ctx, std::string_view method,
                              std::string_view path, const jsonio::Value* in,
                              jsonio::Value* out) const;

  // The configured transport, for tests that look at the TLS negotiated.
  const http::Client& transport() const { return http_; }

 private:
  friend errors::Result<Client> NewUnauthenticatedClient(std::string_view server_url,
                                                         std::string_view ca_file);
  Client(std::string base_url, std::string host, http::Client http)
      : base_url_(std::move(base_url)), host_(std::move(host)), http_(std::move(http)) {}

  // Why no request can be built for url (on base_url_, whose host_ is empty).
  errors::Error unusableURL(const std::string& url) const;

  std::string base_url_;
  std::string host_;  // of base_url_, when it is an https URL; else empty
  http::Client http_;
};

// server_url without its trailing "/"s: the base of every request path, and
// the URL enrolment records.
std::string BaseURLOf(std::string_view server_url);

// A client for BaseURLOf(server_url) that trusts exactly the
// certificates of ca_file, or the system store when ca_file is empty or
// does not exist.
errors::Result<Client> NewUnauthenticatedClient(std::string_view server_url,
                                                std::string_view ca_file);

// The PEM certificates of the bundle at path, re-encoded (nothing else of
// the file is kept); nothing for an empty path or a missing file.
errors::Result<std::optional<std::string>> loadRootCAs(std::string_view path);

// Retry-After as a decimal number of seconds with an optional fraction;
// zero for anything else (an HTTP date included).
std::chrono::nanoseconds parseRetryAfter(std::string_view value);

}  // namespace korvane::agent
