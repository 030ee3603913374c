// Test peers of the key stores (unit and end to end; never part of the
// program). AWS: a fake KMS serving HTTPS that checks every request's
// signature the way the service does and signs with keys it made itself,
// and a fake instance metadata service over plain HTTP; both listen where
// they are told (loopback in unit tests, fixed addresses inside a private
// network namespace end to end). Google and Azure: one FakeCloud mounts, on
// any cpp-httplib server, Cloud KMS, Google's token endpoint, the Compute
// Engine metadata server, Key Vault, the Microsoft identity platform, the
// Azure instance metadata service and AWS STS (POST /; the paths do not
// collide), checks what the real services check (the create calls' requests
// against the Cloud KMS and Key Vault REST documents) and answers wrongly
// on request. Every fake records
// what it received, in one form.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/testing.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/signing/backend/kms/kms.h"
#include "internal/signing/test_util.h"
#include "internal/testing/ca.h"
#include "internal/testing/testing.h"

namespace korvane::signing::backend::kms::fakes {

struct pkeyFree {
  void operator()(EVP_PKEY* p) const noexcept;
};
struct x509Free {
  void operator()(X509* p) const noexcept;
};
using PKey = std::unique_ptr<EVP_PKEY, pkeyFree>;
using Cert = std::unique_ptr<X509, x509Free>;

// While alive, no proxy from the environment is used (no_proxy=*), so a
// test's requests to its loopback fakes cannot be sent to a proxy.
class NoProxy {
 public:
  NoProxy();
  ~NoProxy();
  NoProxy(const NoProxy&) = delete;
  NoProxy& operator=(const NoProxy&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The test CA and the one server certificate it issued for the given DNS
// names and IP addresses, in the form a TLS server takes.
struct ServerTLS {
  korvane::testing::TestCA ca;
  std::string ca_pem;
  PKey server_key;
  Cert server_cert;
  static ServerTLS Make(const std::vector<std::string>& dns, const std::vector<std::string>& ips);
};

// A key the fake store holds: "ed25519", "p256", or "rsa" / "p384" (kinds
// the client must refuse).
struct StoreKey {
  PKey key;
  std::string spec;        // KeySpec reported, e.g. "ECC_NIST_P256"
  std::string public_der;  // DER SubjectPublicKeyInfo
  PKey signs_with;         // when set, signs with this key instead
  static StoreKey Make(const std::string& kind);
};

// Header names compare without regard to case, as HTTP has them.
struct caseless {
  bool operator()(const std::string& a, const std::string& b) const;
};

// A request as a fake received it.
struct Recorded {
  std::string method;
  std::string path;                                      // with the query
  std::map<std::string, std::string, caseless> headers;  // repeated ones joined by ","
  std::string body;
};
Recorded Record(const httplib::Request& req);

// Answers instead of the service when set: status and body.
struct Canned {
  int status = 200;
  std::string body;
  std::string content_type = "application/x-amz-json-1.1";
  std::vector<std::pair<std::string, std::string>> headers{};
};

class FakeKMS {
 public:
  // Serves HTTPS on host:port (port 0: any free port) with the CA's server
  // certificate. Requests must be signed for region with one of the
  // credentials, and carry its session token when it has one.
  struct Credential {
    std::string secret;
    std::string token;
  };
  FakeKMS(const ServerTLS& tls, std::string host, int port, std::string region,
          std::map<std::string, Credential> credentials);
  ~FakeKMS();
  FakeKMS(const FakeKMS&) = delete;
  FakeKMS& operator=(const FakeKMS&) = delete;

  int port() const { return port_; }
  std::string URL() const;  // "https://<host>:<port>/"

  void AddKey(const std::string& arn, StoreKey key);
  // The aliases CreateAlias made, each to its key's ARN. Keys made by
  // CreateKey are named arn:aws:kms:<region>:111122223333:key/made-<n>.
  std::map<std::string, std::string> Aliases() const;
  // Every answer is this one from now on (error bodies, oversized bodies).
  void SetCanned(std::optional<Canned> canned);
  // Asked about every correctly signed request, with its operation
  // ("TrentService.Sign") and the decoded Message (empty for other
  // operations); what it returns is answered instead. Called outside the
  // fake's lock, from any of its threads.
  using Interceptor =
      std::function<std::optional<Canned>(const std::string& target, const std::string& message)>;
  void SetInterceptor(Interceptor interceptor);
  std::vector<Recorded> Requests() const;
  // TLS handshakes completed since the fake started: one per connection a
  // client opened, since the fake resumes no sessions.
  int Handshakes() const;

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
  int port_ = 0;
  std::string host_;
  std::thread thread_;
};

// What is wrong with a request's Signature Version 4 as the services check
// it (scope for region and service, the headers in must signed, the
// signature recomputed from the request as it arrived), or nothing; lookup
// gives the credential of an access key id, nothing for one unknown.
std::optional<std::string> SigV4Fault(
    const httplib::Request& req, const std::string& region, const std::string& service,
    const std::vector<std::string>& must,
    const std::function<std::optional<FakeKMS::Credential>(const std::string& akid)>& lookup);

class FakeIMDS {
 public:
  enum class Mode {
    kNormal,
    kHang,            // the token request never answers
    kRefuseToken,     // the token request answers 403
    kNoRole,          // the role list is empty
    kRoleDocMissing,  // the role's document answers 404
    kBadDocument,     // the role's document is cut inside the secret
    kIncomplete,      // the document lacks SecretAccessKey
  };
  // Plain HTTP on host:port (port 0: any free port). roles is the role
  // list as served; the first line names the role whose credential is
  // served.
  FakeIMDS(std::string host, int port, std::string roles, std::string access_key,
           std::string secret, std::string token);
  ~FakeIMDS();
  FakeIMDS(const FakeIMDS&) = delete;
  FakeIMDS& operator=(const FakeIMDS&) = delete;

  int port() const { return port_; }
  std::string URL() const;  // "http://<host>:<port>"
  void SetMode(Mode mode);
  std::vector<Recorded> Requests() const;

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
  int port_ = 0;
  std::string host_;
  std::thread thread_;
};

enum class Fault {
  kNone,
  kBadPemChecksum,        // pemCrc32c off by one
  kNoPemChecksum,         // pemCrc32c absent
  kBadSignatureChecksum,  // signatureCrc32c off by one
  kNoVerifiedFlags,       // both verified flags false
  kOnlyDataVerified,      // verifiedDataCrc32c true whatever was sent
  kOtherKey,              // signs with a key other than the one it shows
  kNotPEM,                // pem is not PEM
  kRefuseLong,            // key store answers 403 with a 5000-byte body
  kHang,                  // key store holds the request until released
  kNoToken,               // token endpoints and metadata answer without access_token
  kTokenRefused,          // token endpoints and metadata answer 400 with a body
  kTokenHang,             // token endpoints and metadata hold the request
  kShortSignature,        // Key Vault answers 63 bytes
};

class FakeCloud {
 public:
  // The access token the token endpoints hand out and the stores accept.
  static constexpr const char* kAccessToken = "ya29.fake-access-token";
  // The federated (OIDC) token the exchanges accept as proof.
  static constexpr const char* kFederatedToken = "eyJ.fake-federated-token";
  // The temporary credential AWS STS hands out for it.
  static constexpr const char* kSTSKeyID = "ASIAFEDERATED";
  static constexpr const char* kSTSSecret = "sts-temporary-secret";
  static constexpr const char* kSTSSession = "sts-session-token";
  // The region AWS STS checks AssumeRole's signature for, the IAM Identity
  // Center token the portal accepts (as `aws sso login` caches it), and the
  // authorization the container endpoint wants when one is set. AssumeRole
  // hands out "ASIA-<role name>" with secret "secret-<role name>" and token
  // "session-<role name>"; the portal "ASIA-SSO-<role>", the container
  // endpoint "ASIA-CONTAINER", each with the same pattern.
  static constexpr const char* kSTSRegion = "eu-central-1";
  static constexpr const char* kSSOToken = "sso-cached-access-token";
  // What Google's security token service hands out for the federated token,
  // and the IAM credentials service for a service account; the stores
  // accept both.
  static constexpr const char* kFederatedAccessToken = "ya29.fake-federated-access";
  static constexpr const char* kImpersonatedToken = "ya29.fake-impersonated-access";
  // A workforce user's refresh token and client, traded at /v1/oauthtoken.
  static constexpr const char* kWorkforceRefresh = "workforce-refresh-token";
  static constexpr const char* kWorkforceClient = "workforce-client";
  static constexpr const char* kWorkforceSecret = "workforce-secret";
  // The AWS instance metadata service of an AWS-sourced Google account
  // (/latest/…): its zone, role and credential; a GetCallerIdentity request
  // signed with it, or with kAWSEnvKeyID/kAWSEnvSecret, is a subject token
  // Google's security token service accepts.
  static constexpr const char* kAWSZone = "us-east-2b";
  static constexpr const char* kAWSRole = "ci-role";
  static constexpr const char* kAWSKeyID = "ASIAMETADATA";
  static constexpr const char* kAWSSecret = "metadata-secret";
  static constexpr const char* kAWSSession = "metadata-session";
  static constexpr const char* kAWSEnvKeyID = "AKIDGOOGLE";
  static constexpr const char* kAWSEnvSecret = "google-env-secret";
  // The secret a platform's managed identity endpoint (/msi/token) wants
  // in X-IDENTITY-HEADER.
  static constexpr const char* kIdentityHeader = "platform-identity-secret";

  FakeCloud();
  ~FakeCloud();  // releases held requests

  // Registers every handler.
  void Mount(httplib::Server& server);

  // Keys: the Cloud KMS key version (Ed25519, P-256 or any other kind to be
  // refused) and the Key Vault key (P-256; kty and crv may be overridden).
  void SetGoogleKey(signing::testing::TestKey key, std::string algorithm);
  void SetAzureKey(signing::testing::TestKey key, std::string kty = "EC",
                   std::string crv = "P-256");
  // The JSON text of the "key" member Key Vault answers with, replacing the
  // one made from the key ("" restores it).
  void SetAzureJWK(std::string jwk);
  // Keys the stores' create calls make. Cloud KMS's version 1 answers
  // PENDING_GENERATION to this many polls, then final_state; until then it
  // neither shows its public key nor signs.
  void SetGoogleGeneration(int pending_polls, std::string final_state = "ENABLED");
  // The names of the keys Cloud KMS's create made (projects/…/cryptoKeys/K),
  // and of Key Vault's versions (<name>/<version>), in the order made.
  std::vector<std::string> MadeKeys() const;
  // The key identifier Key Vault's create answers with instead of the new
  // version's ("" restores it); the key is made all the same.
  void SetAzureCreateKid(std::string kid);
  // Bearer tokens the stores accept besides kAccessToken (a JWT check, say).
  void SetBearerCheck(std::function<bool(const std::string&)> check);
  void SetFault(Fault f) { fault_ = f; }
  // The certificate (DER) whose key may sign a client's assertion at the
  // identity platform, named by its SHA-1 thumbprint as x5t.
  void SetClientCertificate(std::string der);
  // The body AWS STS answers with (status 200) instead of a credential;
  // nullopt restores it.
  void SetSTSAnswer(std::optional<std::string> body);
  // The keys that may sign AssumeRole besides those AssumeRole handed out.
  void SetSTSCallers(std::map<std::string, FakeKMS::Credential> callers);
  // The Authorization the container endpoint wants ("" for none).
  void SetContainerToken(std::string token);
  // The file Azure Arc's identity endpoint (/arc/token) names in its
  // challenge, and the key it then wants as "Authorization: Basic <key>".
  void SetArcKey(std::string path, std::string key);
  // With a lifetime, the metadata services hand out a new token each time
  // ("short-<n>"), its expires_in that lifetime, and the stores take one only
  // until usable_for after it was handed out (korvane keeps a minute's margin
  // before an expiry, so it must never present one later); zero restores the
  // one long-lived kAccessToken.
  void SetShortTokens(std::chrono::seconds lifetime, std::chrono::milliseconds usable_for);
  // How many short tokens were handed out, and how many the stores refused
  // as presented too late.
  size_t ShortTokensIssued() const;
  size_t StaleTokensPresented() const;
  // Ends every held request.
  void Release();

  std::vector<Recorded> Requests() const;
  // Requests whose path starts with prefix.
  size_t Count(const std::string& prefix) const;

 private:
  void record(const httplib::Request& req);
  bool authorised(const httplib::Request& req, httplib::Response& res);
  void hold();
  // AWS STS's AssumeRole, IAM Identity Center's portal and the container
  // credentials endpoint (fakes_aws.cc).
  void mountAWS(httplib::Server& server);
  void assumeRole(const httplib::Request& req, httplib::Response& res);
  // cryptoKeys.create and the key version's state (fakes_make.cc).
  void mountGoogleCreate(httplib::Server& server);
  // Key Vault's latest version of a key and keys/{name}/create
  // (fakes_make.cc).
  void mountAzureCreate(httplib::Server& server);

  // A key the create calls made.
  struct madeKey {
    signing::testing::TestKey key;
    std::string algorithm;   // Cloud KMS's, or Key Vault's kty
    std::string protection;  // Cloud KMS's protection level
    int pending = 0;         // polls still to answer PENDING_GENERATION
    std::string version;     // Key Vault's version
  };
  // The key (and Cloud KMS algorithm) a key version's requests use: a made
  // one, else the one set; nullptr for a made version not ready yet. Under
  // mu_.
  const signing::testing::TestKey* googleKeyLocked(const std::string& version,
                                                   std::string& algorithm) const;
  const signing::testing::TestKey* azureKeyLocked(const std::string& name,
                                                  const std::string& version) const;

  std::string arc_key_path_;
  std::string arc_key_;
  std::chrono::seconds short_lifetime_{0};
  std::chrono::milliseconds short_usable_{0};
  std::map<std::string, std::chrono::steady_clock::time_point> short_issued_;
  size_t stale_presented_ = 0;
  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::atomic<Fault> fault_{Fault::kNone};
  signing::testing::TestKey google_key_;
  std::string google_algorithm_;
  signing::testing::TestKey azure_key_;
  std::string azure_kty_ = "EC";
  std::string azure_crv_ = "P-256";
  std::string azure_jwk_;
  std::function<bool(const std::string&)> bearer_check_;
  std::optional<std::string> sts_answer_;
  std::string client_certificate_;
  std::map<std::string, FakeKMS::Credential> sts_callers_;
  std::string container_token_;
  std::vector<Recorded> requests_;
  int google_pending_polls_ = 1;
  std::string google_final_state_ = "ENABLED";
  std::map<std::string, madeKey> google_made_;              // by the key's name
  std::map<std::string, std::vector<madeKey>> azure_made_;  // by name, oldest first
  std::vector<std::string> made_;
  std::string azure_create_kid_;
};

// A self-signed RSA client certificate and its key in one PEM text (the key
// encrypted with password unless it is empty), and the certificate's DER.
struct ClientCertificate {
  std::string pem;
  std::string der;
  std::string pkcs12;  // the certificate and key as a .pfx, with the same password
  static ClientCertificate Make(const std::string& password);
};

// PEM of a DER SubjectPublicKeyInfo.
std::string PublicKeyPEM(const std::string& der);
// PEM of a key's PKCS#8 PrivateKeyInfo.
std::string PrivateKeyPEM(const signing::testing::TestKey& key);
// ECDSA over a digest given as is (no hashing), DER.
std::string SignDigest(const signing::testing::TestKey& key, const std::string& digest);

// A FakeCloud on an HTTPS and a plain HTTP server on 127.0.0.1, the outside
// table pointed at them, a fresh HOME and none of the credential variables
// set; all restored afterwards.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Open of the frame for "<rest>" of scheme, within limit.
  static errors::Result<std::unique_ptr<Signer>> OpenKey(std::string_view scheme,
                                                         const std::string& rest,
                                                         std::chrono::milliseconds limit);
  // Sign of the signer within 10 s.
  static errors::Result<std::string> SignWith(Signer& signer, std::string_view payload);
  // Sets or, with nullopt, unsets an environment variable for this test.
  void SetEnv(const char* name, std::optional<std::string> value);
  // Writes a file under the test's HOME and returns its path.
  std::string WriteHomeFile(const std::string& relative, const std::string& content);
  // The table in force, to change and Apply again.
  outsideTable Table() const;
  void Apply(outsideTable table);

  std::unique_ptr<http::testing::PKI> pki_;
  std::unique_ptr<http::testing::Server> https_;
  std::unique_ptr<http::testing::Server> http_;
  FakeCloud cloud_;
  std::string home_;

 private:
  std::unique_ptr<korvane::testing::TempDir> home_dir_;
  std::unique_ptr<outsideOverride> override_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// CloudTest with a federated token file in HOME (token_) and every line the
// credential sources report collected: the source used (lines_) and the
// hosts secrets were sent to (sent_).
class FederatedTest : public CloudTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Empties both and installs the report afresh, so that nothing reported
  // before is held back as said already.
  void Collect();

  std::string token_;
  std::vector<std::string> lines_;
  std::vector<std::string> sent_;
};

}  // namespace korvane::signing::backend::kms::fakes
