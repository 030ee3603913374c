// Package http owns the one border to the HTTP library (libcurl, loaded with
// dlopen on first use so that commands which never speak HTTP do not pay for
// loading it): one request type bound to a context, a bounded response body,
// explicit TLS settings, and one mapping of the library's failures to Error.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/result.h"

namespace korvane::http {

// Names and values in the order they were set or received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the named header (ASCII case-insensitive), or nothing.
std::optional<std::string_view> HeaderValue(const Headers& headers, std::string_view name);

// Replaces every value of the named header (case-insensitive) with one value.
void SetHeader(Headers& headers, std::string_view name, std::string value);

struct Request {
  std::string method = "GET";  // GET, POST, PUT, ...
  std::string url;             // absolute http:// or https:// URL
  Headers headers;             // sent as given; the library adds Host and Content-Length
  std::string body;            // sent when not empty, or when method is POST/PUT
  // When set, the host (with ":port" when the URL names a port other than
  // the scheme's default) that the library must parse from url and from every
  // redirect's target, compared without regard to case; anything else is
  // refused before a byte is sent. Set it to the host the caller meant
  // wherever url was built from outside text.
  std::string expected_host{};  // initialised, so designated initializers may leave it out
};

struct Response {
  long status = 0;
  Headers headers;         // of the final response (after redirects)
  std::string body;        // at most ClientOptions::max_body bytes
  bool truncated = false;  // the body was longer and was cut without an error
  // Set when the status line and headers arrived but reading the body failed
  // (the connection broke, the deadline passed, the context was cancelled).
  std::optional<errors::Error> body_error;
  // The negotiated protocol and suite of an https transfer ("TLSv1.3",
  // "TLS_AES_128_GCM_SHA256"); empty for plain http.
  std::string tls_version;
  std::string tls_cipher;
};

// Connections kept open between requests: each request borrows one idle
// transfer engine (with the connections it keeps alive) or makes one, and
// gives it back when done, so that concurrent requests never share one. A
// connection is reused only for the same scheme, host, port and TLS
// settings; every request's host and redirect checks are made as without it.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct idle;

 private:
  friend class Client;
  std::unique_ptr<idle> idle_;
};

struct ClientOptions {
  // PEM text whose certificates are exactly the trusted roots; unset means
  // the system trust store.
  std::optional<std::string> root_pem;
  // Minimum TLS version 1.2, the TLS 1.2 suites in OpenSSL's names (empty:
  // the library's default list), and the TLS 1.3 suites (empty: default).
  bool tls12_minimum = true;
  std::string tls12_ciphers;
  std::string tls13_ciphers;
  // Overall limit for one request (connection, handshake, redirects, body);
  // zero means only the context's deadline applies.
  std::chrono::milliseconds timeout{0};
  // Bytes of body kept; the rest is not read and raises no error.
  std::size_t max_body = 1 << 20;
  // Redirects followed (0: none): only 301, 302, 303, 307 and 308 with a
  // Location; every other answer, 300 included, comes back as it is. 307/308
  // keep method and body, 301/302/303 turn any other method than GET or HEAD
  // into a GET without a body. A redirect from https to plain http is
  // refused; one to another host drops Authorization and Cookie.
  int max_redirects = 10;
  // Allow plain http:// URLs (the link-local metadata services).
  bool allow_plain_http = false;
  // Honour http_proxy/https_proxy/no_proxy from the environment.
  bool proxy_from_environment = false;
  // Where connections are kept alive between requests; none: each request
  // opens its own and closes it.
  std::shared_ptr<ConnectionPool> pool;
};

// Text of the failure when the library cannot be loaded names the package.
extern const errors::Error ErrUnavailable;  // "http: libcurl is not available"

// The typed detail of an answer whose status is outside 200-299; the error's
// text is "http: the answer's status is <status>".
struct StatusError {
  long status = 0;
  Headers headers;
  std::string body;  // as read, at most ClientOptions::max_body bytes
};

// Sentinels of Client::Exchange's failures; the text of each failure is that
// of the cause it wraps.
extern const errors::Error ErrNoAnswer;    // the transfer failed before an answer
extern const errors::Error ErrBodyBroken;  // the answer came and its body broke off

// Sentinels of the transport's failures that callers may tell apart; the
// text stays the library's own reason.
extern const errors::Error ErrTimeout;  // the library's own timer ran out
extern const errors::Error ErrConnect;  // no connection: the name did not resolve, or refused
extern const errors::Error ErrTLS;      // the handshake or the peer's certificate failed

// A configured client; cheap to copy. Each Do is one transfer on the calling
// thread that ends as soon as the context is done or its deadline passes.
class Client {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  // Transport failures (no answer) are returned as errors whose text is the
  // library's reason ("Failed to connect to 127.0.0.1 port 1: Connection
  // refused", "SSL certificate problem: ..."); a done context gives an error
  // wrapping context::ErrCanceled or context::ErrDeadlineExceeded, and the
  // client's own timeout "the request did not complete within 1m0s".
  errors::Result<Response> Do(const context::Context& ctx, const Request& request) const;

  // One request whose answer counts only when its status is 2xx and its
  // body was read whole (up to max_body). A failure says which step it was:
  // no answer (ErrNoAnswer, the text Do's), a body that broke off
  // (ErrBodyBroken, the text the reason's; what arrived is wiped), or a status
  // outside 2xx (the StatusError detail). Callers word each their own way.
  errors::Result<Response> Exchange(const context::Context& ctx, const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// Percent-decoding-free view of an absolute URL, for request signing.
struct URLParts {
  std::string scheme;  // "https"
  std::string host;    // host with ":port" when the URL names one other than the default
  std::string path;    // escaped form as written, "" when absent
  std::string query;   // after "?", without it, "" when absent
};
errors::Result<URLParts> SplitURL(std::string_view url);

// Whether name is a DNS host name: labels of ASCII letters, digits and
// hyphens (1 to 63 bytes each, letters in either case) joined by single
// dots, at most 253 bytes, no empty label and no final dot.
bool ValidHostName(std::string_view name);

// Whether the library has been loaded in this process (for tests and
// benchmarks that check commands without HTTP never load it).
bool Loaded();

}  // namespace korvane::http
