// Enrolment of a new host: the one call the enrol command makes, its options,
// the state it leaves in agent.json, and the credential files it writes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/text/rfc3339.h"

namespace korvane::agent {

// "agent: no trusted signers": nothing on this host to verify a template by.
extern const errors::Error ErrNoTrustAnchor;

// Runs the cloud-init stages of a template application.
using CloudInitFunc = std::function<errors::Status(const context::Context&)>;

struct EnrollOptions {
  std::string server_url;  // required
  std::string token;       // required; spent by the control plane
  std::string state_dir;
  std::string ca_file;       // empty: the system trust store
  std::string signers_file;  // installed as <config>/trusted-signers
  std::string policy_file;   // installed as <config>/policy.toml
  std::string bootstrap_name;
  std::string hostname;          // the kernel's host name when empty
  std::string seed_dir;          // the host's NoCloud seed directory when empty
  CloudInitFunc run_cloud_init;  // the real cloud-init when empty
};

// What agent.json holds.
class State {
 public:
  std::string server_url;  // without trailing "/"
  std::string host_id;
  text::Time enrolled_at;

  // Records dir and writes dir/agent.json (0600): the three members with
  // two-space indentation, no final newline, the time in local offset with
  // the trimmed nanosecond fraction.
  errors::Status Save(std::string_view dir);
  const std::string& Dir() const { return dir_; }
  // name inside the directory the state was saved in.
  std::string Path(std::string_view name) const;

 private:
  std::string dir_;
};

// Enrols this host: the trust anchor from a local file first, everything
// checkable checked before the token is spent, then the credential and state
// written durably and handed to the state directory's owner.
errors::Result<State> Enroll(const context::Context& ctx, const EnrollOptions& options);

// Writes agent.pem (0600) from the key and the issued certificate, after
// checking they belong together; a non-empty previous agent.pem is kept as
// agent.pem.prev first.
errors::Status WriteCredential(std::string_view state_dir, std::string_view certificate,
                               std::string_view key_pem);

// Caches the control plane's online key as online-key (0640) when it parses
// as trusted-signers text and differs from the stored one.
errors::Status StoreOnlineKey(std::string_view state_dir, std::string_view online_key);

}  // namespace korvane::agent
