// Pieces shared by the two offline signing commands: opening the key under a
// time limit, asking for confirmation, signing under a time limit, and writing
// the signed record.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvane/commands.h"
#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/intent/intent.h"
#include "internal/jsonio/jsonio.h"
#include "internal/protocol/hostlist.h"
#include "internal/protocol/offline.h"
#include "internal/protocol/protocol.h"
#include "internal/signing/signer.h"
#include "internal/text/text.h"

namespace korvane::cmd {

int signCommand(const Args& args);
int signTemplateCommand(const Args& args);

inline constexpr auto kOpenTimeout = std::chrono::seconds(30);
inline constexpr auto kSignTimeout = std::chrono::seconds(30);
inline constexpr std::string_view kTrustedSignersPath = "/etc/korvane/trusted-signers";

// Closes the signer on every way out of a command; a closing error is ignored
// because the command's outcome is already decided.
struct signerCloser {
  void operator()(signing::Signer* signer) const {
    if (signer == nullptr) return;
    [[maybe_unused]] auto closed = signer->Close();
    delete signer;
  }
};
using openSigner = std::unique_ptr<signing::Signer, signerCloser>;

// Opens the key through the backend registry within kOpenTimeout, asking for
// a passphrase or PIN through readPassphrase; or, when no_prompt is given,
// failing with it where a passphrase or PIN would be asked for. A
// passphrase_file answers instead of either.
errors::Result<openSigner> openWithTimeout(const context::Context& ctx, std::string_view reference,
                                           std::string_view no_prompt = {},
                                           const std::string& passphrase_file = {});

// The signal context and the open signer of one signing command. Members are
// destroyed in reverse order: the signer is closed before signal handling is
// released.
struct signingSession {
  std::unique_ptr<context::SignalContext> signals;
  openSigner signer;
  const context::Context& context() const { return signals->context(); }
};

// Installs the SIGINT/SIGTERM context and opens the key under it.
errors::Result<signingSession> startSigning(std::string_view reference,
                                            const std::string& passphrase_file);

// The description's line with the signer's key fingerprint (to compare with
// what key show --json printed), its label padded to label_width; empty for
// a key that has none.
std::string fingerprintLine(const signing::Signer& signer, size_t label_width);

std::string describeJob(const intent::Spec& spec, const protocol::Job& job,
                        const intent::Params& params, std::string_view host_id,
                        const signing::Signer& signer, std::string_view payload);

// The same for one job signed for many hosts; job and payload are the first
// host's.
std::string describeFleetJob(const intent::Spec& spec, const protocol::Job& job,
                             const intent::Params& params, const protocol::HostList& hosts,
                             const signing::Signer& signer, std::string_view payload);

// Signing calls a key store is sent at once for a list of hosts.
inline constexpr int64_t kDefaultParallel = 8;
inline constexpr int64_t kMaxParallel = 64;

// What sign parsed from its command line.
struct signFlags {
  std::string key;
  std::string host;
  std::string hosts_file;
  std::string intent_name;
  std::string params;
  text::Duration valid_for{};
  std::string not_before;
  std::string job_id;
  bool yes = false;
  int64_t parallel = kDefaultParallel;
  std::string passphrase_file;
  bool fleet = false;  // --hosts-file given
};

// `sign --hosts-file`: one opening of the key, one confirmation, one signed
// request per host as a line of JSON. Returns the exit status.
int signFleet(const signFlags& flags);

std::string describeTemplate(const protocol::Bootstrap& bootstrap, size_t body_bytes,
                             const signing::Signer& signer);

// text with prefix before its first character and after every newline.
std::string indent(std::string_view text, std::string_view prefix);

// The exit status when signer cannot take payload at all (a key store's
// own limit), said before the description and the question; what names
// the request in the message ("the job", "the template").
std::optional<int> refuseUnsignable(const signing::Signer& signer, std::string_view payload,
                                    std::string_view what);

// Unless yes, asks question and reads the answer; the exit status when the
// signing must not go on (declined, or no answer could be read).
std::optional<int> confirmUnless(const context::Context& ctx, bool yes, std::string_view question);

// The steps after the description that both commands share: confirmation
// (unless yes), signing within kSignTimeout, the signed record on standard
// output (record plus signature and signer members, keys sorted, indented,
// final newline) and the hint. Returns the exit status.
int confirmSignAndPrint(const context::Context& ctx, signing::Signer& signer,
                        std::string_view payload, bool yes, std::string_view question,
                        jsonio::Value record, std::string_view hint);

}  // namespace korvane::cmd
