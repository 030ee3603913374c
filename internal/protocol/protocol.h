// Package protocol owns the records that cross the wire and the exact bytes
// that get signed: the job payload (bound to one host) and the template
// payload, plus the identifier rule for job and host ids.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "internal/intent/intent.h"
#include "internal/jsonio/jsonio.h"
#include "internal/text/rfc3339.h"

namespace korvane::protocol {

using Time = text::Time;

// A job request for one host. The host is not a field: it is given when the
// payload is built, so a record cannot be re-pointed without a new signature.
struct Job {
  std::string id;
  intent::Name intent;
  // An object; absent counts as empty. Shared and immutable, so a fleet's
  // one params object is not copied per host.
  std::shared_ptr<const jsonio::Value> params;
  intent::Class cls;
  Time not_before;
  Time not_after;
  std::string nonce;

  // The seven-member table that is canonicalised and signed. The class, issue
  // time, signer and signature are deliberately not part of it.
  jsonio::Value SignedPayload(std::string_view host_id) const;
};

// A provisioning template as the control plane hands it out.
struct Bootstrap {
  std::string name;
  int64_t version = 0;  // left out of the JSON when 0
  std::string body;
  std::string signature;  // standard base64
  std::string signer_key_id;

  // The two-member table {name, body} that is signed: version, signature and
  // key id are not, so a version bump keeps the signature valid.
  jsonio::Value SignedPayload() const;

  // The record as JSON, members in declared order.
  jsonio::Value ToJSON() const;
};

// 1 to 64 ASCII letters or digits: job ids become URL path segments and
// spool file names, so nothing else is allowed.
bool ValidJobID(std::string_view id);
bool ValidHostID(std::string_view id);

// Payload instants: UTC, whole seconds, "2026-08-29T07:06:24Z".
std::string FormatInstant(Time t);

// Enrolment: the one exchange a new host has with the control plane.

// The request body; written as compact JSON in this order.
struct EnrollRequest {
  std::string token;
  std::string csr;  // one PEM block of type CERTIFICATE REQUEST
  std::string hostname;
  std::string machine_id_hash;  // empty when it could not be computed
  std::string agent_version;
  std::string requested_bootstrap;  // left out of the JSON when empty

  jsonio::Value ToJSON() const;
};

// The success body. Members not named here are ignored; a member that is
// null counts as absent.
struct EnrollResponse {
  std::string host_id;
  std::string certificate;  // PEM; the first certificate is the host's own
  std::string ca_bundle;
  std::optional<Time> server_time;                // must be RFC 3339 text when present
  std::optional<int64_t> next_heartbeat_seconds;  // must be a JSON integer when present
  std::string online_key;                         // trusted-signers text
  std::optional<Bootstrap> bootstrap;

  // Fails with "protocol: <member>: <reason>" when a known member has the
  // wrong type or serverTime is not RFC 3339.
  static errors::Result<EnrollResponse> FromJSON(const jsonio::Value& v);
};

// The template record as the control plane sends it: members as in ToJSON,
// version a JSON integer.
errors::Result<Bootstrap> BootstrapFromJSON(const jsonio::Value& v);

// The body of a control-plane error answer.
struct ErrorBody {
  std::string error;    // a short machine-readable code
  std::string message;  // a sentence for a human

  // The record as JSON, members in declared order.
  jsonio::Value ToJSON() const;
};

// Reads an error body: a JSON object whose "error" and "message" members,
// when present and not null, are strings; other members are ignored.
errors::Result<ErrorBody> ParseErrorBody(std::string_view body);

}  // namespace korvane::protocol
