#include "internal/protocol/protocol.h"

#include <algorithm>

#include "internal/text/text.h"

namespace korvane::protocol {
namespace {

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

}  // namespace

jsonio::Value Job::SignedPayload(std::string_view host_id) const {
  jsonio::Value payload = jsonio::Value::object();
  payload["jobId"] = id;
  payload["hostId"] = std::string(host_id);
  payload["intent"] = intent;
  payload["params"] = params && !params->is_null() ? *params : jsonio::Value::object();
  payload["notBefore"] = FormatInstant(not_before);
  payload["notAfter"] = FormatInstant(not_after);
  payload["nonce"] = nonce;
  return payload;
}

jsonio::Value Bootstrap::SignedPayload() const {
  jsonio::Value payload = jsonio::Value::object();
  payload["name"] = name;
  payload["body"] = body;
  return payload;
}

jsonio::Value Bootstrap::ToJSON() const {
  jsonio::Value record = jsonio::Value::object();
  record["name"] = name;
  if (version != 0) record["version"] = version;
  record["body"] = body;
  record["signature"] = signature;
  record["signerKeyId"] = signer_key_id;
  return record;
}

bool ValidJobID(std::string_view id) { return validID(id); }

bool ValidHostID(std::string_view id) { return validID(id); }

std::string FormatInstant(Time t) { return text::FormatRFC3339UTC(t); }

}  // namespace korvane::protocol
