/*
 * Enrols this machine with a control plane, spending a token, and leaves a credential and saved
 * state on disk. enrollWith runs the stages in a fixed order: prepareHost does the local work that
 * can fail, exchangeToken sends the one request, checkTemplate verifies a requested template,
 * persist writes the files and applyTemplate acts on the template. The order matters because the
 * request spends the token, so failures in the three stages after exchangeToken are wrapped in an
 * enrolledBut message telling the operator what state the host is in and what to do next.
 */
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
  // Zero-filled, and passed as one byte shorter than it is, so a name that gets truncated still
  // ends in NUL.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

// For refusals between the request and persist, which checkTemplate raises. The text says nothing
// was written, so it must not be used once persist has begun.
errors::Error enrolledButRefused(std::string_view host_id, const errors::Error& refusal) {
  return errors::Format(
      "{}\n\nThe control plane has already recorded this machine as {} and the enrolment token is "
      "spent. Nothing was written on this host and no template was applied; delete or revoke that "
      "host before enrolling this machine again",
      refusal, host_id);
}

// For an ownership failure after persist has saved its files; persist and applyTemplate both use
// it when AdoptStateDir fails. The advice differs from enrolledButUnfinished because the
// credential is in place and a chown is enough.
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

// For a failure while persist is still writing. The credential may or may not be there yet, so a
// new enrolment is advised rather than a repair.
errors::Error enrolledButUnfinished(std::string_view host_id, std::string_view state_dir,
                                    const errors::Error& failure) {
  return errors::Format(
      "{}\n\nThe control plane has already recorded this machine as {} and the enrolment token "
      "is spent, but the enrolment did not finish on this host: files it writes in {} may be "
      "missing (each one there is whole). Running this command again with the same token will "
      "fail. Fix the cause, then delete or revoke that host on the control plane and enrol this "
      "machine again with a new token",
      failure, host_id, state_dir);
}

// For a template that failed after persist succeeded, so the host stays enrolled and only the
// template's work is left over.
errors::Error enrolledButNotBootstrapped(std::string_view host_id, const errors::Error& failure) {
  return errors::Format(
      "agent: enrolled as {}, and the bootstrap did not complete: {}\n\nThe enrolment itself is "
      "complete and its token is spent: do not enrol again. Nothing retries the template; fix "
      "the cause and finish by hand what it was to do",
      host_id, failure);
}

