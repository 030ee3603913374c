/*
 * Turns the wire records into JSON and back and lays out the tables that are signed. The
 * SignedPayload methods choose which members a signature covers; the ToJSON methods write the full
 * records. Readers go the other way: they check that the value is an object, read each known
 * member into a field and stop at the first that does not fit. In the enrolment readers, worded
 * turns a member fault into a message with the member's path.
 */
#include "internal/protocol/protocol.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/jsonio/member.h"
#include "internal/jsonio/value.h"
#include "internal/text/text.h"

namespace korvane::protocol {
namespace {

// Compares against ASCII ranges directly, so the locale has no say and the bytes of an accented
// letter fail. The length is counted in bytes: 64 pass, 65 do not.
bool validID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

}  // namespace

// A change to a member name, a value's format or the set of members changes the signed bytes, so
// signatures made before it no longer match.
jsonio::Value Job::SignedPayload(std::string_view host_id) const {
  jsonio::Value payload = jsonio::Value::object();
  payload["jobId"] = id;
  payload["hostId"] = std::string(host_id);
  payload["intent"] = intent;
  // A missing pointer and a JSON null are both written as an empty object, so all three ways of
  // having no params sign the same bytes.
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
  // Zero stands for no version, and the reader gives zero back when the member is absent.
  if (version != 0) record["version"] = version;
  record["body"] = body;
  record["signature"] = signature;
  record["signerKeyId"] = signer_key_id;
  return record;
}

bool ValidJobID(std::string_view id) { return validID(id); }

bool ValidHostID(std::string_view id) { return validID(id); }

std::string FormatInstant(Time t) { return text::FormatRFC3339UTC(t); }

jsonio::Value ErrorBody::ToJSON() const {
  jsonio::Value record = jsonio::Value::object();
  record["error"] = error;
  record["message"] = message;
  return record;
}

errors::Result<ErrorBody> ParseErrorBody(std::string_view body) {
  ASSIGN_OR_RETURN(jsonio::Value v, jsonio::Parse(body));
  if (!v.is_object()) return errors::Error("protocol: an error body is not a JSON object");
  ErrorBody out;
  // Each key is paired with the field it fills, so both members go through the same check. An
  // absent or null member leaves its field empty.
  for (auto [key, field] : {std::pair{"error", &out.error}, std::pair{"message", &out.message}}) {
    if (!jsonio::ReadString(v, key, *field).ok()) {
      return errors::Error(std::string("protocol: the error body's ") + key + " is not a string");
    }
  }
  return out;
}

}  // namespace korvane::protocol

// Enrolment.

namespace korvane::protocol {
namespace {

// A member reader's refusal in this package's words.
errors::Status worded(errors::Status read, std::string_view within = "") {
  if (read.ok()) return read;
  const auto* fault = errors::As<jsonio::MemberFault>(read.error());
  if (fault == nullptr) return read;
  // Tested before the wanted type, so 18446744073709551615 is reported as too large for 64 bits
  // and not as a wrong type.
  if (fault->reason == jsonio::MemberFault::Reason::kOutOfRange) {
    return errors::Error(
        fmt::format("protocol: {}{}: {} does not fit 64 bits", within, fault->name, fault->value));
  }
  if (fault->want == "integer") {
    // A value such as 30.5 is a JSON number too, so naming only its type would not tell the reader
    // what is wrong.
    const std::string_view got =
        fault->fraction ? "a number with a fraction or exponent" : fault->held;
    return errors::Error(
        fmt::format("protocol: {}{}: want an integer, got {}", within, fault->name, got));
  }
  return errors::Error(
      fmt::format("protocol: {}{}: want a string, got {}", within, fault->name, fault->held));
}

}  // namespace

jsonio::Value EnrollRequest::ToJSON() const {
  jsonio::Value v = jsonio::Value::object();
  v["token"] = token;
  v["csr"] = csr;
  v["hostname"] = hostname;
  v["machineIdHash"] = machine_id_hash;
  v["agentVersion"] = agent_version;
  // Only this member is dropped when empty; an empty machineIdHash is still written.
  if (!requested_bootstrap.empty()) v["requestedBootstrap"] = requested_bootstrap;
  return v;
}

// Absent members keep their defaults, so a record without a version reads as version 0. The
// signature is only copied here, not checked.
errors::Result<Bootstrap> BootstrapFromJSON(const jsonio::Value& v) {
  if (!v.is_object()) {
    return errors::Error(fmt::format("protocol: bootstrap: want an object, got {}", v.type_name()));
  }
  Bootstrap out;
  constexpr std::string_view kWithin = "bootstrap.";
  RETURN_IF_ERROR(worded(jsonio::ReadString(v, "name", out.name), kWithin));
  RETURN_IF_ERROR(worded(jsonio::ReadInteger(v, "version", out.version), kWithin));
  RETURN_IF_ERROR(worded(jsonio::ReadString(v, "body", out.body), kWithin));
  RETURN_IF_ERROR(worded(jsonio::ReadString(v, "signature", out.signature), kWithin));
  RETURN_IF_ERROR(worded(jsonio::ReadString(v, "signerKeyId", out.signer_key_id), kWithin));
  return out;
}

// Presence is not required: an empty object decodes to a response with empty fields.
errors::Result<EnrollResponse> EnrollResponse::FromJSON(const jsonio::Value& v) {
  if (!v.is_object()) {
    return errors::Error(fmt::format("protocol: want an object, got {}", v.type_name()));
  }
  EnrollResponse out;
  RETURN_IF_ERROR(worded(jsonio::ReadString(v, "hostId", out.host_id)));
  RETURN_IF_ERROR(worded(jsonio::ReadString(v, "certificate", out.certificate)));
  RETURN_IF_ERROR(worded(jsonio::ReadString(v, "caBundle", out.ca_bundle)));
  // The guard is needed because an absent or null time would leave the text empty, and empty text
  // is not RFC 3339.
  if (const jsonio::Value* t = jsonio::Member(v, "serverTime"); t != nullptr && !t->is_null()) {
    std::string when;
    RETURN_IF_ERROR(worded(jsonio::ReadString(v, "serverTime", when)));
    auto parsed = text::ParseRFC3339(when);
    if (!parsed.ok()) return errors::Format("protocol: serverTime: {}", parsed.error());
    out.server_time = *parsed;
  }
  RETURN_IF_ERROR(
      worded(jsonio::ReadInteger(v, "nextHeartbeatSeconds", out.next_heartbeat_seconds)));
  RETURN_IF_ERROR(worded(jsonio::ReadString(v, "onlineKey", out.online_key)));
  // Null is skipped here because BootstrapFromJSON refuses anything that is not an object.
  if (auto it = v.find("bootstrap"); it != v.end() && !it->is_null()) {
    auto bootstrap = BootstrapFromJSON(*it);
    // Returned as it is, since the message already carries the bootstrap path.
    if (!bootstrap.ok()) return bootstrap.error();
    out.bootstrap = std::move(bootstrap).value();
  }
  return out;
}

}  // namespace korvane::protocol
