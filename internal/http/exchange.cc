/*
 * Narrows Client::Do to one meaning of success: a 2xx answer whose body arrived whole. Any other
 * end is an error that names the step that failed or carries the answer as a StatusError, and
 * FetchJSON adds parsing on top.
 */
#include <fmt/format.h>
#include <string.h>

#include "internal/http/http.h"
#include "internal/http/json.h"
#include "internal/jsonio/value.h"

namespace korvane::http {

const errors::Error ErrNoAnswer("http: no answer");
const errors::Error ErrBodyBroken("http: the body of the answer broke off");
const errors::Error ErrNotJSON("http: the answer is not JSON");

namespace {

// explicit_bzero is not optimised away, whereas clear() alone would leave the bytes in memory.
void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// The cause's own text, marked with the step that failed.
errors::Error marked(const errors::Error& cause, const errors::Error& step) {
  // Both are wrapped, so errors::Is can match the cause, such as ErrTimeout, or the step.
  return errors::Error(cause.Text(), {cause, step});
}

}  // namespace

errors::Result<Response> Client::Exchange(const context::Context& ctx,
                                          const Request& request) const {
  auto sent = Do(ctx, request);
  if (!sent.ok()) return marked(sent.error(), ErrNoAnswer);
  Response& response = *sent;
  // Tested before the status: a 404 whose body broke off reports ErrBodyBroken, not a StatusError.
  if (response.body_error) {
    wipe(response.body);
    return marked(*response.body_error, ErrBodyBroken);
  }
  if (response.status < 200 || response.status > 299) {
    return errors::Error(fmt::format("http: the answer's status is {}", response.status))
        .WithDetail(StatusError{.status = response.status,
                                .headers = std::move(response.headers),
                                .body = std::move(response.body)});
  }
  return std::move(response);
}

errors::Result<jsonio::Value> FetchJSON(const Client& client, const context::Context& ctx,
                                        const Request& request, jsonio::ParseOptions options) {
  ASSIGN_OR_RETURN(Response response, client.Exchange(ctx, request));
  auto parsed = jsonio::Parse(response.body, options);
  // Wiped before the result is looked at, so a failed parse clears the body as well.
  wipe(response.body);
  if (!parsed.ok()) return marked(parsed.error(), ErrNotJSON);
  return parsed;
}

}  // namespace korvane::http
