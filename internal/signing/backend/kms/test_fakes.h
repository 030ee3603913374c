// Loopback fakes of Google Cloud KMS, Google's token endpoint, the Compute
// Engine metadata server, Azure Key Vault, the Microsoft identity platform
// and the Azure instance metadata service. One FakeCloud mounts every
// handler on any cpp-httplib server (the paths do not collide), checks what
// the real services check and answers wrongly on request. Linked only into
// tests.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/http/testing.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/signing/backend/kms/kms.h"
#include "internal/signing/test_util.h"

namespace korvane::signing::backend::kms::testing {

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

struct Recorded {
  std::string method;
  std::string path;                            // with the query
  std::map<std::string, std::string> headers;  // the ones the services check, by name
  std::string body;
};

class FakeCloud {
 public:
  // The access token the token endpoints hand out and the stores accept.
  static constexpr const char* kAccessToken = "ya29.fake-access-token";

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
  // Bearer tokens the stores accept besides kAccessToken (a JWT check, say).
  void SetBearerCheck(std::function<bool(const std::string&)> check);
  void SetFault(Fault f) { fault_ = f; }
  // Ends every held request.
  void Release();

  std::vector<Recorded> Requests() const;
  // Requests whose path starts with prefix.
  size_t Count(const std::string& prefix) const;

 private:
  void record(const httplib::Request& req);
  bool authorised(const httplib::Request& req, httplib::Response& res);
  void hold();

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
  std::vector<Recorded> requests_;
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
  std::unique_ptr<outsideOverride> override_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace korvane::signing::backend::kms::testing
