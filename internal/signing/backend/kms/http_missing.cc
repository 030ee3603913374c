// Stands in for the HTTP package in builds that do not carry it yet: every
// request fails with ErrUnavailable. URL splitting and header helpers work,
// since request signing needs them.
#include <strings.h>

#include "internal/http/http.h"

namespace korvane::http {

const errors::Error ErrUnavailable("http: libcurl is not available");

// Names match in either case, and the first of several matching headers wins.
std::optional<std::string_view> HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    // Without the length test a header "Host" would match the name "Hostname", as only n.size()
    // bytes are compared.
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

// Erases each spelling of the name before appending, so exactly one entry is left, at the end. The
// name is read again after the erase and so must not point into headers.
void SetHeader(Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) {
    return h.first.size() == name.size() &&
           strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  });
  headers.emplace_back(std::string(name), std::move(value));
}

errors::Result<URLParts> SplitURL(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return errors::Error("http: not an absolute URL");
  }
  URLParts parts;
  parts.scheme = std::string(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  const size_t fragment = rest.find('#');
  rest = rest.substr(0, fragment);
  const size_t host_end = rest.find_first_of("/?");
  parts.host = std::string(rest.substr(0, host_end));
  if (parts.host.empty()) return errors::Error("http: the URL has no host");
  // The npos case needs its own branch, because substr throws when its start lies past the end.
  rest = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
  const size_t q = rest.find('?');
  parts.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
  return parts;
}

errors::Result<Response> Client::Do(const context::Context& /*ctx*/,
                                    const Request& /*request*/) const {
  return ErrUnavailable;
}

bool Loaded() { return false; }

}  // namespace korvane::http
