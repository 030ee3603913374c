// Internal to agent and its tests: the steps of enrolment.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "internal/agent/enroll.h"
#include "internal/agent/fsutil.h"
#include "internal/agent/internal.h"
#include "internal/crypto/crypto.h"
#include "internal/errors/result.h"
#include "internal/protocol/protocol.h"
#include "internal/secret/secret.h"

namespace korvane::agent {

inline constexpr std::string_view kEnrollPath = "/agent/v1/enroll";
inline constexpr std::string_view kCSRCommonName = "korvane-agent";

struct keyAndCSR {
  crypto::PKey key;
  std::string csr_pem;  // one CERTIFICATE REQUEST block
};
errors::Result<keyAndCSR> generateKeyAndCSR();

// The key PEM and the certificate text, each ending in a newline.
secret::Bytes combineCredential(std::string_view certificate, std::string_view key_pem);

// The one request of enrolment, sent to the control plane.
using enrollExchange = std::function<errors::Result<protocol::EnrollResponse>(
    const context::Context&, const protocol::EnrollRequest&)>;

// Makes the exchange for a server URL and a CA bundle path; the real one is a
// Client, tests stand in for the control plane.
using controlPlaneDialer = std::function<errors::Result<enrollExchange>(std::string_view server_url,
                                                                        std::string_view ca_file)>;

errors::Result<enrollExchange> dialControlPlane(std::string_view server_url,
                                                std::string_view ca_file);

// Enroll with the control plane and the streams the template is shown on
// given.
errors::Result<State> enrollWith(const context::Context& ctx, const EnrollOptions& options,
                                 const controlPlaneDialer& dial, std::FILE* out, std::FILE* err);

errors::Error enrolledButRefused(std::string_view host_id, const errors::Error& refusal);
errors::Error enrolledButUnreadable(std::string_view host_id, std::string_view state_dir,
                                    const errors::Error& failure);
// A failure while the credential and state were being written: the token is
// spent, the files may be missing, and a second run with it cannot succeed.
errors::Error enrolledButUnfinished(std::string_view host_id, std::string_view state_dir,
                                    const errors::Error& failure);
// A template that did not complete on an enrolled host.
errors::Error enrolledButNotBootstrapped(std::string_view host_id, const errors::Error& failure);

}  // namespace korvane::agent