namespace {

// What enrolment settles before the token is spent.
struct preparedHost {
  signing::SignerSet signers;  // the trust anchor, when a template is wanted
  // The private key stays in this struct until persist encodes it; exchangeToken sends only
  // csr_pem.
  keyAndCSR credential;
  std::string hostname;
  std::string machine_id_hash;  // empty when it could not be computed
};

// The state directory exists and takes files: one that cannot (read-only,
// full) is found before the token is spent.
errors::Status prepareStateDir(const std::string& state_dir) {
  if (auto made = makeDirs(state_dir, 0750); !made.ok()) {
    return errors::Format("agent: creating {}: {}", state_dir, made.error());
  }
  ASSIGN_OR_RETURN(openDir dir, openStateDir(state_dir));
  if (auto probed = probeWritable(dir); !probed.ok()) {
    return errors::Format("agent: the state directory {} cannot be written: {}", state_dir,
                          probed.error());
  }
  return errors::Ok();
}

// Installs the operator's trusted-signers and policy files, when given.
errors::Status installOperatorFiles(const EnrollOptions& options, const std::string& config_dir,
                                    const std::string& signers_path) {
  if (!options.signers_file.empty()) {
    const std::string& source = options.signers_file;
    // The callback has ParseSigners judge the content and turns its failure into a message naming
    // the operator's own file rather than the installed path.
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
  return errors::Ok();
}

// The keys a requested template is verified against: never the server's.
errors::Result<signing::SignerSet> loadTrustAnchor(const std::string& signers_path,
                                                   const std::string& state_dir) {
  auto loaded = signing::LoadSignersFrom(signers_path);
  if (!loaded.ok()) return errors::Format("agent: reading the trust anchor: {}", loaded.error());
  if (loaded->Empty()) {
    return errors::Format(
        "{}: --bootstrap needs a key in {} to verify the template against, and there is none. "
        "Pass --signers with a local file first. Korvane will not fall back to trusting the "
        "server: a template verified against a key the server supplied is a template verified "
        "against nothing",
        ErrNoTrustAnchor, signers_path);
  }
  // Asked now rather than when the template is applied, so that a refusal costs no token.
  RETURN_IF_ERROR(checkBootstrapInterlock(state_dir));
  return std::move(loaded).value();
}

// Everything checkable without the control plane, done before the request.
errors::Result<preparedHost> prepareHost(const EnrollOptions& options) {
  if (options.server_url.empty() || options.token.empty()) {
    return errors::Error("agent: a server URL and a token are required");
  }
  RETURN_IF_ERROR(prepareStateDir(options.state_dir));
  const std::string config_dir = hostpaths::Get().ConfigDir;
  const std::string signers_path = joinPath(config_dir, "trusted-signers");
  // Installed before loadTrustAnchor reads signers_path, so a file given with --signers already
  // serves as the anchor for a template requested in the same run.
  RETURN_IF_ERROR(installOperatorFiles(options, config_dir, signers_path));
  preparedHost host;
  // Without a template host.signers stays default-constructed; checkTemplate, which reads it, is
  // then not called.
  if (!options.bootstrap_name.empty()) {
    ASSIGN_OR_RETURN(host.signers, loadTrustAnchor(signers_path, options.state_dir));
  }
  ASSIGN_OR_RETURN(host.credential, generateKeyAndCSR());
  host.hostname = options.hostname.empty() ? kernelHostname() : options.hostname;
  // The hash is optional: on failure the field stays empty, the request carries it that way, and
  // enrolment goes on.
  if (auto hashed = MachineIDHash(options.state_dir); hashed.ok()) {
    host.machine_id_hash = std::move(hashed).value();
  } else {
    log::Warn("could not hash the machine id; duplicate detection will be weaker",
              {{"error", hashed.error()}});
  }
  return host;
}

// The one request, which spends the token, and the answer's own checks.
errors::Result<protocol::EnrollResponse> exchangeToken(const context::Context& ctx,
                                                       const EnrollOptions& options,
                                                       const preparedHost& host,
                                                       const controlPlaneDialer& dial) {
  // Obtains the exchange function; the token is handed over only when exchange is called below.
  ASSIGN_OR_RETURN(enrollExchange exchange, dial(options.server_url, options.ca_file));
  const protocol::EnrollRequest request{.token = options.token,
                                        .csr = host.credential.csr_pem,
                                        .hostname = host.hostname,
                                        .machine_id_hash = host.machine_id_hash,
                                        .agent_version = std::string(buildinfo::Version()),
                                        .requested_bootstrap = options.bootstrap_name};
  auto answered = exchange(ctx, request);
  if (!answered.ok()) return errors::Format("agent: enrolling: {}", answered.error());
  const protocol::EnrollResponse& response = *answered;
  // The id and the certificate are what persist cannot do without; an empty ca_bundle passes here
  // and is skipped there.
  if (response.host_id.empty() || response.certificate.empty()) {
    return errors::Error("agent: the control plane returned an incomplete enrolment response");
  }
  // Settles the id's form before it is stored in State and printed unquoted in the enrolledBut
  // messages. The rejected id is printed through Quote instead.
  if (!protocol::ValidHostID(response.host_id)) {
    return errors::Error(fmt::format(
        "agent: the control plane assigned the host id {}, which is not {}; refusing to enrol",
        text::Quote(response.host_id), "letters and digits only, at most 64 of them"));
  }
  return answered;
}

// The template the answer carries is the one asked for and verifies against
// the trust anchor; nothing is written before this holds.
errors::Result<signing::PublicKey> checkTemplate(const EnrollOptions& options,
                                                 const preparedHost& host,
                                                 const protocol::EnrollResponse& response,
                                                 std::FILE* out) {
  const std::string& host_id = response.host_id;
  // Tested first because the checks below dereference response.bootstrap.
  if (!response.bootstrap) {
    return enrolledButRefused(
        host_id, errors::Error(fmt::format(
                     "agent: --bootstrap {} was requested and the control plane returned no "
                     "template; refusing to continue as though one had been applied",
                     text::Quote(options.bootstrap_name))));
  }
  // The name is compared separately from verification, since a validly signed template could still
  // be a different one from the one requested: asking for "web" and receiving "db" stops here.
  if (response.bootstrap->name != options.bootstrap_name) {
    return enrolledButRefused(
        host_id, errors::Error(fmt::format(
                     "agent: --bootstrap {} but the control plane returned a template named {}; "
                     "refusing",
                     text::Quote(options.bootstrap_name), text::Quote(response.bootstrap->name))));
  }
  auto verified = verifyBootstrap(options.state_dir, &host.signers, *response.bootstrap, out);
  if (!verified.ok()) return enrolledButRefused(host_id, verified.error());
  // The returned key is the one applyBootstrap is later given; its presence is also what tells
  // applyTemplate that a template was verified.
  return std::move(verified).value();
}

// Writes the credential, the CA bundle, the online key and agent.json, and
// gives the state directory to the agent's user.
errors::Result<State> persist(const EnrollOptions& options, const preparedHost& host,
                              const protocol::EnrollResponse& response) {
  const std::string& state_dir = options.state_dir;
  auto unfinished = [&](const errors::Error& failure) {
    return enrolledButUnfinished(response.host_id, state_dir, failure);
  };
  auto key_pem = crypto::PrivateKeyPEM(host.credential.key.get());
  if (!key_pem.ok()) {
    return unfinished(errors::Format("agent: encoding the private key: {}", key_pem.error()));
  }
  // Comes first because WriteCredential also checks that the certificate matches the key: a
  // mismatch stops persist before the CA bundle or the state is touched. It also keeps a
  // superseded credential under a separate name.
  if (auto written = WriteCredential(state_dir, response.certificate, key_pem->view());
      !written.ok()) {
    return unfinished(written.error());
  }
  if (!response.ca_bundle.empty()) {
    if (auto written =
            WriteFileAtomic(joinPath(state_dir, kCABundleFile), response.ca_bundle, 0644);
        !written.ok()) {
      return unfinished(written.error());
    }
  }
  // Only a warning, unlike the other writes, because a later heartbeat can supply the key.
  if (auto stored = StoreOnlineKey(state_dir, response.online_key); !stored.ok()) {
    log::Warn(
        "could not cache the control plane's online key at enrolment; routine jobs are refused "
        "until a heartbeat supplies it",
        {{"error", stored.error()}});
  }
  State state;
  state.server_url = BaseURLOf(options.server_url);
  state.host_id = response.host_id;
  state.enrolled_at = text::Time::Now();
  // Saved after the credential and the bundle, so a failure in either leaves this run's state
  // unwritten.
  if (auto saved = state.Save(state_dir); !saved.ok()) return unfinished(saved.error());
  // Runs last so that it covers the files written above. The credential and the state are in place
  // by now, which is why a failure yields the ownership message instead of unfinished.
  if (auto adopted = AdoptStateDir(state_dir); !adopted.ok()) {
    return enrolledButUnreadable(response.host_id, state_dir, adopted.error());
  }
  return state;
}

// Applies the verified template, if one was asked for.
errors::Status applyTemplate(const context::Context& ctx, const EnrollOptions& options,
                             const protocol::EnrollResponse& response,
                             const std::optional<signing::PublicKey>& verified_by, std::FILE* out,
                             std::FILE* err) {
  const std::string& host_id = response.host_id;
  // Empty when no template was requested. A value means checkTemplate passed, so
  // response.bootstrap is known to be set.
  if (verified_by) {
    if (auto applied =
            applyBootstrap(ctx, host_id, options, *response.bootstrap, *verified_by, out, err);
        !applied.ok()) {
      return enrolledButNotBootstrapped(host_id, applied.error());
    }
  }
  // Files the template step wrote belong to the agent's user too.
  if (auto adopted = AdoptStateDir(options.state_dir); !adopted.ok()) {
    return enrolledButUnreadable(host_id, options.state_dir, adopted.error());
  }
  return errors::Ok();
}

}  // namespace

// dial is a parameter so the whole sequence can run against another exchange than the one
// dialControlPlane builds. out and err are passed down to the template steps.
errors::Result<State> enrollWith(const context::Context& ctx, const EnrollOptions& options,
                                 const controlPlaneDialer& dial, std::FILE* out, std::FILE* err) {
  // Before the request: every failure leaves the token unspent.
  ASSIGN_OR_RETURN(preparedHost host, prepareHost(options));
  ASSIGN_OR_RETURN(protocol::EnrollResponse response, exchangeToken(ctx, options, host, dial));
  // After it: the token is spent.
  std::optional<signing::PublicKey> verified_by;
  if (!options.bootstrap_name.empty()) {
    ASSIGN_OR_RETURN(verified_by, checkTemplate(options, host, response, out));
  }
  // Reached only once a requested template has verified, so a refused one leaves no new credential
  // behind.
  ASSIGN_OR_RETURN(State state, persist(options, host, response));
  RETURN_IF_ERROR(applyTemplate(ctx, options, response, verified_by, out, err));
  log::Info("enrolled",
            {{"host", state.host_id}, {"server", state.server_url}, {"hostname", host.hostname}});
  return state;
}

errors::Result<State> Enroll(const context::Context& ctx, const EnrollOptions& options) {
  return enrollWith(ctx, options, dialControlPlane, stdout, stderr);
}

}  // namespace korvane::agent
