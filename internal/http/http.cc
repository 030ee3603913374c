#include "internal/http/http.h"

#include <fmt/format.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "internal/http/curl.h"
#include "internal/text/ascii.h"
#include "internal/text/duration.h"
#include "internal/text/quote.h"

namespace korvane::http {

namespace {

using Clock = context::Clock;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Response headers of all responses of one transfer together are bounded
// like a body: a peer cannot make us hold more than this.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

// What the callbacks of one transfer collect.
struct transfer {
  const curlAPI* api = nullptr;
  CURL* easy = nullptr;
  std::size_t max_body = 0;
  Response response;
  bool final_headers = false;  // the header block of the answer (not a 1xx) ended
  bool capped = false;         // the write callback stopped at max_body
  bool header_overflow = false;
  std::size_t header_bytes = 0;
};

// Reads the negotiated protocol and suite while the connection is live.
void captureTLS(transfer& t) {
  if (t.api->ssl_get_version == nullptr) return;
  const curl_tlssessioninfo* info = nullptr;
  if (t.api->easy_getinfo(t.easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return;
  }
  const void* ssl = info->internals;
  if (const char* v = t.api->ssl_get_version(ssl)) t.response.tls_version = v;
  if (const void* cipher = t.api->ssl_get_current_cipher(ssl)) {
    if (const char* name = t.api->ssl_cipher_get_name(cipher)) t.response.tls_cipher = name;
  }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const size_t n = size * count;
  t.header_bytes += n;
  if (t.header_bytes > kMaxHeaderBytes) {
    t.header_overflow = true;
    return 0;
  }
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or an interim 1xx): only the final
    // one's headers are kept.
    t.response.headers.clear();
    t.response.status = 0;
    t.final_headers = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long status = 0;
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
           ++i) {
        status = status * 10 + (line[i] - '0');
        if (status > 999) break;
      }
      t.response.status = status;
    }
    return n;
  }
  std::string_view trimmed = trimSpace(line);
  if (trimmed.empty()) {
    t.final_headers = t.response.status >= 200;
    captureTLS(t);
    return n;
  }
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return n;  // a folded or malformed line: ignored
  t.response.headers.emplace_back(std::string(trimSpace(trimmed.substr(0, colon))),
                                  std::string(trimSpace(trimmed.substr(colon + 1))));
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const size_t n = size * count;
  const size_t room = t.max_body - t.response.body.size();
  if (n > room) {
    t.response.body.append(data, room);
    t.response.truncated = true;
    t.capped = true;
    return CURL_WRITEFUNC_ERROR;  // stops the transfer; not reported as a failure
  }
  t.response.body.append(data, n);
  return n;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The redirects a standard client follows; 300 offers choices and names none.
bool followed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A URL as libcurl parses it. The transfer is given this very handle, so
// the host compared is the host the request goes to.
struct parsedURL {
  urlHandle handle;
  std::string scheme;  // lower case
  std::string host;    // with ":port" when the URL names a port other than the default
};

