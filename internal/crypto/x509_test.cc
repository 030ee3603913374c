#include "internal/crypto/x509.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "internal/testing/status.h"

namespace korvane::crypto {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using ::testing::HasSubstr;
using ::testing::StartsWith;

PKey newKey() {
  auto key = GenerateP256Key();
  EXPECT_THAT(key, IsOk());
  return key.ok() ? std::move(key).value() : PKey();
}

// A self-signed certificate for subject_key, signed by signer_key.
std::string certificatePEM(EVP_PKEY* subject_key, EVP_PKEY* signer_key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, subject_key);
  X509_sign(x, signer_key, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(out);
  X509_free(x);
  return pem;
}

std::string keyPEM(const EVP_PKEY* key) {
  auto pem = PrivateKeyPEM(key);
  EXPECT_THAT(pem, IsOk());
  return pem.ok() ? std::string(pem->view()) : "";
}

TEST(CertificateRequestTest, SubjectOnlyNoExtensionsSignedWithECDSASHA256) {
  PKey key = newKey();
  auto pem = CertificateRequestPEM(key.get(), "korvane-agent");
  ASSERT_THAT(pem, IsOk());
  EXPECT_THAT(*pem, StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_EQ(pem->find("-----BEGIN", 1), std::string::npos) << "one block";

  BIO* in = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, key.get()), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_REQ_get_version(req), 0);
  char line[256];
  X509_NAME_oneline(X509_REQ_get_subject_name(req), line, sizeof line);
  EXPECT_STREQ(line, "/CN=korvane-agent");
  EXPECT_EQ(X509_REQ_get_attr_count(req), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req), key.get()), 1);
  X509_REQ_free(req);
}

TEST(CertificateRequestTest, FreshKeyEachTime) {
  PKey a = newKey(), b = newKey();
  EXPECT_NE(EVP_PKEY_eq(a.get(), b.get()), 1);
  EXPECT_TRUE(EVP_PKEY_is_a(a.get(), "EC"));
  char group[32];
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(a.get(), group, sizeof group, &len), 1);
  EXPECT_STREQ(group, "prime256v1");
}

TEST(PrivateKeyPEMTest, PKCS8BlockThatReadsBack) {
  PKey key = newKey();
  const std::string pem = keyPEM(key.get());
  EXPECT_THAT(pem, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* back = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back, key.get()), 1);
  EVP_PKEY_free(back);
}

TEST(CheckKeyPairTest, Table) {
  PKey key = newKey(), other = newKey();
  const std::string own_cert = certificatePEM(key.get(), other.get());
  const std::string other_cert = certificatePEM(other.get(), other.get());
  const std::string pem = keyPEM(key.get());
  struct Case {
    const char* what;
    std::string text;
    const char* want;  // empty: matches
  };
  const Case cases[] = {
      {"key then certificate", pem + own_cert, ""},
      {"certificate then key", own_cert + pem, ""},
      {"chain after the leaf", pem + own_cert + other_cert, ""},
      {"certificate for another key", pem + other_cert,
       "crypto: the private key does not match the certificate's public key"},
      {"only the first certificate counts", pem + other_cert + own_cert,
       "crypto: the private key does not match"},
      {"no certificate", pem, "crypto: no PEM certificate found"},
      {"no key", own_cert, "crypto: no readable PEM private key found"},
      {"garbage", "not pem at all", "crypto: no PEM certificate found"},
      {"truncated certificate", pem + own_cert.substr(0, own_cert.size() / 2),
       "crypto: no PEM certificate found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = CheckKeyPair(c.text);
    if (*c.want == '\0') {
      EXPECT_THAT(got, IsOk());
    } else {
      ASSERT_THAT(got, Not(IsOk()));
      EXPECT_THAT(got.error().Text(), StartsWith(c.want));
    }
  }
}

// A PKCS#12 file's certificate and key read as the PEM form of the same
// pair reads; its password opens it, and nothing else does.
TEST(ClientCertificatePKCS12Test, Table) {
  PKey key = newKey();
  const std::string cert_pem = certificatePEM(key.get(), key.get());
  auto from_pem = ReadClientCertificate(keyPEM(key.get()) + cert_pem, "");
  ASSERT_THAT(from_pem, IsOk());
  const auto pkcs12 = [&](const char* password) {
    BIO* in = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    PKCS12* p12 = PKCS12_create(password, "t", key.get(), x, nullptr, 0, 0, 0, 0, 0);
    unsigned char* raw = nullptr;
    const int n = i2d_PKCS12(p12, &raw);
    std::string der(reinterpret_cast<char*>(raw), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(raw);
    PKCS12_free(p12);
    X509_free(x);
    return der;
  };
  const std::string open = pkcs12(nullptr), locked = pkcs12("pfx-pass");
  struct Case {
    const char* what;
    std::string file;
    const char* password;
    const char* want;  // empty: read
  };
  const Case cases[] = {
      {"without a password", open, "", ""},
      {"with its password", locked, "pfx-pass", ""},
      {"a wrong password", locked, "wrong",
       "crypto: the PKCS#12 file does not open with the password"},
      {"no password for a locked file", locked, "",
       "crypto: the PKCS#12 file does not open without a password"},
      {"PEM text", keyPEM(key.get()) + cert_pem, "", "crypto: not a PKCS#12 file"},
      {"cut short", locked.substr(0, locked.size() / 2), "pfx-pass", "crypto: not a PKCS#12 file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ReadClientCertificatePKCS12(c.file, c.password);
    if (*c.want == '\0') {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->der, from_pem->der);
      EXPECT_EQ(got->sha1, from_pem->sha1);
      EXPECT_EQ(EVP_PKEY_eq(got->key.get(), key.get()), 1);
    } else {
      ASSERT_THAT(got, Not(IsOk()));
      EXPECT_THAT(got.error().Text(), StartsWith(c.want));
    }
  }
}

}  // namespace
}  // namespace korvane::crypto
