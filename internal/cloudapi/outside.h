// The fixed outside addresses the key stores and their credential sources
// send to, and the client's trust roots, in one table that tests replace so
// that nothing leaves loopback.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane::cloudapi {

// The fixed outside addresses and the client's trust roots. Code reads them
// at each request; tests replace them (see outsideOverride) so that nothing
// leaves loopback. Base URLs carry no trailing slash.
struct outsideTable {
  // AWS KMS, when set, in place of "https://<awsKMSHost(region)>/".
  std::optional<std::string> aws_kms;
  // AWS STS, when set, in place of "https://<awsSTSHost(region)>/".
  std::optional<std::string> aws_sts;
  // The EC2 instance metadata service.
  std::string aws_imds = "http://169.254.169.254";
  // The ECS container credentials endpoint a relative URI is asked at.
  std::string aws_container = "http://169.254.170.2";
  // IAM Identity Center's portal, when set, in place of
  // "https://portal.sso.<region>.amazonaws.com".
  std::optional<std::string> aws_sso;
  // Google Cloud KMS, Google's OAuth 2.0 token endpoint, the Compute Engine
  // metadata server.
  std::string gcp_kms = "https://cloudkms.googleapis.com";
  std::string gcp_token = "https://oauth2.googleapis.com/token";
  std::string gcp_metadata = "http://metadata.google.internal";
  // Hosts ("host:port") a credential file may name for its token exchange
  // and impersonation besides Google's own (tests' loopback fakes).
  std::vector<std::string> gcp_federation_hosts;
  // The Microsoft identity platform and the Azure instance metadata service;
  // azure_vault, when set, replaces "https://<vault host>" of key URLs.
  // Requests to a replaced address must reach its host; to a host named by
  // a reference, that very host.
  std::string azure_login = "https://login.microsoftonline.com";
  std::string azure_imds = "http://169.254.169.254";
  // Where Azure Arc's agent keeps the keys its identity endpoint asks for.
  std::string azure_arc_tokens = "/var/opt/azcmagent/tokens";
  std::optional<std::string> azure_vault;
  // PEM roots the client trusts instead of the system store.
  std::optional<std::string> root_pem;
};
const outsideTable& outside();

// Replaces the table while alive, restoring the previous one on destruction.
class outsideOverride {
 public:
  explicit outsideOverride(outsideTable table);
  ~outsideOverride();
  outsideOverride(const outsideOverride&) = delete;
  outsideOverride& operator=(const outsideOverride&) = delete;

 private:
  outsideTable previous_;
};

}  // namespace korvane::cloudapi
