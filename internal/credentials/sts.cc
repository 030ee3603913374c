/*
 * Builds form-encoded POSTs for AWS STS, sends them, and turns the XML that comes back into a
 * temporary credential or a worded error. Both request functions load libxml2 first, encode their
 * fields, build the request with stsRequest and hand it to stsExchange; assumeRole signs it in
 * between. stsExchange gives a success body to parseSTSCredentials and a refusal's body to
 * parseSTSError, and both read it through parseXML, whose document wipes its text when released.
 * The exchange also wipes the request it sent, so a request serves for one call.
 */
#include "internal/credentials/sts.h"

#include <fmt/format.h>
#include <string.h>

#include <chrono>
#include <memory>

#include "internal/cloudapi/retry.h"
#include "internal/credentials/sigv4.h"
#include "internal/credentials/tokens.h"
#include "internal/credentials/xml.h"
#include "internal/text/text.h"

namespace korvane::credentials {
namespace {

constexpr std::string_view kSTSName = "AWS STS";

// Text nodes held the credential: wiped before the tree is freed.
void wipeTree(xmlNode* node) {
  // An explicit stack instead of recursion, so neither deep nesting nor a long run of siblings
  // uses up the call stack. Null links are pushed freely and dropped when popped, which also
  // covers a document without children.
  std::vector<xmlNode*> pending{node};
  while (!pending.empty()) {
    xmlNode* n = pending.back();
    pending.pop_back();
    if (n == nullptr) continue;
    if (n->content != nullptr)
      explicit_bzero(n->content, strlen(reinterpret_cast<char*>(n->content)));
    pending.push_back(n->next);
    pending.push_back(n->children);
  }
}

// Deleter for a parsed document. It carries the function table because libxml2's functions are
// reached through loaded pointers, and it must wipe before free_doc, after which the nodes can no
// longer be touched.
struct docFree {
  const xmlAPI* api;
  void operator()(xmlDoc* doc) const noexcept {
    wipeTree(doc->children);
    api->free_doc(doc);
  }
};
using docPtr = std::unique_ptr<xmlDoc, docFree>;

// No network, no external entity or DTD loaded, no entity substituted, no
// limit lifted, and no message of libxml2's own on standard error.
constexpr int kParseOptions =
    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NODICT;

errors::Result<docPtr> parseXML(std::string_view xml) {
  ASSIGN_OR_RETURN(const xmlAPI* api, loadXML());
  // Checked before anything is parsed, and it also keeps the later cast of the size to int in
  // range. An answer of exactly 65536 bytes is still accepted.
  if (xml.size() > kMaxSTSAnswer) {
    return errors::Error(fmt::format("the answer is longer than {} bytes", kMaxSTSAnswer));
  }
  // A declaration is where entities live; STS never sends one.
  if (xml.find("<!DOCTYPE") != std::string_view::npos ||
      xml.find("<!ENTITY") != std::string_view::npos) {
    // The search is over raw bytes, so the same words inside a comment or CDATA section are
    // refused too.
    return errors::Error("the answer declares a document type");
  }
  xmlParserCtxt* ctxt = api->new_parser_ctxt();
  if (ctxt == nullptr) return errors::Error("out of memory for the XML reader");
  xmlDoc* doc = api->ctxt_read_memory(ctxt, xml.data(), static_cast<int>(xml.size()), nullptr,
                                      nullptr, kParseOptions);
  // The document does not belong to the parser context, so the context is released here once, for
  // the failed and the successful parse alike.
  api->free_parser_ctxt(ctxt);
  if (doc == nullptr) return errors::Error("the answer is not well-formed XML");
  docPtr owned(doc, docFree{api});
  // Second check, on what the parser actually built: a UTF-16 document, for instance, would not
  // match the byte search above but would still show its subset here. The document is already
  // owned, so this return wipes and frees it.
  if (owned->intSubset != nullptr || owned->extSubset != nullptr) {
    return errors::Error("the answer declares a document type");
  }
  return owned;
}

// True for an element with this local name; libxml2 keeps the namespace apart from node->name, so
// an xmlns on the answer does not matter. Null is accepted and gives false.
bool named(const xmlNode* node, std::string_view name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         std::string_view(reinterpret_cast<const char*>(node->name)) == name;
}

// Looks at direct children and returns the first match, so a repeated element is ignored after its
// first occurrence. A null parent gives null, which lets lookups be chained with one check at the
// end.
const xmlNode* child(const xmlNode* parent, std::string_view name) {
  if (parent == nullptr) return nullptr;
  for (const xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (named(n, name)) return n;
  }
  return nullptr;
}

// The concatenated text of an element's children, in wiped memory.
secret::Bytes textOf(const xmlNode* element) {
  secret::Bytes out;
  // A missing element reads as empty text, so callers test for absent and blank values in one way.
  if (element == nullptr) return out;
  for (const xmlNode* n = element->children; n != nullptr; n = n->next) {
    // Text may arrive split over several text and CDATA nodes, hence the appending. Nested
    // elements are not descended into.
    if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content != nullptr) {
      out.append(reinterpret_cast<const char*>(n->content));
    }
  }
  return out;
}

}  // namespace

