// Feeds arbitrary bytes to the readers of the control plane's answer to an
// enrolment: the first line is the Retry-After header's value, the rest the
// body, read as a success answer and as an error answer. A success record
// read keeps what it was given: its template writes back to the same record.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/agent/client.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/value.h"
#include "internal/protocol/protocol.h"

namespace protocol = korvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t lf = in.find('\n');
  const std::string_view retry = in.substr(0, lf);
  const std::string_view body = lf == std::string_view::npos ? "" : in.substr(lf + 1);

  // Zero for anything but seconds, never negative; whole seconds as given.
  const auto wait = korvane::agent::parseRetryAfter(retry);
  if (wait.count() < 0) std::abort();
  if (!retry.empty() && retry.size() <= 9 &&
      retry.find_first_not_of("0123456789") == std::string_view::npos &&
      wait != std::chrono::seconds(std::stoll(std::string(retry))))
    std::abort();

  (void)protocol::ParseErrorBody(body);
  auto doc = korvane::jsonio::Parse(body);
  if (!doc.ok()) return 0;
  auto answer = protocol::EnrollResponse::FromJSON(*doc);
  if (!answer.ok() || !answer->bootstrap) return 0;
  auto again = protocol::BootstrapFromJSON(answer->bootstrap->ToJSON());
  if (!again.ok() || again->name != answer->bootstrap->name ||
      again->version != answer->bootstrap->version || again->body != answer->bootstrap->body ||
      again->signature != answer->bootstrap->signature ||
      again->signer_key_id != answer->bootstrap->signer_key_id)
    std::abort();
  (void)answer->bootstrap->SignedPayload();
  return 0;
}
