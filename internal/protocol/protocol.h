// Package protocol owns the records that cross the wire and the exact bytes
// that get signed: the job payload (bound to one host) and the template
// payload, plus the identifier rule for job and host ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  std::optional<jsonio::Value> params;  // an object; absent counts as empty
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

}  // namespace korvane::protocol
