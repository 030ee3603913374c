#include "internal/protocol/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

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
  for (auto [key, field] : {std::pair{"error", &out.error}, std::pair{"message", &out.message}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return errors::Error(std::string("protocol: the error body's ") + key + " is not a string");
    }
    *field = it->get<std::string>();
  }
  return out;
}

}  // namespace korvane::protocol

// Enrolment.

namespace korvane::protocol {
namespace {

// The member's text; empty when absent or null.
errors::Result<std::string> stringMember(const jsonio::Value& v, std::string_view key,
                                         std::string_view within = "") {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return errors::Error(
        fmt::format("protocol: {}{}: want a string, got {}", within, key, it->type_name()));
  }
  return it->get<std::string>();
}

// A JSON integer that fits 64 bits; nothing when absent or null.
errors::Result<std::optional<int64_t>> integerMember(const jsonio::Value& v, std::string_view key,
                                                     std::string_view within = "") {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::optional<int64_t>();
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      return errors::Error(fmt::format("protocol: {}{}: {} does not fit 64 bits", within, key, u));
    }
    return std::optional<int64_t>(static_cast<int64_t>(u));
  }
  if (it->is_number_integer()) return std::optional<int64_t>(it->get<int64_t>());
  const char* got =
      it->is_number_float() ? "a number with a fraction or exponent" : it->type_name();
  return errors::Error(fmt::format("protocol: {}{}: want an integer, got {}", within, key, got));
}

}  // namespace

jsonio::Value EnrollRequest::ToJSON() const {
  jsonio::Value v = jsonio::Value::object();
  v["token"] = token;
  v["csr"] = csr;
  v["hostname"] = hostname;
  v["machineIdHash"] = machine_id_hash;
  v["agentVersion"] = agent_version;
  if (!requested_bootstrap.empty()) v["requestedBootstrap"] = requested_bootstrap;
  return v;
}

errors::Result<Bootstrap> BootstrapFromJSON(const jsonio::Value& v) {
  if (!v.is_object()) {
    return errors::Error(fmt::format("protocol: bootstrap: want an object, got {}", v.type_name()));
  }
  Bootstrap out;
  ASSIGN_OR_RETURN(out.name, stringMember(v, "name", "bootstrap."));
  ASSIGN_OR_RETURN(std::optional<int64_t> version, integerMember(v, "version", "bootstrap."));
  out.version = version.value_or(0);
  ASSIGN_OR_RETURN(out.body, stringMember(v, "body", "bootstrap."));
  ASSIGN_OR_RETURN(out.signature, stringMember(v, "signature", "bootstrap."));
  ASSIGN_OR_RETURN(out.signer_key_id, stringMember(v, "signerKeyId", "bootstrap."));
  return out;
}

errors::Result<EnrollResponse> EnrollResponse::FromJSON(const jsonio::Value& v) {
  if (!v.is_object()) {
    return errors::Error(fmt::format("protocol: want an object, got {}", v.type_name()));
  }
  EnrollResponse out;
  ASSIGN_OR_RETURN(out.host_id, stringMember(v, "hostId"));
  ASSIGN_OR_RETURN(out.certificate, stringMember(v, "certificate"));
  ASSIGN_OR_RETURN(out.ca_bundle, stringMember(v, "caBundle"));
  if (auto it = v.find("serverTime"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) {
      return errors::Error(
          fmt::format("protocol: serverTime: want a string, got {}", it->type_name()));
    }
    auto t = text::ParseRFC3339(it->get<std::string>());
    if (!t.ok()) return errors::Format("protocol: serverTime: {}", t.error());
    out.server_time = *t;
  }
  ASSIGN_OR_RETURN(out.next_heartbeat_seconds, integerMember(v, "nextHeartbeatSeconds"));
  ASSIGN_OR_RETURN(out.online_key, stringMember(v, "onlineKey"));
  if (auto it = v.find("bootstrap"); it != v.end() && !it->is_null()) {
    auto bootstrap = BootstrapFromJSON(*it);
    if (!bootstrap.ok()) return bootstrap.error();
    out.bootstrap = std::move(bootstrap).value();
  }
  return out;
}

}  // namespace korvane::protocol
