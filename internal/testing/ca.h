// A certificate authority made at test time, in process: it issues server
// and client certificates for given names and addresses, and certificates
// for keys made elsewhere (a certificate request's), all as PEM. Linked only
// into tests.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

namespace korvane::testing {

enum class KeyKind { kP256, kRSA2048 };

// A certificate and its private key (PKCS#8), both PEM.
struct Issued {
  std::string cert_pem;
  std::string key_pem;
  // Writes <stem>.crt and <stem>.key (0600) into dir.
  void Write(const std::string& dir, const std::string& stem) const;
};

struct LeafOptions {
  std::string common_name = "localhost";
  std::vector<std::string> dns;  // subjectAltName DNS entries
  std::vector<std::string> ips;  // subjectAltName IP entries
  bool client = false;           // clientAuth instead of serverAuth
  KeyKind key = KeyKind::kP256;
};

class TestCA {
 public:
  // A self-signed P-256 CA named common_name, valid from an hour ago for two
  // days. Throws when OpenSSL fails.
  explicit TestCA(const std::string& common_name = "korvane test CA");
  ~TestCA();
  TestCA(TestCA&&) noexcept;
  TestCA& operator=(TestCA&&) noexcept;

  const std::string& CertPEM() const { return ca_.cert_pem; }
  const std::string& KeyPEM() const { return ca_.key_pem; }
  const Issued& CA() const { return ca_; }

  // A fresh key and a certificate for it.
  Issued Issue(const LeafOptions& options) const;
  // A certificate without extensions for a key made elsewhere.
  std::string IssueFor(EVP_PKEY* public_key, const std::string& common_name) const;

 private:
  struct handles;
  std::unique_ptr<handles> h_;
  Issued ca_;
};

}  // namespace korvane::testing