std::string urlPart(const curlAPI& api, CURLU* u, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (api.url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  api.free(value);
  return out;
}

errors::Result<parsedURL> parseURL(const curlAPI& api, const std::string& url) {
  parsedURL p{urlHandle(api.url(), urlDeleter{&api}), "", ""};
  if (!p.handle) return errors::Error("http: libcurl could not make a URL handle");
  if (CURLUcode rc = api.url_set(p.handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return errors::Error(fmt::format("http: {} is not a URL libcurl accepts: {}", text::Quote(url),
                                     api.url_strerror(rc)));
  }
  p.scheme = urlPart(api, p.handle.get(), CURLUPART_SCHEME, 0);
  p.scheme = text::AsciiStrToLower(p.scheme);
  p.host = urlPart(api, p.handle.get(), CURLUPART_HOST, 0);
  if (std::string port = urlPart(api, p.handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
      !port.empty()) {
    p.host += ":" + port;
  }
  return p;
}

// Refuses a URL that leads anywhere but to the expected host.
errors::Status checkHost(const parsedURL& url, std::string_view expected, std::string_view text) {
  if (expected.empty() || (!url.host.empty() && text::EqualsIgnoreCase(url.host, expected)))
    return errors::Ok();
  return errors::Error(
      fmt::format("http: refusing to send a request to {}: it leads to the host {}, not to {}",
                  text::Quote(text), text::Quote(url.host), text::Quote(expected)));
}

// One request of a transfer: the original, or what a redirect made of it.
// Its headers are a copy and may carry tokens, so they are wiped.
struct hop {
  std::string method;
  std::string_view body;  // the caller's
  Headers headers;
  parsedURL url;
  ~hop() {
    for (auto& header : headers) {
      if (!header.second.empty()) explicit_bzero(header.second.data(), header.second.size());
    }
  }
};

// What one hop's transfer ended with: an answer, or a failure before one.
struct hopResult {
  std::optional<errors::Error> failure;
  Response response;
  std::string location;  // absolute target of a redirect answer, "" when none
  // The connection kept open, and whether the peer already sent more than
  // the answer on it, so that it must not be reused.
  curl_socket_t socket = CURL_SOCKET_BAD;
  bool leftover = false;
};

class requestSetup {
 public:
  requestSetup(const curlAPI& api, CURL* easy) : api_(api), easy_(easy) {}

  template <class V>
  void set(CURLoption opt, V value) {
    if (failed_) return;
    CURLcode rc = api_.easy_setopt(easy_, opt, value);
    if (rc != CURLE_OK) {
      failed_ = true;
      code_ = rc;
      opt_ = opt;
    }
  }

  errors::Status status() const {
    if (!failed_) return errors::Ok();
    return errors::Error(fmt::format("http: setting option {}: {}", static_cast<int>(opt_),
                                     api_.easy_strerror(code_)));
  }

 private:
  const curlAPI& api_;
  CURL* easy_;
  bool failed_ = false;
  CURLcode code_ = CURLE_OK;
  CURLoption opt_ = CURLOPT_URL;
};

}  // namespace

std::optional<std::string_view> HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (text::EqualsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void SetHeader(Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& kv) { return text::EqualsIgnoreCase(kv.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

errors::Result<URLParts> SplitURL(std::string_view url) {
  auto bad = [&] {
    return errors::Error(
        fmt::format("http: {} is not an absolute http or https URL", text::Quote(url)));
  };
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad();
  URLParts parts;
  parts.scheme = text::AsciiStrToLower(url.substr(0, sep));
  if (parts.scheme != "http" && parts.scheme != "https") return bad();
  std::string_view rest = url.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return bad();
  // The scheme's own port is the host's: libcurl reports the host a request
  // reaches without it, and the two are compared.
  const std::string_view default_port = parts.scheme == "https" ? ":443" : ":80";
  if (authority.ends_with(default_port) && authority.size() > default_port.size() &&
      authority[authority.size() - default_port.size() - 1] != ':') {
    authority.remove_suffix(default_port.size());
  }
  parts.host = std::string(authority);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  auto q = rest.find('?');
  parts.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
  return parts;
}

bool ValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label != 0;
}

namespace {

struct transferTiming {
  std::optional<context::Clock::time_point> deadline;
  bool own_deadline = false;  // the deadline is the client's timeout, not the context's
  std::chrono::milliseconds timeout{0};
};

// The transfer's own deadline, over every hop: the earlier of the context's
// and the client's timeout.
transferTiming timingFor(const context::Context& ctx, const ClientOptions& options) {
  transferTiming timing{ctx.Deadline(), false, options.timeout};
  if (options.timeout.count() > 0) {
    auto ours = Clock::now() + options.timeout;
    if (!timing.deadline || ours < *timing.deadline) {
      timing.deadline = ours;
      timing.own_deadline = true;
    }
  }
  return timing;
}

errors::Error multiError(const curlAPI& api, CURLMcode mc) {
  return errors::Format("http: {}", api.multi_strerror(mc));
}

// Refuses, before the library is loaded, what cannot be sent as it stands.
errors::Status validate(const Request& request, const ClientOptions& options) {
  ASSIGN_OR_RETURN(URLParts parts, SplitURL(request.url));
  if (parts.scheme == "http" && !options.allow_plain_http) {
    return errors::Error(
        fmt::format("http: refusing the plain http URL {}: only https is allowed here",
                    text::Quote(request.url)));
  }
  if (request.method.empty() || hasLineBreak(request.method) ||
      request.method.find(' ') != std::string::npos) {
    return errors::Error(
        fmt::format("http: {} is not a request method", text::Quote(request.method)));
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) ||
        name.find(':') != std::string::npos) {
      return errors::Error(fmt::format("http: the header {} cannot be sent", text::Quote(name)));
    }
  }
  return errors::Ok();
}

bool sendsBody(const hop& h) { return !h.body.empty() || h.method == "POST" || h.method == "PUT"; }

// The hop's header lines as libcurl takes them.
errors::Result<slistHandle> headerList(const curlAPI& api, const hop& h) {
  slistHandle list(nullptr, slistDeleter{&api});
  auto append = [&](const std::string& line) -> bool {
    curl_slist* next = api.slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    // The old head is now part of next, which the holder frees instead.
    static_cast<void>(list.release());
    list.reset(next);
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : h.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would otherwise label a body as a form and wait for a
  // 100-continue answer before sending a large one.
  if (sendsBody(h) && !HeaderValue(h.headers, "Content-Type")) ok = ok && append("Content-Type:");
  if (sendsBody(h) && !HeaderValue(h.headers, "Expect")) ok = ok && append("Expect:");
  if (!ok) return errors::Error("http: out of memory building the header list");
  return list;
}

void configureTLS(requestSetup& s, const ClientOptions& options) {
  s.set(CURLOPT_SSL_VERIFYPEER, 1L);
  s.set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.tls12_minimum) s.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options.tls12_ciphers.empty()) s.set(CURLOPT_SSL_CIPHER_LIST, options.tls12_ciphers.c_str());
  if (!options.tls13_ciphers.empty()) s.set(CURLOPT_TLS13_CIPHERS, options.tls13_ciphers.c_str());
  if (options.root_pem) {
    // Copied by the library, so it need not outlive this call.
    curl_blob roots{};
    roots.data = const_cast<char*>(options.root_pem->data());
    roots.len = options.root_pem->size();
    roots.flags = CURL_BLOB_COPY;
    // Exactly these roots: no bundle file or directory of the system.
    s.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    s.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    s.set(CURLOPT_CAINFO_BLOB, &roots);
  }
}

void configureMethod(requestSetup& s, const hop& h) {
  const bool sends_body = sendsBody(h);
  if (h.method == "GET" && !sends_body) {
    s.set(CURLOPT_HTTPGET, 1L);
  } else if (h.method == "HEAD") {
    s.set(CURLOPT_NOBODY, 1L);
  } else if (h.method == "POST") {
    s.set(CURLOPT_POST, 1L);
  } else {
    s.set(CURLOPT_CUSTOMREQUEST, h.method.c_str());
  }
  if (sends_body && h.method != "HEAD") {
    s.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(h.body.size()));
    s.set(CURLOPT_POSTFIELDS, h.body.data());
  }
}

// Sets every option of one hop's transfer; t, errbuf and headers must
// outlive it.
errors::Status configure(const curlAPI& api, CURL* easy, const ClientOptions& options, const hop& h,
                         transfer& t, char* errbuf, curl_slist* headers) {
  requestSetup s(api, easy);
  s.set(CURLOPT_NOSIGNAL, 1L);
  s.set(CURLOPT_ERRORBUFFER, errbuf);
  s.set(CURLOPT_CURLU, h.url.handle.get());
  s.set(CURLOPT_PROTOCOLS_STR, options.allow_plain_http ? "http,https" : "https");
  s.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Redirects are followed here, one hop at a time, so that each target is
  // checked before anything is sent to it.
  s.set(CURLOPT_FOLLOWLOCATION, 0L);
  if (!options.proxy_from_environment) {
    s.set(CURLOPT_PROXY, "");
    s.set(CURLOPT_NOPROXY, "*");
  }
  configureTLS(s, options);
  configureMethod(s, h);
  if (headers != nullptr) s.set(CURLOPT_HTTPHEADER, headers);
  s.set(CURLOPT_HEADERFUNCTION, &onHeader);
  s.set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  s.set(CURLOPT_WRITEFUNCTION, &onBody);
  s.set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  return s.status();
}

// How the loop of one hop stopped.
struct pumped {
  std::optional<errors::Error> failure;  // before the transfer finished
  bool finished = false;
  CURLcode result = CURLE_OK;  // when finished
};

// The failure of a context that ended or a deadline that passed, if either.
std::optional<errors::Error> stopped(const context::Context& ctx, const transferTiming& timing,
                                     Clock::time_point now) {
  if (auto err = ctx.Err(); !err.ok()) return std::move(err).error();
  if (!timing.deadline || now < *timing.deadline) return std::nullopt;
  if (!timing.own_deadline) return context::ErrDeadlineExceeded;
  return errors::Error(
      fmt::format("the request did not complete within {}", text::FormatDuration(timing.timeout)),
      {context::ErrDeadlineExceeded});
}

// How long a transfer is driven before the wait between its steps takes in
// the context's handle: most answers come sooner, and then the transfer
// costs the context no descriptor. A context that ends meanwhile (a
// signal) is seen at its end; a deadline is kept exactly all the same.
constexpr auto kQuickWait = std::chrono::milliseconds(10);

// Drives multi until easy's transfer finishes, the context ends or the
// deadline passes, waiting on the context's handle between steps.
pumped pump(const curlAPI& api, CURLM* multi, CURL* easy, const context::Context& ctx,
            const transferTiming& timing) {
  pumped out;
  const auto quick_until = Clock::now() + kQuickWait;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = api.multi_perform(multi, &running); mc != CURLM_OK) {
      out.failure = multiError(api, mc);
      return out;
    }
    int queued = 0;
    while (CURLMsg* msg = api.multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        out.result = msg->data.result;
        out.finished = true;
      }
    }
    if (out.finished) return out;
    const auto now = Clock::now();
    if ((out.failure = stopped(ctx, timing, now))) return out;
    int wait_ms = 1000;
    if (timing.deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*timing.deadline - now).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, wait_ms));
    }
    curl_waitfd extra{};
    unsigned n_extra = 0;
    if (now < quick_until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(quick_until - now).count();
      wait_ms = std::min(wait_ms, static_cast<int>(left));
    } else if (int fd = ctx.WaitHandle(); fd >= 0) {
      extra.fd = fd;
      extra.events = CURL_WAIT_POLLIN;
      n_extra = 1;
    }
    CURLMcode mc =
        api.multi_poll(multi, n_extra != 0 ? &extra : nullptr, n_extra, wait_ms, nullptr);
    if (mc != CURLM_OK) {
      out.failure = multiError(api, mc);
      return out;
    }
  }
}

