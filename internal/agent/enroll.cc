#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <utility>

#include "internal/agent/bootstrap.h"
#include "internal/agent/client.h"
#include "internal/agent/enroll_internal.h"
#include "internal/agent/internal.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/crypto/x509.h"
#include "internal/hostpaths/hostpaths.h"
#include "internal/log/log.h"
#include "internal/signing/signers.h"
#include "internal/text/quote.h"

namespace korvane::agent {
namespace {

std::string kernelHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

errors::Error enrolledButRefused(std::string_view host_id, const errors::Error& refusal) {
  return errors::Format(
      "{}\n\nThe control plane has already recorded this machine as {} and the enrolment token is "
      "spent. Nothing was written on this host and no template was applied; delete or revoke that "
      "host before enrolling this machine again",
      refusal, host_id);
}

errors::Error enrolledButUnreadable(std::string_view host_id, std::string_view state_dir,
                                    const errors::Error& failure) {
  return errors::Format(
      "{}\n\nThis host enrolled as {} and the credential is on disk, but it is owned by the wrong "
      "user, so the agent will report \"not enrolled\" and send nothing. Do not enrol again \u2014 "
      "that spends another token for the same files. Fix the ownership instead:\n\n"
      "    sudo chown -R korvane:korvane {}\n"
      "    sudo systemctl restart korvane-agent",
      failure, host_id, state_dir);
}

errors::Result<State> enrollWith(const context::Context& ctx, const EnrollOptions& options,
                                 const controlPlaneDialer& dial, std::FILE* out, std::FILE* err) {
  if (options.server_url.empty() || options.token.empty()) {
    return errors::Error("agent: a server URL and a token are required");
  }
  const std::string& state_dir = options.state_dir;
  if (auto made = makeDirs(state_dir, 0750); !made.ok()) {
    return errors::Format("agent: creating {}: {}", state_dir, made.error());
  }
  // Every file enrolment writes after the request lands here: a directory
  // that cannot take one (read-only, full) is found before the token is spent.
  {
    ASSIGN_OR_RETURN(openDir dir, openStateDir(state_dir));
    if (auto probed = probeWritable(dir); !probed.ok()) {
      return errors::Format("agent: the state directory {} cannot be written: {}", state_dir,
                            probed.error());
    }
  }
  const std::string config_dir = hostpaths::Get().ConfigDir;
  const std::string signers_path = joinPath(config_dir, "trusted-signers");
  if (!options.signers_file.empty()) {
    const std::string& source = options.signers_file;
    RETURN_IF_ERROR(installLocalFile(
        source, signers_path, [&source](std::string_view content) -> errors::Status {
          auto parsed = signing::ParseSigners(content, source);
          if (!parsed.ok()) {
            return errors::Format("agent: {} is not a trusted-signers file: {}", source,
                                  parsed.error());
          }
          return errors::Ok();
        }));
  }
  if (!options.policy_file.empty()) {
    RETURN_IF_ERROR(installLocalFile(options.policy_file, joinPath(config_dir, "policy.toml")));
  }

  const bool wants_bootstrap = !options.bootstrap_name.empty();
  signing::SignerSet signers;
  if (wants_bootstrap) {
    auto loaded = signing::LoadSignersFrom(signers_path);
    if (!loaded.ok()) return errors::Format("agent: reading the trust anchor: {}", loaded.error());
    signers = std::move(loaded).value();
    if (signers.Empty()) {
      return errors::Format(
          "{}: --bootstrap needs a key in {} to verify the template against, and there is none. "
          "Pass --signers with a local file first. Korvane will not fall back to trusting the "
          "server: a template verified against a key the server supplied is a template verified "
          "against nothing",
          ErrNoTrustAnchor, signers_path);
    }
    RETURN_IF_ERROR(checkBootstrapInterlock(state_dir));
  }

  ASSIGN_OR_RETURN(keyAndCSR credential, generateKeyAndCSR());
  const std::string hostname = options.hostname.empty() ? kernelHostname() : options.hostname;
  std::string machine_id_hash;
  if (auto hashed = MachineIDHash(state_dir); hashed.ok()) {
    machine_id_hash = std::move(hashed).value();
  } else {
    log::Warn("could not hash the machine id; duplicate detection will be weaker",
              {{"error", hashed.error()}});
  }

  ASSIGN_OR_RETURN(enrollExchange exchange, dial(options.server_url, options.ca_file));
  const protocol::EnrollRequest request{.token = options.token,
                                        .csr = credential.csr_pem,
                                        .hostname = hostname,
                                        .machine_id_hash = machine_id_hash,
                                        .agent_version = std::string(buildinfo::Version()),
                                        .requested_bootstrap = options.bootstrap_name};
  auto answered = exchange(ctx, request);
  if (!answered.ok()) return errors::Format("agent: enrolling: {}", answered.error());
  const protocol::EnrollResponse& response = *answered;

  // From here on the token is spent.
  if (response.host_id.empty() || response.certificate.empty()) {
    return errors::Error("agent: the control plane returned an incomplete enrolment response");
  }
  if (!protocol::ValidHostID(response.host_id)) {
    return errors::Error(fmt::format(
        "agent: the control plane assigned the host id {}, which is not {}; refusing to enrol",
        text::Quote(response.host_id), "letters and digits only, at most 64 of them"));
  }
  const std::string& host_id = response.host_id;

  std::optional<signing::PublicKey> verified_by;
  if (wants_bootstrap) {
    if (!response.bootstrap) {
      return enrolledButRefused(
          host_id, errors::Error(fmt::format(
                       "agent: --bootstrap {} was requested and the control plane returned no "
                       "template; refusing to continue as though one had been applied",
                       text::Quote(options.bootstrap_name))));
    }
    if (response.bootstrap->name != options.bootstrap_name) {
      return enrolledButRefused(
          host_id,
          errors::Error(fmt::format(
              "agent: --bootstrap {} but the control plane returned a template named {}; "
              "refusing",
              text::Quote(options.bootstrap_name), text::Quote(response.bootstrap->name))));
    }
    auto verified = verifyBootstrap(state_dir, &signers, *response.bootstrap, out);
    if (!verified.ok()) return enrolledButRefused(host_id, verified.error());
    verified_by = std::move(verified).value();
  }

  auto key_pem = crypto::PrivateKeyPEM(credential.key.get());
  if (!key_pem.ok()) return errors::Format("agent: encoding the private key: {}", key_pem.error());
  RETURN_IF_ERROR(WriteCredential(state_dir, response.certificate, key_pem->view()));
  if (!response.ca_bundle.empty()) {
    RETURN_IF_ERROR(WriteFileAtomic(joinPath(state_dir, kCABundleFile), response.ca_bundle, 0644));
  }
  if (auto stored = StoreOnlineKey(state_dir, response.online_key); !stored.ok()) {
    log::Warn(
        "could not cache the control plane's online key at enrolment; routine jobs are refused "
        "until a heartbeat supplies it",
        {{"error", stored.error()}});
  }

  State state;
  state.server_url = BaseURLOf(options.server_url);
  state.host_id = host_id;
  state.enrolled_at = text::Time::Now();
  RETURN_IF_ERROR(state.Save(state_dir));
  if (auto adopted = AdoptStateDir(state_dir); !adopted.ok()) {
    return enrolledButUnreadable(host_id, state_dir, adopted.error());
  }

  if (wants_bootstrap) {
    if (auto applied =
            applyBootstrap(ctx, host_id, options, *response.bootstrap, *verified_by, out, err);
        !applied.ok()) {
      return errors::Format("agent: enrolled as {}, and the bootstrap did not complete: {}",
                            host_id, applied.error());
    }
  }
  // Files the template step wrote belong to the agent's user too.
  if (auto adopted = AdoptStateDir(state_dir); !adopted.ok()) {
    return enrolledButUnreadable(host_id, state_dir, adopted.error());
  }

  log::Info("enrolled", {{"host", host_id}, {"server", state.server_url}, {"hostname", hostname}});
  return state;
}

errors::Result<State> Enroll(const context::Context& ctx, const EnrollOptions& options) {
  return enrollWith(ctx, options, dialControlPlane, stdout, stderr);
}

}  // namespace korvane::agent
