/*
 * Signs an HTTP request by reducing it to one canonical text, hashing that, and authenticating the
 * hash with a key derived from the secret. signV4 drives the work: it sets the headers that must
 * be covered, builds the canonical path, query and headers from the request, and adds
 * Authorization last. The canonical helpers only read the request, so its method, URL and signed
 * headers must not change afterwards.
 */
#include "internal/credentials/sigv4.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/cloudapi/exchange.h"
#include "internal/crypto/crypto.h"
#include "internal/text/ascii.h"
#include "internal/text/hex.h"
#include "internal/text/percent.h"

namespace korvane::credentials {

using cloudapi::wipe;
namespace {

// Opens both the text to sign and the Authorization header, which have to agree.
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string hexOf(const crypto::SHA256Digest& d) {
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

http::URLParts partsOf(const http::Request& request) {
  // The exchange checked the URL before any hook ran.
  auto parts = http::SplitURL(request.url);
  // A URL that cannot be split gives empty parts, which canonicalURI turns into "/" and the header
  // set into an empty host.
  return parts.ok() ? *parts : http::URLParts{};
}

}  // namespace

// Returns the 32 raw bytes, not hex, because deriveSigningKey feeds each result in as the next
// key.
std::string hmacSHA256(std::string_view key, std::string_view message) {
  const crypto::SHA256Digest mac = crypto::HMACSHA256(key, message);
  return std::string(mac.begin(), mac.end());
}

std::string rfc3986Escape(std::string_view text) { return text::PercentEncode(text); }

std::string canonicalURI(const http::Request& request) {
  const std::string path = partsOf(request).path;
  if (path.empty()) return "/";
  // Each segment of the path as sent is escaped once more: the receiving
  // side computes it so for every service but S3, and a path's "%" or "="
  // would otherwise sign differently from what it checks.
  std::string out;
  size_t start = 0;
  // Splitting at "/" keeps the separators unescaped: "/a%20b/x=y" becomes "/a%2520b/x%3Dy". After
  // the last slash the length is oversized, and substr cuts it to what is left.
  while (true) {
    const size_t slash = path.find('/', start);
    out += rfc3986Escape(std::string_view(path).substr(start, slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string canonicalQuery(const http::Request& request) {
  const std::string query = partsOf(request).query;
  // The map orders names by byte value and the sort below orders the values of one name.
  // "b=2&a=1&a=0&e=" becomes "a=0&a=1&b=2&e=", and a name without "=" is given an empty value.
  std::map<std::string, std::vector<std::string>> values;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string_view pair = std::string_view(query).substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // A broken escape drops the pair: a query that cannot be read names
    // nothing.
    constexpr text::PercentDecoding kQuery{.plus_as_space = true};
    auto name = text::PercentDecode(pair.substr(0, eq), kQuery);
    auto value =
        text::PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), kQuery);
    if (!name || !value) continue;
    values[*name].push_back(*value);
  }
  std::string out;
  for (auto& [name, list] : values) {
    std::sort(list.begin(), list.end());
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += rfc3986Escape(name);
      out += '=';
      out += rfc3986Escape(value);
    }
  }
  return out;
}

canonicalHeaders canonicalHeaderSet(const http::Request& request) {
  std::map<std::string, std::string> joined;
  for (const auto& [name, value] : request.headers) {
    // Names differing only in case share one entry, their values joined by commas in request
    // order.
    std::string& slot = joined[text::AsciiStrToLower(name)];
    if (!slot.empty()) slot += ',';
    slot += value;
  }
  for (auto& [name, value] : joined) value = std::string(text::StripAsciiWhitespace(value));
  if (joined.find("host") == joined.end()) joined["host"] = partsOf(request).host;
  canonicalHeaders out;
  // Both outputs come from one pass over the sorted map, so the list of names matches the order of
  // the block.
  for (const auto& [name, value] : joined) {
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += name;
    out.block += name;
    out.block += ':';
    out.block += value;
    out.block += '\n';
  }
  return out;
}

// Each step narrows the key: to a day, a region, a service, and last the fixed ending. date_stamp
// is the eight-digit day and must equal the one in the credential scope.
std::string deriveSigningKey(const secret::Bytes& secret_access_key, std::string_view date_stamp,
                             std::string_view region, std::string_view service) {
  secret::Bytes first("AWS4");
  first.append(secret_access_key.view());
  std::string key = hmacSHA256(first.view(), date_stamp);
  key = hmacSHA256(key, region);
  key = hmacSHA256(key, service);
  return hmacSHA256(key, "aws4_request");
}

void signV4(http::Request& request, std::string_view body, std::string_view region,
            std::string_view service, std::string_view access_key_id,
            const secret::Bytes& secret_access_key, const secret::Bytes& session_token,
            std::chrono::system_clock::time_point now) {
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  const std::string stamp =
      fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // A view into stamp, so the scope and the X-Amz-Date header cannot name different days.
  const std::string_view date = std::string_view(stamp).substr(0, 8);

  // These headers go in before canonicalHeaderSet runs, since only what it finds is signed.
  http::SetHeader(request.headers, "Host", partsOf(request).host);
  http::SetHeader(request.headers, "X-Amz-Date", stamp);
  if (!session_token.empty()) {
    http::SetHeader(request.headers, "X-Amz-Security-Token", std::string(session_token.view()));
  }

  const canonicalHeaders headers = canonicalHeaderSet(request);
  // The header block ends in a line break of its own, so the one that follows it here yields the
  // empty line the format requires.
  const std::string canonical = fmt::format(
      "{}\n{}\n{}\n{}\n{}\n{}", request.method, canonicalURI(request), canonicalQuery(request),
      headers.block, headers.signed_headers, hexOf(crypto::SHA256(body)));
  // For example "20240131/eu-central-1/kms/aws4_request"; the same string is signed and shown in
  // Credential.
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  const std::string to_sign =
      fmt::format("{}\n{}\n{}\n{}", kAlgorithm, stamp, scope, hexOf(crypto::SHA256(canonical)));
  std::string key = deriveSigningKey(secret_access_key, date, region, service);
  const std::string signature = text::HexEncode(hmacSHA256(key, to_sign));
  wipe(key);
  http::SetHeader(request.headers, "Authorization",
                  fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                              access_key_id, scope, headers.signed_headers, signature));
}

}  // namespace korvane::credentials