// For example us-east-1 gives sts.us-east-1.amazonaws.com and cn-north-1 gives
// sts.cn-north-1.amazonaws.com.cn.
std::string awsSTSHost(std::string_view region) {
  return fmt::format("sts.{}.{}", region,
                     region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com");
}

errors::Result<awsCredential> parseSTSCredentials(std::string_view xml, std::string_view action) {
  ASSIGN_OR_RETURN(docPtr doc, parseXML(xml));
  // The table is taken from the document's own deleter, so no second loadXML call and error path
  // are needed.
  const xmlNode* root = doc.get_deleter().api->doc_get_root_element(doc.get());
  // The action names both wrappers: for AssumeRole the path walked is AssumeRoleResponse,
  // AssumeRoleResult, Credentials. An answer to another action fails at the root.
  const std::string response = fmt::format("{}Response", action);
  if (!named(root, response))
    return errors::Error(fmt::format("the answer is not an {}", response));
  const xmlNode* credentials = child(child(root, fmt::format("{}Result", action)), "Credentials");
  if (credentials == nullptr) return errors::Error("the answer holds no Credentials");
  awsCredential found;
  found.accessKeyID = std::string(textOf(child(credentials, "AccessKeyId")).view());
  found.secretAccessKey = textOf(child(credentials, "SecretAccessKey"));
  found.sessionToken = textOf(child(credentials, "SessionToken"));
  // All three are required, since temporary credentials cannot sign without their session token.
  // An empty element counts as missing.
  if (found.accessKeyID.empty() || found.secretAccessKey.empty() || found.sessionToken.empty()) {
    return errors::Error(
        "the answer's Credentials lack an AccessKeyId, a SecretAccessKey or a SessionToken");
  }
  // Expiration is optional: without it found.expiration keeps its default. When present it must
  // parse, and a time equal to now already counts as expired.
  const secret::Bytes expiration = textOf(child(credentials, "Expiration"));
  if (!expiration.empty()) {
    auto when = text::ParseRFC3339(text::TrimSpace(expiration.view()));
    if (!when.ok()) return errors::Error("the answer's Expiration is not an RFC 3339 time");
    if (*when <= text::Time::Now()) {
      return errors::Error("the answer holds a credential that has already expired");
    }
    found.expiration = *when;
  }
  return found;
}

std::string parseSTSError(std::string_view xml) {
  // Every failure here becomes an empty string rather than an error, because the caller is already
  // reporting a refusal and falls back to the raw body.
  auto doc = parseXML(xml);
  if (!doc.ok()) return "";
  const xmlNode* error = child(doc->get_deleter().api->doc_get_root_element(doc->get()), "Error");
  if (error == nullptr) return "";
  const secret::Bytes code = textOf(child(error, "Code"));
  const secret::Bytes message = textOf(child(error, "Message"));
  // One of the two is enough: a Code of AccessDenied without a Message gives "AccessDenied: ".
  if (code.empty() && message.empty()) return "";
  return text::EscapeControls(
      fmt::format("{}: {}", text::TrimSpace(code.view()), text::TrimSpace(message.view())), false);
}

namespace {

// The name has a resolution of one second, so two calls within the same second get the same one.
std::string generatedSessionName() {
  return fmt::format("korvane-{}", std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
}

http::Request stsRequest(std::string_view region, const secret::Bytes& form) {
  // A configured STS destination replaces the regional host entirely; the region then has no part
  // in the URL. The chosen host is also set as expected_host, so URL and expectation come from one
  // place.
  const destination to =
      outside().aws_sts ? at(*outside().aws_sts, "/") : atHost(awsSTSHost(region), "/");
  http::Request request{.method = "POST",
                        .url = to.url,
                        .headers = {},
                        .body = std::string(form.view()),
                        .expected_host = to.host};
  http::SetHeader(request.headers, "Content-Type", "application/x-www-form-urlencoded");
  http::SetHeader(request.headers, "Accept", "text/xml");
  return request;
}

// Sends a finished STS request and reads the credential of its answer;
// refused is how a refusal with STS's own error is worded ("refused the web
// identity").
errors::Result<awsCredential> stsExchange(const context::Context& ctx, http::Request& request,
                                          std::string_view action, std::string_view refused) {
  auto answer = sharedClient().Exchange(ctx, request);
  // Wiped before the outcome is looked at, so each return below leaves no token or signed header
  // in the request. The caller must not reuse it.
  wipe(request.body);
  for (auto& header : request.headers) wipe(header.second);
  if (!answer.ok()) {
    const errors::Error& failure = answer.error();
    // Failures are told apart in three ways: STS answered with an error status, the body broke off
    // while being read, or, failing both, STS was not reached.
    if (const auto* refusal = errors::As<http::StatusError>(failure)) {
      // The detail lets a busy STS (503, or 400 Throttling) be waited for
      // and asked again like the stores.
      std::optional<std::chrono::milliseconds> retry_after;
      if (auto value = http::HeaderValue(refusal->headers, "Retry-After")) {
        retry_after = cloudapi::parseRetryAfter(*value, std::chrono::system_clock::now());
      }
      const std::string why = parseSTSError(refusal->body);
      // Without a readable STS error, as with a proxy's HTML page, the general API error is built
      // from the status and raw body. Both forms receive retry_after.
      if (why.empty()) return newAPIError(kSTSName, refusal->status, refusal->body, retry_after);
      return errors::Error(
                 fmt::format("kms: {} {} ({}): {}", kSTSName, refused, refusal->status, why))
          .WithDetail(apiError{.provider = std::string(kSTSName),
                               .status = refusal->status,
                               .body = refusal->body,
                               .retry_after = retry_after});
    }
    if (errors::Is(failure, http::ErrBodyBroken)) {
      return errors::Format("kms: reading the {} response: {}", kSTSName, failure);
    }
    return errors::Format("kms: reaching {}: {}", kSTSName, failure);
  }
  // The client cuts a body at kMaxBody without an error; anything near that
  // is no STS answer.
  auto credential = parseSTSCredentials(answer->body, action);
  // The credential has been copied out by now, so the raw XML is wiped before the result is
  // checked, on success and failure alike.
  wipe(answer->body);
  if (!credential.ok()) {
    return errors::Format("kms: the {} response is not the XML this expects: {}", kSTSName,
                          credential.error());
  }
  return credential;
}

}  // namespace

errors::Result<awsCredential> assumeRoleWithWebIdentity(const context::Context& ctx,
                                                        std::string_view region,
                                                        std::string_view role_arn,
                                                        std::string_view session_name,
                                                        const secret::Bytes& token) {
  // Held in a local for the whole function because session_name is a view and may be pointed at
  // it; it has to outlive the encoding of the form.
  const std::string generated = generatedSessionName();
  if (session_name.empty()) session_name = generated;
  // The answer is XML: without the library to read it the token is not sent.
  if (auto xml = loadXML(); !xml.ok()) return xml.error();
  const secret::Bytes form = formEncode({{"Action", "AssumeRoleWithWebIdentity"},
                                         {"RoleArn", role_arn},
                                         {"RoleSessionName", session_name},
                                         {"Version", "2011-06-15"},
                                         {"WebIdentityToken", token.view()}});
  http::Request request = stsRequest(region, form);
  return stsExchange(ctx, request, "AssumeRoleWithWebIdentity", "refused the web identity");
}

errors::Result<awsCredential> assumeRole(const context::Context& ctx, std::string_view region,
                                         const assumeRoleRequest& role,
                                         const awsCredential& source) {
  // Checked before signing and sending, so no role is assumed whose answer could not be read.
  if (auto xml = loadXML(); !xml.ok()) return xml.error();
  const std::string session =
      role.session_name.empty() ? generatedSessionName() : role.session_name;
  // Zero or a negative length becomes an empty string and the field is left out, while 900 is sent
  // as "900". The string is a named local because fields holds views into it.
  const std::string duration =
      role.duration_seconds > 0 ? std::to_string(role.duration_seconds) : std::string();
  std::vector<std::pair<std::string_view, std::string_view>> fields{{"Action", "AssumeRole"}};
  if (!duration.empty()) fields.emplace_back("DurationSeconds", duration);
  if (!role.external_id.empty()) fields.emplace_back("ExternalId", role.external_id);
  fields.emplace_back("RoleArn", role.role_arn);
  fields.emplace_back("RoleSessionName", session);
  fields.emplace_back("Version", "2011-06-15");
  const secret::Bytes form = formEncode(fields);
  http::Request request = stsRequest(region, form);
  // Signing comes last: a Version 4 signature covers the body and the time, so the form must be
  // final by then.
  signV4(request, request.body, region, "sts", source.accessKeyID, source.secretAccessKey,
         source.sessionToken, std::chrono::system_clock::now());
  // The role ARN is caller input that ends up in a message, so its control characters are escaped.
  // The formatted text is a temporary that lives until stsExchange returns.
  return stsExchange(ctx, request, "AssumeRole",
                     fmt::format("refused to let {} assume {}", source.accessKeyID,
                                 text::EscapeControls(role.role_arn, false)));
}

}  // namespace korvane::credentials
