#include "internal/protocol/verdict.h"

#include <fmt/format.h>

#include "internal/jsonio/member.h"
#include "internal/jsonio/raw.h"
#include "internal/jsonio/value.h"
#include "internal/protocol/offline.h"
#include "internal/protocol/signed.h"
#include "internal/text/text.h"

namespace korvane::protocol {
namespace {

using Kind = jsonio::MemberRule::Kind;

constexpr jsonio::MemberRule kJobMembers[] = {
    {"hostId", Kind::kString, true},          {"id", Kind::kString, true},
    {"intent", Kind::kString, true},          {"nonce", Kind::kString, true},
    {"notAfter", Kind::kString, true},        {"notBefore", Kind::kString, true},
    {"params", Kind::kObject, true},          {"signature", Kind::kString, true},
    {"signerAlgorithm", Kind::kString, true}, {"signerKeyId", Kind::kString, true},
};

// Both forms: sign-template's (with signerAlgorithm) and the control
// plane's (with version); never both.
constexpr jsonio::MemberRule kTemplateMembers[] = {
    {"body", Kind::kString, true},        {"name", Kind::kString, true},
    {"signature", Kind::kString, true},   {"signerAlgorithm", Kind::kString, false},
    {"signerKeyId", Kind::kString, true}, {"version", Kind::kInteger, false},
};

// The member set's fault in this check's own words.
errors::Status checkMembers(const jsonio::Value& item, std::span<const jsonio::MemberRule> rules,
                            std::string_view what) {
  auto checked = jsonio::CheckMemberSet(item, rules);
  if (checked.ok()) return checked;
  const auto* fault = errors::As<jsonio::MemberFault>(checked.error());
  if (fault == nullptr) return checked;
  using Reason = jsonio::MemberFault::Reason;
  switch (fault->reason) {
    case Reason::kMissing:
      return errors::Error(fmt::format("the member {} is missing", fault->name));
    case Reason::kUnknown:
      return errors::Error(
          fmt::format("the member {} is not part of a signed {}", text::Quote(fault->name), what));
    default:
      break;
  }
  const std::string_view article = fault->want == "string" ? "a" : "an";
  return errors::Error(fmt::format("the member {} is {}, not {} {}", fault->name, fault->held,
                                   article, fault->want));
}

// A member CheckMemberSet has found to be a string.
const std::string& stringMember(const jsonio::Value& item, std::string_view name) {
  return item.find(name)->get_ref<const std::string&>();
}

// A payload instant as sign writes it: parsed, it must print back the same.
errors::Result<Time> payloadInstant(const jsonio::Value& item, std::string_view name) {
  const std::string& s = stringMember(item, name);
  auto t = text::ParseRFC3339(s);
  if (!t.ok() || FormatInstant(*t) != s) {
    return errors::Error(fmt::format(
        "{} {} is not an RFC3339 instant to the second in UTC, such as 2026-08-29T07:06:24Z", name,
        text::QuoteExcerpt(s)));
  }
  return *t;
}

// What a verdict shows of the item before any check: its members that are
// strings.
Verdict named(const jsonio::Value& item, bool job) {
  Verdict out;
  out.kind = job ? "job" : "template";
  auto text_of = [&](std::string_view name) -> std::optional<std::string> {
    auto it = item.find(name);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  out.id = job ? text_of("id") : std::nullopt;
  out.name = job ? std::nullopt : text_of("name");
  if (job) {
    out.host_id = text_of("hostId");
    out.intent = text_of("intent");
    out.not_before = text_of("notBefore");
    out.not_after = text_of("notAfter");
  }
  out.key_id = text_of("signerKeyId");
  out.algorithm = text_of("signerAlgorithm");
  return out;
}

}  // namespace

ItemChecker::ItemChecker(signing::SignerSet signers, std::optional<std::string> host, Time at)
    : signers_(std::move(signers)), host_(std::move(host)), at_(at) {
  for (const signing::PublicKey& key : signers_.Keys()) by_id_.emplace(key.key_id, &key);
}

Verdict ItemChecker::Check(const jsonio::Value& item, std::string_view text) const {
  if (!item.is_object()) {
    Verdict out;
    out.reason = fmt::format("the item is {}, not a JSON object", item.type_name());
    return out;
  }
  const bool job = item.contains("intent") || !(item.contains("body") || item.contains("name"));
  Verdict out = named(item, job);
  auto key = job ? checkJob(item, text) : checkTemplate(item);
  if (!key.ok()) {
    out.reason = key.error().Text();
    return out;
  }
  if (out.key_id != key->key_id) out.named_key_id = out.key_id;
  out.key_id = key->key_id;
  out.algorithm = key->algorithm.Text();
  return out;
}

errors::Result<signing::PublicKey> ItemChecker::checkJob(const jsonio::Value& item,
                                                         std::string_view text) const {
  RETURN_IF_ERROR(checkMembers(item, kJobMembers, "job request"));
  // The member's own bytes, as a host decodes and canonicalises them: a
  // value rebuilt by a reader would hide how its numbers were written.
  const std::optional<std::string_view> params_text = jsonio::RawMember(text, "params");
  if (!params_text) return errors::Error("the member params cannot be read as written");
  ASSIGN_OR_RETURN(intent::Decoded decoded,
                   intent::Decode(stringMember(item, "intent"), *params_text));
  RETURN_IF_ERROR(RequireOfflineSignature(decoded.spec));

  Job job;
  job.id = stringMember(item, "id");
  RETURN_IF_ERROR(CheckJobID(job.id));
  ASSIGN_OR_RETURN(job.not_before, payloadInstant(item, "notBefore"));
  ASSIGN_OR_RETURN(job.not_after, payloadInstant(item, "notAfter"));
  RETURN_IF_ERROR(checkWindow(job));
  const std::string& host_id = stringMember(item, "hostId");
  RETURN_IF_ERROR(checkHost(host_id));

  job.intent = decoded.spec.name;
  job.cls = decoded.spec.cls;
  job.nonce = stringMember(item, "nonce");
  auto payload = JobPayload(job, host_id, *params_text);
  if (!payload.ok()) {
    return errors::Format("could not canonicalise the payload: {}", payload.error());
  }
  if (signers_.Empty()) return noSigners();
  const std::string& named_key = stringMember(item, "signerKeyId");
  const auto named = by_id_.find(named_key);
  auto key = VerifySignature(*payload, stringMember(item, "signature"), signers_,
                             named == by_id_.end() ? nullptr : named->second);
  // A signature that cannot be decoded is named before the key it claims.
  const auto* fault = key.ok() ? nullptr : errors::As<SignatureFault>(key.error());
  if (fault == nullptr || fault->step != SignatureFault::Step::kDecode) {
    RETURN_IF_ERROR(checkNamedSigner(item));
  }
  return signedBy(std::move(key), named_key);
}

errors::Status ItemChecker::checkWindow(const Job& job) const {
  if (job.not_after < job.not_before) {
    return errors::Error("the validity window ends before it begins");
  }
  if (at_ < job.not_before) {
    return errors::Error(fmt::format("not valid before {} (checked at {})",
                                     FormatInstant(job.not_before),
                                     text::FormatRFC3339NanoLocal(at_)));
  }
  if (at_ > job.not_after) {
    return errors::Error(fmt::format("expired at {} (checked at {})", FormatInstant(job.not_after),
                                     text::FormatRFC3339NanoLocal(at_)));
  }
  return errors::Ok();
}

errors::Status ItemChecker::checkHost(std::string_view host_id) const {
  if (host_ && host_id != *host_) {
    return errors::Error(
        fmt::format("bound to the host {}, not to {}", text::QuoteExcerpt(host_id), *host_));
  }
  if (!host_ && !ValidHostID(host_id)) {
    return errors::Error(fmt::format(
        "the host id {} is not letters and digits only, at most 64 of them, so no host has it",
        text::QuoteExcerpt(host_id)));
  }
  return errors::Ok();
}

errors::Result<signing::PublicKey> ItemChecker::checkTemplate(const jsonio::Value& item) const {
  RETURN_IF_ERROR(checkMembers(item, kTemplateMembers, "template"));
  const bool named_algorithm = item.contains("signerAlgorithm");
  if (named_algorithm && item.contains("version")) {
    return errors::Error(
        "the template has both signerAlgorithm, as sign-template prints it, and version, as "
        "the control plane hands it out");
  }
  // Enrolment's own reader, so a version it refuses is refused here.
  ASSIGN_OR_RETURN(Bootstrap bootstrap, BootstrapFromJSON(item));
  if (bootstrap.name.empty()) return errors::Error("the template has no name");
  if (bootstrap.body.empty() || bootstrap.body.size() > kMaxTemplateBody) {
    return errors::Error(fmt::format("the body must be between 1 byte and {} bytes; it has {}",
                                     kMaxTemplateBody, bootstrap.body.size()));
  }
  if (signers_.Empty()) return noSigners();
  return signedBy(VerifyTemplate(bootstrap, signers_), bootstrap.signer_key_id);
}

errors::Error ItemChecker::noSigners() const {
  return errors::Error(
      fmt::format("{}: {}", signing::ErrNoSignersConfigured.Text(), signers_.Source()));
}

// A host acts on a job request only when the key it names is one it trusts,
// of the algorithm it names.
errors::Status ItemChecker::checkNamedSigner(const jsonio::Value& item) const {
  const std::string& key_id = stringMember(item, "signerKeyId");
  auto found = by_id_.find(key_id);
  if (found == by_id_.end()) {
    return errors::Error(
        fmt::format("no key {} in {}", text::QuoteExcerpt(key_id), signers_.Source()));
  }
  const std::string& algorithm = stringMember(item, "signerAlgorithm");
  if (algorithm != found->second->algorithm.Text()) {
    return errors::Error(fmt::format("signerAlgorithm is {}, but the key {} is {}",
                                     text::QuoteExcerpt(algorithm), text::Quote(key_id),
                                     found->second->algorithm.Text()));
  }
  return errors::Ok();
}

// The verdict of the trusted set in this check's words: any key of it may
// have signed, whichever key the record names.
errors::Result<signing::PublicKey> ItemChecker::signedBy(errors::Result<signing::PublicKey> key,
                                                         std::string_view named_key) const {
  if (key.ok()) return key;
  const auto* fault = errors::As<SignatureFault>(key.error());
  if (fault != nullptr && fault->step == SignatureFault::Step::kPayload) {
    return errors::Format("could not canonicalise the template: {}", key.error());
  }
  if (fault != nullptr && fault->step == SignatureFault::Step::kDecode) return key.error();
  if (signers_.Empty()) return noSigners();
  if (by_id_.contains(named_key)) {
    return errors::Error(
        fmt::format("the signature does not verify under the key {} or any other key of {}",
                    text::Quote(named_key), signers_.Source()));
  }
  return errors::Error(
      fmt::format("the signature does not verify under any key of {}", signers_.Source()));
}

}  // namespace korvane::protocol