// What the hop ended with: an answer (whose body may have broken off), or a
// failure before one.
hopResult settle(const curlAPI& api, CURL* easy, transfer& t, pumped p, const char* errbuf) {
  hopResult out;
  std::optional<errors::Error> failure = std::move(p.failure);
  if (p.finished && p.result != CURLE_OK) {
    if (t.capped && p.result == CURLE_WRITE_ERROR) {
      // The body reached max_body: cut, not failed.
    } else if (t.header_overflow) {
      failure =
          errors::Error(fmt::format("http: the response headers exceed {} bytes", kMaxHeaderBytes));
    } else {
      failure = curlError(api, p.result, errbuf);
    }
  }
  if (!failure) {
    long code = 0;
    if (api.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0) {
      t.response.status = code;
    }
  } else if (!t.final_headers || t.header_overflow) {
    out.failure = std::move(failure);
    return out;
  } else {
    // Once the final status line and headers have arrived there is an
    // answer, and the failure belongs to its body.
    t.response.body_error = std::move(failure);
  }
  const char* location = nullptr;
  if (api.easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    out.location = location;
  }
  out.response = std::move(t.response);
  return out;
}

// Runs one hop on multi until it finishes, the context ends or the deadline
// passes.
// Whether a kept connection's socket holds bytes nobody asked for yet: a
// pooled connection would hand them to its next request as the answer.
bool unaskedBytes(curl_socket_t sock) {
  char byte = 0;
  return sock != CURL_SOCKET_BAD && ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The socket a finished transfer keeps open, and whether it (or the TLS
// library, which may hold them decrypted) already has such bytes.
void keptConnection(const curlAPI& api, CURL* easy, hopResult& out) {
  if (api.easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &out.socket) != CURLE_OK) {
    out.socket = CURL_SOCKET_BAD;
  }
  if (out.socket == CURL_SOCKET_BAD) return;
  const curl_tlssessioninfo* info = nullptr;
  out.leftover = unaskedBytes(out.socket) ||
                 (api.ssl_pending != nullptr &&
                  api.easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK &&
                  info != nullptr && info->backend == CURLSSLBACKEND_OPENSSL &&
                  info->internals != nullptr && api.ssl_pending(info->internals) > 0);
}

hopResult perform(const curlAPI& api, CURLM* multi, const ClientOptions& options,
                  const context::Context& ctx, const transferTiming& timing, const hop& h) {
  hopResult out;
  easyHandle easy(api.easy_init(), easyDeleter{&api});
  if (!easy) {
    out.failure = errors::Error("http: libcurl could not make a transfer handle");
    return out;
  }
  transfer t;
  t.api = &api;
  t.easy = easy.get();
  t.max_body = options.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto headers = headerList(api, h);
  if (!headers.ok()) {
    out.failure = std::move(headers).error();
    return out;
  }
  if (auto st = configure(api, easy.get(), options, h, t, errbuf, headers->get()); !st.ok()) {
    out.failure = std::move(st).error();
    return out;
  }
  if (CURLMcode mc = api.multi_add_handle(multi, easy.get()); mc != CURLM_OK) {
    out.failure = multiError(api, mc);
    return out;
  }
  // Detach before the handle is cleaned up, on every way out.
  struct detach {
    const curlAPI& api;
    CURLM* multi;
    CURL* easy;
    ~detach() { api.multi_remove_handle(multi, easy); }
  } detach_guard{api, multi, easy.get()};
  hopResult done = settle(api, easy.get(), t, pump(api, multi, easy.get(), ctx, timing), errbuf);
  keptConnection(api, easy.get(), done);
  return done;
}

// Turns h into the hop a followed redirect asks for, or refuses it.
errors::Status redirect(const curlAPI& api, const ClientOptions& options, const Request& request,
                        const hopResult& r, hop& h) {
  ASSIGN_OR_RETURN(parsedURL next, parseURL(api, r.location));
  const bool allowed = next.scheme == "https" || (next.scheme == "http" && h.url.scheme == "http" &&
                                                  options.allow_plain_http);
  if (!allowed) {
    return errors::Error(fmt::format("http: refusing the redirect from {} to {}", h.url.scheme,
                                     text::Quote(r.location)));
  }
  RETURN_IF_ERROR(checkHost(next, request.expected_host, r.location));
  if (!text::EqualsIgnoreCase(next.host, h.url.host) || next.scheme != h.url.scheme) {
    // Credentials meant for one host never go to another.
    std::erase_if(h.headers, [](const auto& kv) {
      return text::EqualsIgnoreCase(kv.first, "Authorization") ||
             text::EqualsIgnoreCase(kv.first, "Cookie");
    });
  }
  const long status = r.response.status;
  if (status != 307 && status != 308 && h.method != "GET" && h.method != "HEAD") {
    h.method = "GET";
    h.body = {};
    std::erase_if(h.headers, [](const auto& kv) {
      return text::EqualsIgnoreCase(kv.first, "Content-Type") ||
             text::EqualsIgnoreCase(kv.first, "Content-Length");
    });
  }
  h.url = std::move(next);
  return errors::Ok();
}

}  // namespace

