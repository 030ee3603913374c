/*
 * Builds and checks what an operator signs offline, for a single job or for the hosts of a batch.
 * BuildSignableJob decodes the intent, refuses classes that are not signed offline, settles the
 * identifiers and the validity window, and fills a Job whose host is given later. WindowWarnings
 * and HostIDWarning return text about a request without stopping it. NewHostIDs makes a fresh pair
 * of identifiers from one random draw, separately from the single-job path.
 */
#include "internal/protocol/offline.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include "internal/canonical/canonical.h"
#include "internal/id/id.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/value.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"

namespace korvane::protocol {
namespace {

// Taken off the start only when no --not-before is given, so a host whose clock runs up to five
// minutes behind still finds the window open.
constexpr auto kClockSkew = std::chrono::minutes(5);

// Accepts an object as it is and turns a JSON null into an empty one. A list, string or number is
// refused by its type name, and the caller puts the --params prefix before the reason.
errors::Result<jsonio::Value> paramsObject(std::string_view params_text) {
  ASSIGN_OR_RETURN(jsonio::Value value, jsonio::Parse(params_text));
  if (value.is_null()) return jsonio::Value::object();
  if (!value.is_object()) {
    return errors::Format("json: cannot read {} as an object", value.type_name());
  }
  return value;
}

}  // namespace

errors::Status RequireOfflineSignature(const intent::Spec& spec) {
  if (spec.cls.RequiresOfflineSignature()) return errors::Ok();
  return errors::Format(
      "{} is a {} intent and is not signed offline. A read intent is authorised by mTLS alone "
      "and a routine one by the control plane's own key; only the destructive tier needs a key "
      "the control plane does not hold. See docs/SECURITY.md §3",
      spec.name, spec.cls.String());
}

errors::Status CheckJobID(std::string_view id) {
  if (ValidJobID(id)) return errors::Ok();
  return errors::Format(
      "the job id must be {}: it is a path segment in the result endpoint and a filename in the "
      "agent's spool",
      "letters and digits only, at most 64 of them");
}

// The end counts from now or from --not-before, never from the moved start. With --valid-for of
// one hour at 12:00 the window is 11:55 to 13:00, which is 65 minutes; with --not-before 14:00 it
// is 14:00 to 15:00. The class is checked before any identifier is made, so an intent not signed
// offline fails first.
errors::Result<SignableJob> BuildSignableJob(std::string_view job_id, std::string_view intent_name,
                                             std::string_view params_text, text::Duration valid_for,
                                             std::string_view not_before_text, Time now) {
  ASSIGN_OR_RETURN(intent::Decoded decoded, intent::Decode(intent_name, params_text));
  RETURN_IF_ERROR(RequireOfflineSignature(decoded.spec));

  std::string id(job_id);
  if (id.empty()) {
    ASSIGN_OR_RETURN(id, id::New());
  }
  // Runs on generated ids as well as given ones, so both meet the same rule.
  RETURN_IF_ERROR(CheckJobID(id));
  ASSIGN_OR_RETURN(std::string nonce, id::New());

  Time base = now;
  // Adding gives no value when the result cannot be held; both ends are tested together once the
  // end is known.
  std::optional<Time> start = now.Add(-kClockSkew);
  if (!not_before_text.empty()) {
    auto parsed = text::ParseRFC3339(not_before_text);
    if (!parsed.ok()) return errors::Format("--not-before is not RFC3339: {}", parsed.error());
    // A start given by the operator is used exactly, without the skew allowance.
    base = *parsed;
    start = *parsed;
  }
  if (valid_for <= text::Duration::zero()) return errors::Error("--valid-for must be positive");
  const std::optional<Time> end = base.Add(valid_for);
  if (!start || !end) {
    // Neither end of the window may be written past what a payload instant
    // holds, or a host would read a window that ends before it starts.
    return errors::Format(
        "the validity window --valid-for {} from {} ends after the year 9999; choose a shorter "
        "--valid-for or an earlier --not-before",
        text::FormatDuration(valid_for), text::FormatRFC3339UTC(base));
  }

  auto params = paramsObject(params_text);
  if (!params.ok()) return errors::Format("--params is not a JSON object: {}", params.error());

  // The decoded params serve the description, while the JSON object in the job is what its payload
  // carries.
  SignableJob out{decoded.spec, Job{}, decoded.params};
  out.job.id = std::move(id);
  out.job.intent = decoded.spec.name;
  out.job.params = std::make_shared<const jsonio::Value>(std::move(*params));
  out.job.cls = decoded.spec.cls;
  out.job.not_before = start->Truncate();
  out.job.not_after = end->Truncate();
  out.job.nonce = std::move(nonce);
  return out;
}

// The two checks are independent, so one job can draw both warnings. A window ending exactly at
// now counts as over.
std::vector<std::string> WindowWarnings(const Job& job, Time now) {
  std::vector<std::string> out;
  const std::string window =
      fmt::format("{} to {} ({})", FormatInstant(job.not_before), FormatInstant(job.not_after),
                  text::FormatSpan(job.not_before, job.not_after));
  if (job.not_after <= now) {
    out.push_back(fmt::format(
        "the validity window {} is already over, so every host refuses this request as expired; "
        "give a later --not-before or a longer --valid-for",
        window));
  }
  const int64_t seconds = job.not_after.UnixSeconds() - job.not_before.UnixSeconds();
  // Exactly 30 days, 2592000 seconds, passes without a warning and one second more does not. The
  // length is that of the whole window, so a skew allowance at its start counts towards it.
  if (seconds > std::chrono::duration_cast<std::chrono::seconds>(kLongWindow).count()) {
    out.push_back(fmt::format(
        "the validity window {} is longer than 30 days: whoever holds a copy of the signed "
        "request can post it until then; give the shortest --valid-for the job needs",
        window));
  }
  return out;
}

std::optional<std::string> HostIDWarning(std::string_view host) {
  if (ValidHostID(host)) return std::nullopt;
  return fmt::format(
      "--host {} is not a host id: a host's id is letters and digits only, at most 64 of them, so "
      "no host can have this one and korvane verify refuses the request; it is signed as given",
      text::Quote(host));
}

// The view written through what points at a string literal, so it outlives the call. On success it
// is left untouched.
errors::Result<HostIDs> NewHostIDs(std::string_view* what) {
  // Both identifiers' random bits in one call: a batch makes two per host.
  std::array<uint8_t, 20> random{};
  std::span<const uint8_t> left;
  // Hands out the drawn bytes from the front and moves on, so the job id and the nonce get
  // different ones. It holds left by reference because left is pointed at the array only after the
  // fill below. The 20 bytes cover two identifiers; a third would need a larger array.
  const id::Source source{std::chrono::system_clock::now, [&left](std::span<uint8_t> out) {
                            std::copy_n(left.begin(), out.size(), out.begin());
                            left = left.subspan(out.size());
                            return errors::Ok();
                          }};
  // Filled before either identifier is made, so a failure here is reported under the first step.
  if (auto filled = sys::FillRandom(random); !filled.ok()) {
    *what = "making the job id";
    return errors::Format("id: generating an identifier: {}", filled.error());
  }
  left = random;  // ten bytes for each identifier, in turn
  auto job_id = id::NewFrom(source);
  if (!job_id.ok()) {
    *what = "making the job id";
    return job_id.error();
  }
  auto nonce = id::NewFrom(source);
  if (!nonce.ok()) {
    *what = "making the nonce";
    return nonce.error();
  }
  return HostIDs{std::move(*job_id), std::move(*nonce)};
}

}  // namespace korvane::protocol
