/*
 * Sends JSON, form and plain GET requests to outside services and decodes their JSON replies.
 * postJSON, getJSON and formPost build a request and pass it to do_, which sends it, turns a bad
 * status into an API error and gives a good body to decodeJSONString. That parses the body and
 * calls the caller's target, which can copy fields out with the member helpers before the document
 * is wiped. The clients take their root certificates from one process-wide table, which
 * outsideOverride swaps for its own lifetime.
 */
#include <fmt/format.h>
#include <string.h>

#include <string>
#include <utility>

#include "internal/crypto/crypto.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/text/text.h"

namespace korvane::signing::backend::kms {
namespace {

constexpr size_t kErrorBodyBytes = 2000;

// Built on the first call, so it does not depend on the order in which static objects are
// initialized.
outsideTable& table() {
  static outsideTable t;
  return t;
}

std::string_view kindOf(const jsonio::Value& v) {
  switch (v.type()) {
    case jsonio::Value::value_t::null:
      return "null";
    case jsonio::Value::value_t::object:
      return "object";
    case jsonio::Value::value_t::array:
      return "array";
    case jsonio::Value::value_t::string:
      return "string";
    case jsonio::Value::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

// The member, or null when absent or null; a document that is neither an
// object nor null fails.
errors::Result<const jsonio::Value*> member(const jsonio::Value& doc, std::string_view name) {
  // A bare null reads like an empty object: each member counts as absent and no error is raised.
  if (doc.is_null()) return static_cast<const jsonio::Value*>(nullptr);
  if (!doc.is_object()) {
    return errors::Error(fmt::format("json: cannot read {} as an object", kindOf(doc)));
  }
  const auto it = doc.find(std::string(name));
  if (it == doc.end() || it->is_null()) return static_cast<const jsonio::Value*>(nullptr);
  // Points into doc, so it is good only while doc lives unchanged.
  return &*it;
}

// Names the kind of the value and not the value itself, so a misplaced secret stays out of the
// message. A number where a string was wanted reads "cannot read number as member x of type
// string".
errors::Error wrongType(const jsonio::Value& v, std::string_view name, std::string_view want) {
  return errors::Error(
      fmt::format("json: cannot read {} as member {} of type {}", kindOf(v), name, want));
}

// Headers may carry a session or bearer token and a form a client secret.
void wipeRequest(http::Request& req) {
  for (auto& header : req.headers) wipe(header.second);
  wipe(req.body);
}

}  // namespace

const outsideTable& outside() { return table(); }

// Installs t and keeps the table it displaced. Nested overrides have to end in reverse order, or
// the wrong table is put back.
outsideOverride::outsideOverride(outsideTable t)
    : previous_(std::exchange(table(), std::move(t))) {}

outsideOverride::~outsideOverride() { table() = std::move(previous_); }

// Makes a client on each call, so an override put in place later applies from the next request on.
http::Client sharedClient() {
  http::ClientOptions options;
  options.root_pem = outside().root_pem;
  options.proxy_from_environment = true;
  options.allow_plain_http = true;
  options.max_body = kMaxBody;
  return http::Client(std::move(options));
}

// Joins the two as they are, adding no slash. The host comes from base alone, so nothing in rest
// changes the host the request expects.
destination at(std::string_view base, std::string_view rest) {
  return destination{.url = std::string(base) + std::string(rest), .host = hostOf(base)};
}

// The rest has to begin with a slash or a question mark, since it follows the host directly: host
// "h" with rest "x" would address "hx".
destination atHost(std::string_view host, std::string_view rest) {
  return destination{.url = fmt::format("https://{}{}", host, rest), .host = std::string(host)};
}

// A base that cannot be split comes back whole instead of failing; the senders split the full URL
// again and report the error there.
std::string hostOf(std::string_view base) {
  auto parts = http::SplitURL(base);
  return parts.ok() ? parts->host : std::string(base);
}

// Makes a trimmed, shortened copy for the message and moves the whole body into the detail for
// callers that examine it. A trimmed body of 2500 bytes is shown as its first 2000 and an
// ellipsis. Escaping comes after the cut, so the printed text can be longer than the limit.
errors::Error newAPIError(std::string_view provider, long status, std::string body) {
  std::string shown(text::TrimSpace(body));
  if (shown.empty()) shown = "(no body)";
  if (shown.size() > kErrorBodyBytes) {
    shown.resize(kErrorBodyBytes);
    shown += "…";
  }
  // The body is the peer's text and ends up on a terminal.
  return errors::Error(fmt::format("kms: {} answered {}: {}", provider, status,
                                   text::EscapeControls(shown, false)))
      .WithDetail(
          apiError{.provider = std::string(provider), .status = status, .body = std::move(body)});
}

// Leaves out untouched when the member is absent, null or of the wrong type, so a default set by
// the caller survives.
errors::Status memberString(const jsonio::Value& doc, std::string_view name, std::string& out) {
  ASSIGN_OR_RETURN(const jsonio::Value* v, member(doc, name));
  if (v == nullptr) return errors::Ok();
  if (!v->is_string()) return wrongType(*v, name, "string");
  out = v->get_ref<const std::string&>();
  return errors::Ok();
}

errors::Status memberSecret(const jsonio::Value& doc, std::string_view name, secret::Bytes& out) {
  ASSIGN_OR_RETURN(const jsonio::Value* v, member(doc, name));
  if (v == nullptr) return errors::Ok();
  if (!v->is_string()) return wrongType(*v, name, "string");
  out = secret::Bytes(v->get_ref<const std::string&>());
  return errors::Ok();
}

errors::Status memberStrings(const jsonio::Value& doc, std::string_view name,
                             std::vector<std::string>& out) {
  ASSIGN_OR_RETURN(const jsonio::Value* v, member(doc, name));
  if (v == nullptr) return errors::Ok();
  if (!v->is_array()) return wrongType(*v, name, "list of strings");
  // Collected apart from out, so that ["a", 1] fails at the number without leaving half a list
  // behind. An empty array does replace out, unlike an absent member.
  std::vector<std::string> values;
  for (const auto& item : *v) {
    if (!item.is_string()) return wrongType(item, name, "list of strings");
    values.push_back(item.get<std::string>());
  }
  out = std::move(values);
  return errors::Ok();
}

// Unlike member, this returns a pointer to an explicit null and gives nullptr, not an error, for a
// document that is no object.
const jsonio::Value* memberValue(const jsonio::Value& doc, std::string_view name) {
  if (!doc.is_object()) return nullptr;
  const auto it = doc.find(std::string(name));
  return it == doc.end() ? nullptr : &*it;
}

errors::Result<http::Response> send(const context::Context& ctx, const http::Request& request) {
  return sharedClient().Do(ctx, request);
}

errors::Result<std::string> readBounded(const http::Response& response) {
  if (response.body_error)
    return errors::Format("kms: reading a response: {}", *response.body_error);
  return response.body;
}

errors::Status do_(const context::Context& ctx, std::string_view display_name,
                   const http::Request& request, const jsonTarget& target) {
  auto sent = send(ctx, request);
  if (!sent.ok()) return errors::Format("kms: reaching {}: {}", display_name, sent.error());
  http::Response& response = *sent;
  // Comes before the status test, so a body that broke off is neither decoded nor quoted in an API
  // error.
  if (response.body_error) {
    wipe(response.body);
    return errors::Format("kms: reading the {} response: {}", display_name, *response.body_error);
  }
  if (response.status < 200 || response.status > 299) {
    return newAPIError(display_name, response.status, std::move(response.body));
  }
  errors::Status decoded = errors::Ok();
  // Without a target the body is not parsed at all, and any 2xx answer counts as success.
  if (target) {
    decoded = decodeJSONString(response.body, target);
    if (!decoded.ok()) {
      decoded = errors::Format("kms: the {} response is not the JSON this expects: {}",
                               display_name, decoded.error());
    }
  }
  // Token endpoints and metadata services answer with credentials.
  wipe(response.body);
  return decoded;
}

errors::Status postJSON(const context::Context& ctx, std::string_view display_name,
                        const destination& to, const jsonio::Value& request,
                        const requestHook& hook, const jsonTarget& target) {
  auto body = jsonio::Write(jsonio::SortedTable(request));
  if (!body.ok())
    return errors::Format("kms: encoding the {} request: {}", display_name, body.error());
  // A malformed URL fails here, before the hook runs and before anything is sent.
  if (auto parts = http::SplitURL(to.url); !parts.ok()) {
    return errors::Format("kms: building the {} request: {}", display_name, parts.error());
  }
  http::Request req{.method = "POST",
                    .url = to.url,
                    .headers = {},
                    .body = std::move(*body),
                    .expected_host = to.host};
  http::SetHeader(req.headers, "Content-Type", "application/json");
  // Runs once the body and Content-Type are final, so a hook that signs the request covers the
  // bytes do_ will send.
  if (hook) RETURN_IF_ERROR(hook(req, req.body));
  errors::Status status = do_(ctx, display_name, req, target);
  // Has to wait until do_ is done with the request, and runs whether or not do_ succeeded.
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
  errors::Status status = do_(ctx, display_name, req, target);
  wipeRequest(req);
  return status;
}

// Expects form to be encoded already. The request holds its own copy, and only that copy is wiped
// here.
errors::Status formPost(const context::Context& ctx, std::string_view display_name,
                        const destination& to, std::string_view form, const jsonTarget& target) {
  if (auto parts = http::SplitURL(to.url); !parts.ok()) {
    return errors::Format("kms: building the {} token request: {}", display_name, parts.error());
  }
  http::Request req{.method = "POST",
                    .url = to.url,
                    .headers = {},
                    .body = std::string(form),
                    .expected_host = to.host};
  http::SetHeader(req.headers, "Content-Type", "application/x-www-form-urlencoded");
  errors::Status status = do_(ctx, display_name, req, target);
  wipeRequest(req);
  return status;
}

// Returns the 32 raw digest bytes, not hex text.
std::string sha256Sum(std::string_view data) {
  const crypto::SHA256Digest d = crypto::SHA256(data);
  return std::string(d.begin(), d.end());
}

// The document is wiped once target returns, even if it failed, so target must copy what it wants
// to keep and hold no pointers into it.
errors::Status decodeJSONString(std::string_view text, const jsonTarget& target) {
  auto parsed = jsonio::Parse(text);
  if (!parsed.ok()) {
    // The reader quotes the token it stopped in, and in a cut credential
    // document that is the start of a secret.
    const std::string& why = parsed.error().Text();
    // Cuts at the marker the reader puts before the quoted token; when the marker is absent, find
    // gives npos and the whole text stays.
    return errors::Error(why.substr(0, why.find("; last read: ")));
  }
  jsonio::Value doc = std::move(*parsed);
  errors::Status status = target ? target(doc) : errors::Ok();
  wipeStrings(doc);
  return status;
}

// Zeroes before clearing, because clear sets the size to 0 and the length would be lost. A plain
// memset here could be optimized away.
void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// Overwrites string values in place and keeps their length; member names are not touched. For
// {"a":["b"]} the list holds the object, then the array, then "b". The pointers stay valid because
// no container is resized during the walk.
void wipeStrings(jsonio::Value& doc) {
  // Iterative: a document from outside may nest deeply.
  std::vector<jsonio::Value*> pending{&doc};
  while (!pending.empty()) {
    jsonio::Value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      std::string& s = v->get_ref<std::string&>();
      if (!s.empty()) explicit_bzero(s.data(), s.size());
    } else if (v->is_structured()) {
      for (auto& child : *v) pending.push_back(&child);
    }
  }
}

}  // namespace korvane::signing::backend::kms
