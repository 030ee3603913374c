// Signed records: the job request and template as the signing commands
// print them, and their check against a trusted-signers set: the bytes a job
// request's signature covers, rebuilt from the record's own text, and the
// one decision of which trusted key signed a record. `korvane verify` and
// the agent's template check both decide here, so they cannot disagree.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/errors/result.h"
#include "internal/jsonio/jsonio.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/signer.h"
#include "internal/signing/signers.h"

namespace korvane::protocol {

// The job's seven members for host_id, as a signed request carries them.
jsonio::Value JobRecord(const Job& job, std::string_view host_id);

// The template's two signed members, as a signed template carries them.
jsonio::Value TemplateRecord(const Bootstrap& bootstrap);

// record with the signature (standard padded base64 of signature) and the
// signer's algorithm and key id added, members sorted: the signed record as
// the signing commands print it.
jsonio::Value SignedRecord(jsonio::Value record, const signing::Signer& signer,
                           std::string_view signature);

// One job's signed requests for many hosts, written as text from the parts
// every host shares, made once: per host the same bytes as
// canonical::Marshal(job.SignedPayload(host)) and
// jsonio::Write(SignedRecord(JobRecord(job, host), signer, signature)),
// with the host's own job id and nonce.
class JobRequests {
 public:
  // Errors are the writer's or the canonical form's, for job's params.
  static errors::Result<JobRequests> Make(const Job& job, const signing::Signer& signer);

  // The canonical payload of host's job.
  errors::Result<std::string> Payload(std::string_view host, std::string_view job_id,
                                      std::string_view nonce) const;

  // Appends host's signed request and a line feed to out.
  void AppendLine(std::string& out, std::string_view host, std::string_view job_id,
                  std::string_view nonce, std::string_view signature) const;

 private:
  JobRequests() = default;

  std::string intent_;
  std::string not_after_;
  std::string not_before_;
  std::string payload_params_;  // canonical
  // The printed line's members between nonce and signature, and after it.
  std::string line_middle_;
  std::string line_end_;
};

// "the signature is empty"
extern const errors::Error ErrNoSignature;

// Which step refused a signature; the detail of every error
// VerifySignature returns, so that each caller words the refusal its own way.
struct SignatureFault {
  enum class Step {
    kDecode,   // empty (ErrNoSignature) or not standard padded base64
    kPayload,  // the signed bytes could not be built
    kTrust,    // no key of the set verifies it (SignerSet::Verify's error)
  };
  Step step = Step::kTrust;
};

// The canonical bytes a job request's signature covers, with params_text
// the record's params member exactly as it stands: numbers keep their
// written form (-0 stays -0) and nothing is rebuilt by a reader first. The
// job's own params are not used. Errors are the canonical form's.
errors::Result<std::string> JobPayload(const Job& job, std::string_view host_id,
                                       std::string_view params_text);

// The key of signers that made signature (standard padded base64) over
// payload: the first in file order whose check passes, as a host decides.
// named, the key id a record names, only saves work: when that key's check
// passes, the answer is the first key in file order with the same public
// key, and no other key is tried (a signature that verifies under one key
// verifies under a different one only if that key was made from this very
// signature). Otherwise every key is tried in file order.
errors::Result<signing::PublicKey> VerifySignature(std::string_view payload,
                                                   std::string_view signature,
                                                   const signing::SignerSet& signers,
                                                   std::string_view named = {});

// The same with the named key already looked up: the first key of signers
// with the key id the record names, or nullptr when there is none.
errors::Result<signing::PublicKey> VerifySignature(std::string_view payload,
                                                   std::string_view signature,
                                                   const signing::SignerSet& signers,
                                                   const signing::PublicKey* named);

// The key of signers that signed the template: its signature over
// SignedPayload(). signer_key_id is not consulted.
errors::Result<signing::PublicKey> VerifyTemplate(const Bootstrap& bootstrap,
                                                  const signing::SignerSet& signers);

}  // namespace korvane::protocol