struct ConnectionPool::idle {
  std::mutex mu;
  // An engine with the sockets of the connections it may still keep.
  struct entry {
    multiHandle multi;
    std::vector<curl_socket_t> sockets;
  };
  std::vector<entry> engines;
};

ConnectionPool::ConnectionPool() : idle_(std::make_unique<idle>()) {}
ConnectionPool::~ConnectionPool() = default;

namespace {

// A transfer engine for one request: borrowed from the pool and given back
// (with its open connections) when done, or made for the request alone.
class engine {
 public:
  engine(const curlAPI& api, ConnectionPool::idle* pool)
      : api_(api), pool_(pool), multi_(nullptr, {&api}) {
    if (pool_ != nullptr) {
      std::lock_guard lock(pool_->mu);
      if (!pool_->engines.empty()) {
        multi_ = std::move(pool_->engines.back().multi);
        sockets_ = std::move(pool_->engines.back().sockets);
        pool_->engines.pop_back();
      }
    }
    // Bytes that arrived while the engine was idle answer nothing: its
    // connections are closed rather than reused.
    if (std::any_of(sockets_.begin(), sockets_.end(), unaskedBytes)) discard();
    if (!multi_) multi_.reset(api.multi_init());
  }
  ~engine() {
    if (pool_ == nullptr || !multi_) return;
    std::lock_guard lock(pool_->mu);
    pool_->engines.push_back({std::move(multi_), std::move(sockets_)});
  }
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  CURLM* get() const { return multi_.get(); }
  // Closes every connection the engine holds, going on with a fresh one.
  void discard() {
    multi_.reset(api_.multi_init());
    sockets_.clear();
  }
  // Notes the connection a hop kept, or closes them all when it already
  // holds bytes nobody asked for.
  void kept(const hopResult& r) {
    if (r.leftover) return discard();
    if (r.socket != CURL_SOCKET_BAD &&
        std::find(sockets_.begin(), sockets_.end(), r.socket) == sockets_.end()) {
      sockets_.push_back(r.socket);
    }
  }

