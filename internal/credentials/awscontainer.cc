// Container credentials (ECS tasks, EKS Pod Identity): an endpoint named by
// the environment serves the task's role credential, at the addresses
// botocore allows, with the authorization token the platform hands out.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/credentials/aws.h"
#include "internal/credentials/helper.h"
#include "internal/credentials/report.h"
#include "internal/credentials/tokens.h"
#include "internal/text/text.h"

namespace korvane::credentials {
namespace {

constexpr const char* kRelative = "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI";
constexpr const char* kFull = "AWS_CONTAINER_CREDENTIALS_FULL_URI";
constexpr std::string_view kWho = "the container credentials endpoint";

// The host of "host:port", "[v6]:port" or either without the port, without
// the brackets.
std::string_view bareHost(std::string_view host) {
  // "[::1]:8080" has its "]" at index 4, so substr(1, 3) gives "::1". A "[" that is never closed
  // returns the text unchanged, bracket included, and that matches no address below.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(1, close - 1);
  }
  return host.substr(0, host.find(':'));
}

// Judges address literals alone and resolves no names, so "localhost" is not loopback here: what a
// name resolves to could differ between this check and the request.
bool loopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

bool containerHost(const std::string& host) {
  in6_addr v6{};
  in6_addr eks{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
      inet_pton(AF_INET6, "fd00:ec2::23", &eks) == 1) {
    // Comparing the parsed bytes accepts other spellings of the same address, such as
    // fd00:ec2:0:0:0:0:0:23. The v4 addresses below are compared as text and must be written
    // exactly so.
    return memcmp(&v6, &eks, sizeof v6) == 0;
  }
  return host == "169.254.170.2" || host == "169.254.170.23";
}

// The token from its file (re-read at every resolution: the platform
// rotates it) or the variable; none when neither is set.
errors::Result<std::optional<secret::Bytes>> authorization(const context::Context& ctx) {
  // The file variable wins when both are set, and a file that cannot be read is an error, with no
  // retreat to the other variable. An empty variable counts as unset.
  std::optional<secret::Bytes> token;
  if (const std::string_view file = envValue("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
      !file.empty()) {
    ASSIGN_OR_RETURN(
        token, readTokenFile(ctx, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", std::string(file)));
  } else if (const std::string_view value = envValue("AWS_CONTAINER_AUTHORIZATION_TOKEN");
             !value.empty()) {
    token.emplace(value);
  }
  // Runs after both branches, so a token from either source is checked. The message leaves the
  // token out, because it is a secret.
  if (token && token->view().find_first_of("\r\n") != std::string_view::npos) {
    return errors::Error(
        "kms: the container authorization token holds a line break, which no header can carry");
  }
  return token;
}

}  // namespace

// The rule for the full URI: https may go to any host, while plain http, which would carry the
// token and the credential unencrypted, is held to the local addresses.
errors::Status containerURLAllowed(std::string_view url) {
  auto parts = http::SplitURL(url);
  if (!parts.ok()) {
    return errors::Error(
        fmt::format("kms: {} is {}, which is not an http or https URL", kFull, text::Quote(url)));
  }
  if (parts->scheme == "https") return errors::Ok();
  // inet_pton needs a terminated string, which a view into the URL is not.
  const std::string host(bareHost(parts->host));
  if (loopback(host) || containerHost(host)) return errors::Ok();
  return errors::Error(fmt::format(
      "kms: {} is {}: plain http is only sent to a loopback address or to 169.254.170.2, "
      "169.254.170.23 or fd00:ec2::23, the container platforms' own endpoints",
      kFull, text::Quote(url)));
}

errors::Result<std::optional<foundCredential>> awsContainerCredential(const context::Context& ctx) {
  const std::string_view relative = envValue(kRelative);
  const std::string_view full = envValue(kFull);
  // An empty optional means that this source is not configured, which callers can tell from the
  // errors below, where it is configured but fails.
  if (relative.empty() && full.empty()) return std::optional<foundCredential>();
  destination to;
  std::string source;
  // The relative variable wins when both are set, and the full one is then not even checked. The
  // name chosen here also goes into the request's error messages.
  const char* variable = relative.empty() ? kFull : kRelative;
  if (!relative.empty()) {
    // botocore appends it to the endpoint's address as it stands.
    if (!relative.starts_with('/')) {
      return errors::Error(fmt::format("kms: {} is {}, which is not a path starting with /",
                                       kRelative, text::Quote(relative)));
    }
    to = at(outside().aws_container, relative);
    source = fmt::format("container credentials, {}", kRelative);
  } else {
    // Checked before the token is read and before a request is made, so a refused address never
    // gets the token.
    RETURN_IF_ERROR(containerURLAllowed(full));
    to = destination{.url = std::string(full), .host = hostOf(full)};
    source =
        fmt::format("container credentials, {} at {}", kFull, text::EscapeControls(to.host, false));
  }
  // One deadline covers both the token file and the request, so a slow read of the file leaves
  // less time for the endpoint.
  const context::Cancellable limited = context::WithTimeout(ctx, kCredentialTimeout);
  ASSIGN_OR_RETURN(std::optional<secret::Bytes> token, authorization(limited.context()));
  http::Headers headers;
  // The token is the whole header value, with no scheme such as "Bearer" put before it. Without a
  // token the header is left out.
  if (token) headers.emplace_back("Authorization", std::string(token->view()));
  ASSIGN_OR_RETURN(std::string document,
                   fetchMetadata(limited.context(), "GET", to, std::move(headers),
                                 {.unanswered =
                                      [variable](const errors::Error& why) {
                                        return errors::Format("kms: {} ({}) did not answer: {}",
                                                              kWho, variable, why);
                                      },
                                  .refused =
                                      [variable](long status, std::string_view) {
                                        return errors::Error(fmt::format("kms: {} ({}) answered {}",
                                                                         kWho, variable, status));
                                      }}));
  auto found = decodeRoleDocument(document, kWho);
  // Wiped before the result is looked at, so the text with the secret key is cleared on failure
  // too.
  wipe(document);
  if (!found.ok()) return found.error();
  return std::optional<foundCredential>(foundCredential{std::move(*found), std::move(source)});
}

}  // namespace korvane::credentials
