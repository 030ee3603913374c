// What --verbose and the notices say of credentials: which source a
// resolution used and which it skipped and why, the hosts a secret is sent
// to, and the one line that KORVANE_KMS_BEARER_TOKEN stands for a store's
// credentials. Names, hosts and reasons only: never a secret.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::credentials {

// Installs where each credential resolution reports, in one line without a
// secret, the source it used and each it skipped and why; an empty function
// reports nothing, as at start. A line the same as the one before is not
// repeated.
void ReportSources(std::function<void(std::string_view line)> report);
// Installs where notices every run shows go (standard error in the
// program): that KORVANE_KMS_BEARER_TOKEN stands for a store's credentials,
// once per store.
void ReportNotices(std::function<void(std::string_view line)> notice);

// Reports through the installed report, once per report installed, that a
// secret (a credential, a token, an assertion) is sent to who at host:
// "sending secrets to <who> at <host>".
void reportSecretSent(std::string_view who, std::string_view host);
// The one line, once per process and store, that KORVANE_KMS_BEARER_TOKEN
// stands for store's credentials.
void noteBearerTokenUsed(std::string_view store);

// Collects, for one resolution, the sources skipped and why, and hands one
// line to the installed report once a source is used (or none was). Names
// and reasons only: never a secret.
class sourceTrail {
 public:
  explicit sourceTrail(std::string cloud) : cloud_(std::move(cloud)) {}
  ~sourceTrail();
  sourceTrail(const sourceTrail&) = delete;
  sourceTrail& operator=(const sourceTrail&) = delete;

  void skip(std::string_view source, std::string_view why);
  void use(std::string_view source);

 private:
  void emit(std::string_view head);
  std::string cloud_;
  std::vector<std::string> skipped_;
  bool done_ = false;
};

}  // namespace korvane::credentials
