// Test peers of the AWS side: a certificate authority made at test time, a
// fake AWS KMS serving HTTPS that checks every request's signature the way
// the service does and signs with keys it made itself, and a fake instance
// metadata service over plain HTTP. Both listen where they are told
// (loopback in unit tests, fixed addresses inside a private network
// namespace end to end) and record what they received.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A CA and one server certificate it issued for the given DNS names and IP
// addresses.
struct TestCA {
  PKey ca_key;
  Cert ca_cert;
  PKey server_key;
  Cert server_cert;
  std::string ca_pem;
  static TestCA Make(const std::vector<std::string>& dns, const std::vector<std::string>& ips);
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

struct Received {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Answers instead of the service when set: status and body.
struct Canned {
  int status = 200;
  std::string body;
  std::string content_type = "application/x-amz-json-1.1";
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
  FakeKMS(const TestCA& ca, std::string host, int port, std::string region,
          std::map<std::string, Credential> credentials);
  ~FakeKMS();
  FakeKMS(const FakeKMS&) = delete;
  FakeKMS& operator=(const FakeKMS&) = delete;

  int port() const { return port_; }
  std::string URL() const;  // "https://<host>:<port>/"

  void AddKey(const std::string& arn, StoreKey key);
  // Every answer is this one from now on (error bodies, oversized bodies).
  void SetCanned(std::optional<Canned> canned);
  std::vector<Received> Requests() const;

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
  int port_ = 0;
  std::string host_;
  std::thread thread_;
};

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
  std::vector<Received> Requests() const;

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
  int port_ = 0;
  std::string host_;
  std::thread thread_;
};

}  // namespace korvane::signing::backend::kms::fakes