 private:
  const curlAPI& api_;
  ConnectionPool::idle* pool_;
  multiHandle multi_;
  std::vector<curl_socket_t> sockets_;
};

}  // namespace

errors::Result<Response> Client::Do(const context::Context& ctx, const Request& request) const {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(validate(request, options_));
  ASSIGN_OR_RETURN(const curlAPI* api, loadCurl());
  ASSIGN_OR_RETURN(parsedURL url, parseURL(*api, request.url));
  RETURN_IF_ERROR(checkHost(url, request.expected_host, request.url));
  engine multi(*api, options_.pool ? options_.pool->idle_.get() : nullptr);
  if (multi.get() == nullptr)
    return errors::Error("http: libcurl could not make a transfer handle");

  const transferTiming timing = timingFor(ctx, options_);
  hop h{request.method, request.body, request.headers, std::move(url)};
  for (int redirects = 0;; ++redirects) {
    if (redirects > 0) RETURN_IF_ERROR(ctx.Err());
    hopResult r = perform(*api, multi.get(), options_, ctx, timing, h);
    multi.kept(r);
    if (r.failure) return std::move(*r.failure);
    if (options_.max_redirects <= 0 || !followed(r.response.status) || r.location.empty()) {
      return std::move(r.response);
    }
    if (redirects == options_.max_redirects) {
      return errors::Error(fmt::format("Maximum ({}) redirects followed", options_.max_redirects));
    }
    RETURN_IF_ERROR(redirect(*api, options_, request, r, h));
  }
}

}  // namespace korvane::http
