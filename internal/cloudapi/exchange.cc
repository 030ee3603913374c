/*
 * Carries out HTTP exchanges with key services and metadata services and turns their failures into
 * errors that begin with "kms: " or into the caller's own words. A JSON call checks the URL, lets
 * an optional hook complete the request, sends it, hands the parsed answer to the caller's target
 * and then zeroes the strings of the answer and the request. Clients are built per call but share
 * one connection pool for as long as somebody holds it. The table of outside settings is
 * process-wide and can be replaced for the lifetime of an override object.
 */
#include "internal/cloudapi/exchange.h"

#include <fmt/format.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/cloudapi/outside.h"
#include "internal/cloudapi/retry.h"
#include "internal/crypto/crypto.h"
#include "internal/http/json.h"
#include "internal/jsonio/value.h"
#include "internal/text/text.h"

namespace korvane::cloudapi {
namespace {

constexpr size_t kErrorBodyBytes = 2000;

outsideTable& table() {
  static outsideTable t;
  return t;
}

// The reader quotes the token it stopped in, and in a cut credential
// document that is the start of a secret.
errors::Error withoutToken(const errors::Error& parse_error) {
  // Without the marker find returns npos and substr keeps the whole text. The new error carries
  // text only, so its kind must be tested before this call.
  const std::string& why = parse_error.Text();
  return errors::Error(why.substr(0, why.find("; last read: ")));
}

errors::Error notExpected(std::string_view display_name, const errors::Error& why) {
  return errors::Format("kms: the {} response is not the JSON this expects: {}", display_name, why);
}

// An exchange's failure in the key stores' words.
errors::Error exchangeFailure(std::string_view display_name, const errors::Error& failure) {
  // A status error is looked for first, as it alone has the headers and body needed for an API
  // error. What matches none of the kinds below is reported as a failure to reach the service.
  if (const auto* answer = errors::As<http::StatusError>(failure)) {
    std::optional<std::chrono::milliseconds> retry_after;
    if (auto value = http::HeaderValue(answer->headers, "Retry-After")) {
      retry_after = parseRetryAfter(*value, std::chrono::system_clock::now());
    }
    return newAPIError(display_name, answer->status, answer->body, retry_after);
  }
  if (errors::Is(failure, http::ErrBodyBroken)) {
    return errors::Format("kms: reading the {} response: {}", display_name, failure);
  }
  if (errors::Is(failure, http::ErrNotJSON))
    return notExpected(display_name, withoutToken(failure));
  return errors::Format("kms: reaching {}: {}", display_name, failure);
}

}  // namespace

const outsideTable& outside() { return table(); }

// Takes no lock, so no other thread may be using the table during the swap. Overrides must end in
// reverse order, because each puts back the table it found.
outsideOverride::outsideOverride(outsideTable t)
    : previous_(std::exchange(table(), std::move(t))) {}

outsideOverride::~outsideOverride() { table() = std::move(previous_); }

namespace {

std::mutex pool_mu;
// Weak, so that this variable does not keep connections open: the pool ends with its last owner.
std::weak_ptr<http::ConnectionPool> current_pool;

}  // namespace

// Callers share one pool while any owner is left; after that, lock() yields null and the next call
// makes a new one. The mutex keeps two simultaneous first calls from creating two pools.
std::shared_ptr<http::ConnectionPool> keepConnections() {
  std::lock_guard lock(pool_mu);
  if (auto pool = current_pool.lock()) return pool;
  auto pool = std::make_shared<http::ConnectionPool>();
  current_pool = pool;
  return pool;
}

http::Client sharedClient(bool direct) {
  http::ClientOptions options;
  {
    std::lock_guard lock(pool_mu);
    // Stays null when nobody holds a pool; this function does not create one.
    options.pool = current_pool.lock();
  }
  options.root_pem = outside().root_pem;
  // A link-local metadata service is never reached through a proxy: the
  // proxy would be handed the request, and with it the answer's secrets.
  options.proxy_from_environment = !direct;
  options.allow_plain_http = true;
  options.max_body = kMaxBody;
  return http::Client(std::move(options));
}

destination at(std::string_view base, std::string_view rest) {
  return destination{.url = std::string(base) + std::string(rest), .host = hostOf(base)};
}

destination atHost(std::string_view host, std::string_view rest) {
  return destination{.url = fmt::format("https://{}{}", host, rest), .host = std::string(host)};
}

// A base that cannot be split is returned unchanged. The error surfaces later, when postJSON or
// getJSON splits the full URL.
std::string hostOf(std::string_view base) {
  auto parts = http::SplitURL(base);
  return parts.ok() ? parts->host : std::string(base);
}

errors::Error newAPIError(std::string_view provider, long status, std::string body,
                          std::optional<std::chrono::milliseconds> retry_after) {
  std::string shown(text::TrimSpace(body));
  if (shown.empty()) shown = "(no body)";
  // Only the message is cut, the detail keeps the whole body. Cutting precedes escaping, so the
  // text shown may grow past 2000 bytes again.
  if (shown.size() > kErrorBodyBytes) {
    shown.resize(kErrorBodyBytes);
    shown += "…";
  }
  // The body is the peer's text and ends up on a terminal.
  return errors::Error(fmt::format("kms: {} answered {}: {}", provider, status,
                                   text::EscapeControls(shown, false)))
      .WithDetail(apiError{.provider = std::string(provider),
                           .status = status,
                           .body = std::move(body),
                           .retry_after = retry_after});
}

// Without a target the answer is not parsed at all, so any body will do. With one, the target must
// copy what it wants to keep, since the document's strings are zeroed as soon as it returns.
errors::Status fetchInto(const context::Context& ctx, std::string_view display_name,
                         const http::Request& request, const jsonTarget& target) {
  const http::Client client = sharedClient();
  if (!target) {
    auto answer = client.Exchange(ctx, request);
    if (!answer.ok()) return exchangeFailure(display_name, answer.error());
    // Token endpoints and metadata services answer with credentials.
    wipe(answer->body);
    return errors::Ok();
  }
  auto doc = http::FetchJSON(client, ctx, request);
  if (!doc.ok()) return exchangeFailure(display_name, doc.error());
  const errors::Status decoded = target(*doc);
  // Done before the decoding result is examined, so a failed decode leaves no strings behind
  // either.
  wipeStrings(*doc);
  if (!decoded.ok()) return notExpected(display_name, decoded.error());
  return errors::Ok();
}

errors::Status postJSON(const context::Context& ctx, std::string_view display_name,
                        const destination& to, const jsonio::Value& request,
                        const requestHook& hook, const jsonTarget& target) {
  auto body = jsonio::Write(jsonio::SortedTable(request));
  if (!body.ok())
    return errors::Format("kms: encoding the {} request: {}", display_name, body.error());
  if (auto parts = http::SplitURL(to.url); !parts.ok()) {
    return errors::Format("kms: building the {} request: {}", display_name, parts.error());
  }
  http::Request req{.method = "POST",
                    .url = to.url,
                    .headers = {},
                    .body = std::move(*body),
                    .expected_host = to.host};
  http::SetHeader(req.headers, "Content-Type", "application/json");
  // Runs last, when the body and content type are in place, so a hook that signs the request
  // covers the bytes that are sent.
  if (hook) RETURN_IF_ERROR(hook(req, req.body));
  errors::Status status = fetchInto(ctx, display_name, req, target);
  wipeRequest(req);
  return status;
}

errors::Status getJSON(const context::Context& ctx, std::string_view display_name,
                       const destination& to, const jsonTarget& target, const requestHook& hook) {
  if (auto parts = http::SplitURL(to.url); !parts.ok()) {
    return errors::Format("kms: building the {} request: {}", display_name, parts.error());
  }
  http::Request req{
      .method = "GET", .url = to.url, .headers = {}, .body = {}, .expected_host = to.host};
  if (hook) RETURN_IF_ERROR(hook(req, ""));
  errors::Status status = fetchInto(ctx, display_name, req, target);
  wipeRequest(req);
  return status;
}

// Returns the raw body and leaves wiping it to the caller. Both a status error and an answer with
// a status other than 200, such as 204, go through words.refused; a connection failure goes
// through words.unanswered.
errors::Result<std::string> fetchMetadata(const context::Context& ctx, std::string method,
                                          const destination& to, http::Headers headers,
                                          const metadataWords& words) {
  http::Request request{.method = std::move(method),
                        .url = to.url,
                        .headers = std::move(headers),
                        .body = {},
                        .expected_host = to.host};
  auto answer = sharedClient(/*direct=*/true).Exchange(ctx, request);
  // Placed before the first return, so header values are zeroed on failure too.
  wipeRequest(request);
  if (!answer.ok()) {
    const errors::Error& failure = answer.error();
    if (const auto* refusal = errors::As<http::StatusError>(failure)) {
      return words.refused(refusal->status, refusal->body);
    }
    if (errors::Is(failure, http::ErrBodyBroken)) {
      return errors::Format("kms: reading a response: {}", failure);
    }
    return words.unanswered(failure);
  }
  if (answer->status != 200) {
    // The wording may use the body, so it is made before the body is wiped.
    errors::Error refusal = words.refused(answer->status, answer->body);
    wipe(answer->body);
    return refusal;
  }
  return std::move(answer->body);
}

// Returns the 32 raw digest bytes, not hexadecimal text.
std::string sha256Sum(std::string_view data) {
  const crypto::SHA256Digest d = crypto::SHA256(data);
  return std::string(d.begin(), d.end());
}

// An empty target makes this a mere syntax check. The parsed copy is wiped, but the text itself
// remains the caller's to wipe.
errors::Status decodeJSONString(std::string_view text, const jsonTarget& target) {
  auto parsed = jsonio::Parse(text);
  if (!parsed.ok()) return withoutToken(parsed.error());
  jsonio::Value doc = std::move(*parsed);
  errors::Status status = target ? target(doc) : errors::Ok();
  wipeStrings(doc);
  return status;
}

void wipeRequest(http::Request& req) {
  for (auto& header : req.headers) wipe(header.second);
  wipe(req.body);
}

void wipe(std::string& s) {
  // A plain memset may be dropped by the compiler when the memory is not read again, and clear()
  // alone only resets the length.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// Strings keep their length but become zero bytes; member names are untouched. Since no element is
// added or removed during the walk, the stored pointers stay valid.
void wipeStrings(jsonio::Value& doc) {
  // Iterative: a document from outside may nest deeply.
  std::vector<jsonio::Value*> pending{&doc};
  while (!pending.empty()) {
    jsonio::Value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      // Must be a reference; a copy would be zeroed in place of the document's string.
      std::string& s = v->get_ref<std::string&>();
      if (!s.empty()) explicit_bzero(s.data(), s.size());
    } else if (v->is_structured()) {
      for (auto& child : *v) pending.push_back(&child);
    }
  }
}

}  // namespace korvane::cloudapi
