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

errors::Error at(SignatureFault::Step step, const errors::Error& err) {
  return errors::Error(err.Text(), {err}).WithDetail(SignatureFault{step});
}

}  // namespace

jsonio::Value JobRecord(const Job& job, std::string_view host_id) {
  jsonio::Value record = jsonio::Value::object();
  record["hostId"] = std::string(host_id);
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
  record["signature"] = crypto::Base64Encode(signature);
  record["signerAlgorithm"] = signer.Algorithm().Text();
  record["signerKeyId"] = signer.KeyID();
  return jsonio::SortedTable(record);
}

errors::Result<std::string> JobPayload(const Job& job, std::string_view host_id,
                                       std::string_view params_text) {
  // The members SignedPayload names, written straight into one text in key
  // order (so the canonical pass finds nothing to sort), params as written;
  // the canonical form then decides every byte. Building the value and
  // writing it out first cost more than the canonical pass itself.
  const std::string not_before = FormatInstant(job.not_before);
  const std::string not_after = FormatInstant(job.not_after);
  std::string text;
  text.reserve(160 + params_text.size() + job.id.size() + host_id.size() + job.intent.size() +
               job.nonce.size());
  const std::pair<std::string_view, std::string_view> members[] = {
      {"hostId", host_id},  {"intent", job.intent},  {"jobId", job.id},
      {"nonce", job.nonce}, {"notAfter", not_after}, {"notBefore", not_before},
  };
  text += '{';
  for (const auto& [name, value] : members) {
    jsonio::AppendString(text, name);
    text += ':';
    jsonio::AppendString(text, value);
    text += ',';
  }
  text += "\"params\":";
  text.append(params_text);
  text += '}';
  return canonical::Normalize(text);
}

errors::Result<signing::PublicKey> VerifySignature(std::string_view payload,
                                                   std::string_view signature,
                                                   const signing::SignerSet& signers,
                                                   std::string_view named) {
  using Step = SignatureFault::Step;
  if (signature.empty()) return at(Step::kDecode, ErrNoSignature);
  auto decoded = crypto::Base64Decode(signature);
  if (!decoded.ok()) {
    return at(Step::kDecode,
              errors::Format("the signature is not valid base64: {}", decoded.error()));
  }
  // A large set is tried key by key only when the named key did not sign.
  const std::span<const signing::PublicKey> keys = signers.Keys();
  const auto hinted = std::find_if(keys.begin(), keys.end(),
                                   [&](const signing::PublicKey& k) { return k.key_id == named; });
  if (hinted != keys.end() && hinted->Verify(payload, *decoded)) {
    return *std::find_if(keys.begin(), hinted + 1,
                         [&](const signing::PublicKey& k) { return k.key == hinted->key; });
  }
  auto key = signers.Verify(payload, *decoded);
  if (!key.ok()) return at(Step::kTrust, key.error());
  return key;
}

errors::Result<signing::PublicKey> VerifyTemplate(const Bootstrap& bootstrap,
                                                  const signing::SignerSet& signers) {
  auto payload = canonical::Marshal(bootstrap.SignedPayload());
  if (!payload.ok()) return at(SignatureFault::Step::kPayload, payload.error());
  return VerifySignature(*payload, bootstrap.signature, signers);
}

}  // namespace korvane::protocol
