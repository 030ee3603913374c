/*
 * Turns the enrolment flags into one call of agent::Enroll and its result into an exit status.
 * enrollCommand parses the arguments into an options struct; enroll then settles the CA bundle,
 * sets up signal handling and runs the enrolment, in that order, stopping at the first error.
 * Errors go to standard error with control characters escaped, and the success message goes to
 * standard output.
 */
#include "internal/agent/enroll.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "cmd/korvane/commands.h"
#include "internal/context/context.h"
#include "internal/flags/flags.h"
#include "internal/hostpaths/hostpaths.h"
#include "internal/log/log.h"
#include "internal/sys/sys.h"
#include "internal/text/quote.h"

namespace korvane::cmd {
namespace {

// The leading newline leaves a blank line between the error printed first and this text.
constexpr std::string_view kTrustAnchorExplanation =
    "\n"
    "The trust anchor is established from a local file you choose, before anything is\n"
    "fetched, so that a bootstrap template can be verified against a key the server did\n"
    "not supply. Without that ordering the verification would prove nothing.\n";

// Error texts may carry a control plane's own words; none may steer the
// operator's terminal.
void printError(const errors::Error& err) {
  fmt::print(stderr, "korvane: {}\n", text::EscapeControls(err.Text()));
}

}  // namespace

// An explicit path must exist, so a failed stat on it is an error. The default is optional: with
// explicit_path empty and no file at default_path, the result is ok and holds an empty string,
// which callers must expect.
errors::Result<std::string> resolveCABundle(std::string_view explicit_path,
                                            std::string_view default_path) {
  struct stat st;
  if (!explicit_path.empty()) {
    const std::string path(explicit_path);
    if (::stat(path.c_str(), &st) != 0) {
      return errors::Format("the CA bundle {} cannot be read: {}", path,
                            errors::Format("stat {}: {}", path, sys::ErrnoError(errno)));
    }
    return path;
  }
  const std::string path(default_path);
  if (::stat(path.c_str(), &st) == 0) return path;
  return std::string();
}

namespace {

// Enrols with the options as the flags gave them; the CA bundle is resolved
// here, after the log is installed.
int enroll(agent::EnrollOptions options) {
  // A named local, so it lasts until enroll returns and the warning after a failed write still
  // goes through it.
  log::Installed logger(stderr);

  auto ca_file = resolveCABundle(options.ca_file, hostpaths::Get().ConfigDir + "/server-ca.crt");
  if (!ca_file.ok()) {
    printError(ca_file.error());
    return kExitFailed;
  }

  // Comes before Enroll, which runs under the context taken from it; signals stays in scope for
  // the whole call.
  auto signals = context::SignalContext::Install(context::Context::Background());
  if (!signals.ok()) {
    printError(signals.error());
    return kExitFailed;
  }

  // Replaces the raw flag value with the resolved path, which is still empty when neither a flag
  // nor a default file supplied one.
  options.ca_file = *ca_file;
  auto state = agent::Enroll((*signals)->context(), options);
  if (!state.ok()) {
    printError(state.error());
    if (errors::Is(state.error(), agent::ErrNoTrustAnchor)) {
      fmt::print(stderr, "{}", kTrustAnchorExplanation);
    }
    return kExitFailed;
  }
  if (auto written = writeOut(fmt::format("Enrolled as {} with {}.\n"
                                          "Start the agent with: systemctl start korvane-agent\n",
                                          state->host_id, state->server_url));
      !written.ok()) {
    // Enrolled all the same: a script that saw a failure would enrol again
    // and spend another token.
    log::Warn("could not write the outcome to standard output", {{"error", written.error()}});
  }
  return kExitOK;
}

}  // namespace

int enrollCommand(const Args& args) {
  // Called as enroll or enrol, the listing names it enroll.
  flags::FlagSet fs("enroll");
  std::string* server =
      fs.String("server", "", "control plane base URL, for example https://korvane.example.com");
  std::string* token = fs.String("token", "", "single-use bootstrap token");
  std::string* state_dir = fs.String("state-dir", std::string(hostpaths::kStateDir),
                                     "directory to keep enrolment state in");
  // The default is empty although the help names a path: resolveCABundle must tell an omitted flag
  // from a given one, or a host without that file could not enrol.
  std::string* ca =
      fs.String("ca", "",
                "PEM file to verify the control plane's own certificate against (default "
                "/etc/korvane/server-ca.crt when it exists)");
  std::string* signers =
      fs.String("signers", "", "local trusted-signers file to install before anything is fetched");
  std::string* policy = fs.String("policy", "", "local policy.toml to install");
  std::string* bootstrap =
      fs.String("bootstrap", "",
                "provisioning template to apply once during enrolment; refuses without --signers");
  std::string* hostname = fs.String("hostname", "", "override the reported hostname");
  // The pointers above are read only after this has succeeded.
  if (!fs.Parse(args).ok()) return kExitUsage;
  // Flag combinations are not checked here; --bootstrap without --signers is passed on to
  // agent::Enroll as given.
  agent::EnrollOptions options;
  options.server_url = *server;
  options.token = *token;
  options.state_dir = *state_dir;
  options.ca_file = *ca;
  options.signers_file = *signers;
  options.policy_file = *policy;
  options.bootstrap_name = *bootstrap;
  options.hostname = *hostname;
  return enroll(std::move(options));
}

}  // namespace korvane::cmd
