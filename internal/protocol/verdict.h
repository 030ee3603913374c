// The verdict on one signed item, a job request or a template as the
// signing commands print it (or a template as the control plane hands it
// out), checked rule by rule against a trusted-signers set, an optional
// host and an instant, with the payload rebuilt from the item's own members
// as a host rebuilds it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/errors/result.h"
#include "internal/jsonio/jsonio.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/signers.h"

namespace korvane::protocol {

struct Verdict {
  const char* kind = nullptr;         // "job" or "template"; none when the item is no object
  std::optional<std::string> reason;  // why it is refused; none when valid
  std::optional<std::string> id, name, host_id, intent, key_id, algorithm, not_before, not_after;
  // The record's signerKeyId when another trusted key verified it.
  std::optional<std::string> named_key_id;
};

class ItemChecker {
 public:
  // host: the host every job request must be bound to; without it, any
  // valid host id. Windows are judged at `at`, without a skew allowance.
  ItemChecker(signing::SignerSet signers, std::optional<std::string> host, Time at);

  const signing::SignerSet& Signers() const { return signers_; }

  // item is text parsed; text is what a host reads, its encoding repaired.
  Verdict Check(const jsonio::Value& item, std::string_view text) const;

 private:
  errors::Result<signing::PublicKey> checkJob(const jsonio::Value& item,
                                              std::string_view text) const;
  errors::Status checkWindow(const Job& job) const;
  errors::Status checkHost(std::string_view host_id) const;
  errors::Result<signing::PublicKey> checkTemplate(const jsonio::Value& item) const;
  errors::Error noSigners() const;
  errors::Status checkNamedSigner(const jsonio::Value& item) const;
  errors::Result<signing::PublicKey> signedBy(errors::Result<signing::PublicKey> key,
                                              std::string_view named_key) const;

  signing::SignerSet signers_;
  std::optional<std::string> host_;
  Time at_;
  std::unordered_map<std::string_view, const signing::PublicKey*> by_id_;
};

}  // namespace korvane::protocol
