/*
 * Builds the canonical text that a job's signature covers and the record printed around it, and
 * decides which key of a signer set made a signature. A single job goes through JobPayload and a
 * batch of hosts through JobRequests, but both canonicalise the params first and end in
 * payloadText, which joins the members. Checking runs from VerifyTemplate through the
 * VerifySignature that takes a key id to the one that takes a key. A refusal is wrapped by at,
 * which records the step that failed.
 */
#include "internal/protocol/signed.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

#include "internal/canonical/canonical.h"
#include "internal/crypto/crypto.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/value.h"

namespace korvane::protocol {

const errors::Error ErrNoSignature("the signature is empty");

namespace {

// Keeps err's text and carries err itself as the cause, so a caller can read the step from the
// detail and still match ErrNoSignature with errors::Is.
errors::Error at(SignatureFault::Step step, const errors::Error& err) {
  return errors::Error(err.Text(), {err}).WithDetail(SignatureFault{step});
}

// Whether s is written as it stands both by the canonical form and by the
// writer: printable ASCII without the characters either escapes.
bool plain(std::string_view s) {
  // An empty text passes. The cast gives bytes from 0x80 up the values 128 to 255 whether or not
  // char is signed, so non-ASCII text fails the upper bound: "web01" passes, "a&b" does not.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
}

// A job's payload: its members in key order around params, which is
// canonical already. That text is canonical as it stands when every other
// member is plain; otherwise the canonical pass decides every byte.
errors::Result<std::string> payloadText(std::string_view host_id, std::string_view intent,
                                        std::string_view job_id, std::string_view nonce,
                                        std::string_view not_after, std::string_view not_before,
                                        std::string_view canonical_params) {
  // Keep these sorted, with params after them: when every value is plain the text is returned with
  // no later pass to sort it. "nonce" precedes "notAfter" because n sorts before t.
  const std::pair<std::string_view, std::string_view> members[] = {
      {"hostId", host_id}, {"intent", intent},      {"jobId", job_id},
      {"nonce", nonce},    {"notAfter", not_after}, {"notBefore", not_before},
  };
  const bool as_is = std::all_of(std::begin(members), std::end(members),
                                 [](const auto& member) { return plain(member.second); });
  std::string text;
  // Names, quotes, colons, commas and braces come to 86 bytes, so 96 covers them. Escaping can
  // make a value longer than counted here; the string then simply grows.
  text.reserve(96 + canonical_params.size() + host_id.size() + intent.size() + job_id.size() +
               nonce.size() + not_after.size() + not_before.size());
  text += '{';
  for (const auto& [name, value] : members) {
    text += '"';
    text += name;
    text += "\":";
    if (as_is) {
      text += '"';
      text += value;
      text += '"';
    } else {
      jsonio::AppendString(text, value);
    }
    text += ',';
  }
  text += "\"params\":";
  text += canonical_params;
  text += '}';
  if (as_is) return text;
  return canonical::Normalize(text);
}

}  // namespace

jsonio::Value JobRecord(const Job& job, std::string_view host_id) {
  jsonio::Value record = jsonio::Value::object();
  record["hostId"] = std::string(host_id);
  // The record calls this member id where the signed payload calls it jobId, so canonicalising a
  // record does not give its payload.
  record["id"] = job.id;
  record["intent"] = job.intent;
  record["nonce"] = job.nonce;
  record["notAfter"] = FormatInstant(job.not_after);
  record["notBefore"] = FormatInstant(job.not_before);
  record["params"] = job.params ? *job.params : jsonio::Value::object();
  return record;
}

jsonio::Value TemplateRecord(const Bootstrap& bootstrap) {
  jsonio::Value record = jsonio::Value::object();
  record["body"] = bootstrap.body;
  record["name"] = bootstrap.name;
  return record;
}

jsonio::Value SignedRecord(jsonio::Value record, const signing::Signer& signer,
                           std::string_view signature) {
  // The signature comes in as raw bytes, while VerifySignature takes the base64 text made here.
  record["signature"] = crypto::Base64Encode(signature);
  record["signerAlgorithm"] = signer.Algorithm().Text();
  record["signerKeyId"] = signer.KeyID();
  return jsonio::SortedTable(record);
}

errors::Result<std::string> JobPayload(const Job& job, std::string_view host_id,
                                       std::string_view params_text) {
  // The members written straight into one text in key order: building the
  // value and writing it out first cost more than the canonical pass itself.
  ASSIGN_OR_RETURN(std::string params, canonical::Normalize(params_text));
  // payloadText copies what its views point at, so the formatted times need to live only until the
  // call returns.
  return payloadText(host_id, job.intent, job.id, job.nonce, FormatInstant(job.not_after),
                     FormatInstant(job.not_before), params);
}

// Reads neither the job's id nor its nonce, which come with each host. The signer is not kept
// either: only its algorithm and key id are copied, so the caller signs what Payload returns and
// hands the result to AppendLine.
errors::Result<JobRequests> JobRequests::Make(const Job& job, const signing::Signer& signer) {
  JobRequests out;
  out.intent_ = job.intent;
  out.not_after_ = FormatInstant(job.not_after);
  out.not_before_ = FormatInstant(job.not_before);
  // Absent params and a JSON null are both signed as an empty object, so the payload then ends in
  // "params":{}}.
  ASSIGN_OR_RETURN(out.payload_params_, canonical::Marshal(job.params && !job.params->is_null()
                                                               ? *job.params
                                                               : jsonio::Value::object()));
  // The printed line is the sorted record: the members around the host's
  // own are taken from the writer once.
  ASSIGN_OR_RETURN(
      std::string params,
      jsonio::Write(jsonio::SortedTable(job.params ? *job.params : jsonio::Value::object())));
  // Starts with the comma after the nonce and stops right after the signature's colon, where
  // AppendLine puts the quoted base64. The names here and in AppendLine must stay in sorted order,
  // since nothing sorts the finished line.
  std::string& middle = out.line_middle_;
  middle += ",\"notAfter\":";
  jsonio::AppendString(middle, out.not_after_);
  middle += ",\"notBefore\":";
  jsonio::AppendString(middle, out.not_before_);
  middle += ",\"params\":";
  middle += params;
  middle += ",\"signature\":";
  std::string& end = out.line_end_;
  end += ",\"signerAlgorithm\":";
  jsonio::AppendString(end, signer.Algorithm().Text());
  end += ",\"signerKeyId\":";
  jsonio::AppendString(end, signer.KeyID());
  end += "}\n";
  return out;
}

errors::Result<std::string> JobRequests::Payload(std::string_view host, std::string_view job_id,
                                                 std::string_view nonce) const {
  return payloadText(host, intent_, job_id, nonce, not_after_, not_before_, payload_params_);
}

// Takes the raw signature bytes and only adds to out, so one buffer can gather the lines of many
// hosts.
void JobRequests::AppendLine(std::string& out, std::string_view host, std::string_view job_id,
                             std::string_view nonce, std::string_view signature) const {
  out += "{\"hostId\":";
  jsonio::AppendString(out, host);
  out += ",\"id\":";
  jsonio::AppendString(out, job_id);
  out += ",\"intent\":";
  jsonio::AppendString(out, intent_);
  out += ",\"nonce\":";
  jsonio::AppendString(out, nonce);
  out += line_middle_;
  jsonio::AppendString(out, crypto::Base64Encode(signature));
  out += line_end_;
}

errors::Result<signing::PublicKey> VerifySignature(std::string_view payload,
                                                   std::string_view signature,
                                                   const signing::SignerSet& signers,
                                                   std::string_view named) {
  const std::span<const signing::PublicKey> keys = signers.Keys();
  const auto hinted = std::find_if(keys.begin(), keys.end(),
                                   [&](const signing::PublicKey& k) { return k.key_id == named; });
  // A name that no key has is not an error: the null pointer makes the other overload try the
  // whole set.
  return VerifySignature(payload, signature, signers, hinted == keys.end() ? nullptr : &*hinted);
}

errors::Result<signing::PublicKey> VerifySignature(std::string_view payload,
                                                   std::string_view signature,
                                                   const signing::SignerSet& signers,
                                                   const signing::PublicKey* named) {
  using Step = SignatureFault::Step;
  // Tested before decoding so that a missing signature gets its own error, distinct from malformed
  // base64.
  if (signature.empty()) return at(Step::kDecode, ErrNoSignature);
  auto decoded = crypto::Base64Decode(signature);
  if (!decoded.ok()) {
    return at(Step::kDecode,
              errors::Format("the signature is not valid base64: {}", decoded.error()));
  }
  // A large set is tried key by key only when the named key did not sign.
  if (named != nullptr && named->Verify(payload, *decoded)) {
    const std::span<const signing::PublicKey> keys = signers.Keys();
    // One public key may be listed under several ids. If "two" and "three" share a key and "three"
    // is named, this returns "two". The named key must come from signers: the result is
    // dereferenced unchecked, relying on the search finding at least that key itself.
    return *std::find_if(keys.begin(), keys.end(),
                         [&](const signing::PublicKey& k) { return k.key == named->key; });
  }
  auto key = signers.Verify(payload, *decoded);
  if (!key.ok()) return at(Step::kTrust, key.error());
  return key;
}

errors::Result<signing::PublicKey> VerifyTemplate(const Bootstrap& bootstrap,
                                                  const signing::SignerSet& signers) {
  auto payload = canonical::Marshal(bootstrap.SignedPayload());
  // The payload is built before the signature is looked at, so a template failing on both counts
  // reports kPayload.
  if (!payload.ok()) return at(SignatureFault::Step::kPayload, payload.error());
  return VerifySignature(*payload, bootstrap.signature, signers);
}

}  // namespace korvane::protocol
