#include "internal/crypto/x509.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>

namespace korvane::crypto {
namespace {

struct reqDeleter {
  void operator()(X509_REQ* p) const noexcept { X509_REQ_free(p); }
};
struct certDeleter {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
using req = std::unique_ptr<X509_REQ, reqDeleter>;
using cert = std::unique_ptr<X509, certDeleter>;

// Never asks for a passphrase: an encrypted key is simply not readable here.
int noPassphrase(char*, int, int, void*) { return -1; }

Bio readOnly(std::string_view data) {
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Everything written to a memory BIO so far.
std::string_view contents(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string_view(data, static_cast<size_t>(n)) : std::string_view();
}

}  // namespace

errors::Result<PKey> GenerateP256Key() {
  // EVP_EC_gen casts the curve name's const away; this is the same call.
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return OpenSSLError("generating a P-256 key");
  return key;
}

errors::Result<std::string> CertificateRequestPEM(const EVP_PKEY* key,
                                                  std::string_view common_name) {
  req request(X509_REQ_new());
  if (!request) return OpenSSLError("allocating a certificate request");
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  if (X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1 ||
      X509_REQ_set_pubkey(request.get(), const_cast<EVP_PKEY*>(key)) != 1) {
    return OpenSSLError("filling in the certificate request");
  }
  if (X509_REQ_sign(request.get(), const_cast<EVP_PKEY*>(key), EVP_sha256()) <= 0) {
    return OpenSSLError("signing the certificate request");
  }
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), request.get()) != 1) {
    return OpenSSLError("encoding the certificate request");
  }
  return std::string(contents(out.get()));
}

errors::Result<secret::Bytes> PrivateKeyPEM(const EVP_PKEY* key) {
  Bio out(BIO_new(BIO_s_secmem()));
  if (!out ||
      PEM_write_bio_PKCS8PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSSLError("encoding the private key as PKCS#8");
  }
  return secret::Bytes(contents(out.get()));
}

errors::Status CheckKeyPair(std::string_view pem) {
  // Each read scans from the start and skips blocks of other types.
  Bio certs = readOnly(pem);
  if (!certs) return OpenSSLError("reading the credential");
  cert certificate(PEM_read_bio_X509(certs.get(), nullptr, noPassphrase, nullptr));
  if (!certificate) {
    ClearOpenSSLErrors();
    return errors::Error("crypto: no PEM certificate found");
  }
  Bio keys = readOnly(pem);
  if (!keys) return OpenSSLError("reading the credential");
  PKey key(PEM_read_bio_PrivateKey(keys.get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    ClearOpenSSLErrors();
    return errors::Error("crypto: no readable PEM private key found");
  }
  const EVP_PKEY* certified = X509_get0_pubkey(certificate.get());
  if (certified == nullptr) return OpenSSLError("reading the certificate's public key");
  if (EVP_PKEY_eq(certified, key.get()) != 1) {
    ClearOpenSSLErrors();
    return errors::Error("crypto: the private key does not match the certificate's public key");
  }
  return errors::Ok();
}

namespace {

// The certificate and its key as a ClientCertificate, once the key is
// checked to be the certificate's.
errors::Result<ClientCertificate> certifiedPair(X509* certificate, PKey key) {
  const EVP_PKEY* certified = X509_get0_pubkey(certificate);
  if (certified == nullptr) return OpenSSLError("reading the certificate's public key");
  if (EVP_PKEY_eq(certified, key.get()) != 1) {
    ClearOpenSSLErrors();
    return errors::Error("crypto: the private key does not match the certificate's public key");
  }
  unsigned char* raw = nullptr;
  const int len = i2d_X509(certificate, &raw);
  if (len <= 0) return OpenSSLError("encoding the certificate");
  ClientCertificate out;
  out.der.assign(reinterpret_cast<const char*>(raw), static_cast<size_t>(len));
  OPENSSL_free(raw);
  unsigned char sha1[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(out.der.data()), out.der.size(), sha1);
  out.sha1.assign(reinterpret_cast<const char*>(sha1), sizeof sha1);
  out.key = std::move(key);
  return out;
}

}  // namespace

errors::Result<ClientCertificate> ReadClientCertificate(std::string_view pem,
                                                        std::string_view password) {
  Bio certs = readOnly(pem);
  if (!certs) return OpenSSLError("reading the certificate");
  cert certificate(PEM_read_bio_X509(certs.get(), nullptr, noPassphrase, nullptr));
  if (!certificate) {
    ClearOpenSSLErrors();
    return errors::Error("crypto: no PEM certificate found");
  }
  Bio keys = readOnly(pem);
  if (!keys) return OpenSSLError("reading the certificate");
  // OpenSSL copies the password out of this buffer; an empty one reads only
  // an unencrypted key.
  std::string pass(password);
  PKey key(PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr,
                                   pass.empty() ? const_cast<char*>("") : pass.data()));
  OPENSSL_cleanse(pass.data(), pass.size());
  if (!key) {
    ClearOpenSSLErrors();
    return errors::Error(password.empty()
                             ? "crypto: no readable PEM private key found (an encrypted one "
                               "needs its password)"
                             : "crypto: no PEM private key found that the password opens");
  }
  return certifiedPair(certificate.get(), std::move(key));
}

errors::Result<ClientCertificate> ReadClientCertificatePKCS12(std::string_view der,
                                                              std::string_view password) {
  struct pkcs12Free {
    void operator()(PKCS12* p) const noexcept { PKCS12_free(p); }
  };
  Bio in = readOnly(der);
  if (!in) return OpenSSLError("reading the PKCS#12 file");
  std::unique_ptr<PKCS12, pkcs12Free> p12(d2i_PKCS12_bio(in.get(), nullptr));
  if (!p12) {
    ClearOpenSSLErrors();
    return errors::Error("crypto: not a PKCS#12 file");
  }
  std::string pass(password);
  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  const int parsed = PKCS12_parse(p12.get(), pass.c_str(), &raw_key, &raw_cert, nullptr);
  OPENSSL_cleanse(pass.data(), pass.size());
  PKey key(raw_key);
  cert certificate(raw_cert);
  if (parsed != 1) {
    ClearOpenSSLErrors();
    return errors::Error(password.empty()
                             ? "crypto: the PKCS#12 file does not open without a password"
                             : "crypto: the PKCS#12 file does not open with the password");
  }
  if (!certificate || !key) {
    return errors::Error("crypto: the PKCS#12 file holds no certificate with its private key");
  }
  return certifiedPair(certificate.get(), std::move(key));
}

errors::Result<std::string> CertificatesPEM(std::string_view pem) {
  Bio in = readOnly(pem);
  Bio out(BIO_new(BIO_s_mem()));
  if (!in || !out) return OpenSSLError("reading certificates");
  struct openSSLFree {
    void operator()(void* p) const noexcept { OPENSSL_free(p); }
  };
  for (;;) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &raw_name, &raw_header, &raw_data, &len) != 1) break;
    std::unique_ptr<char, openSSLFree> name(raw_name), header(raw_header);
    std::unique_ptr<unsigned char, openSSLFree> data(raw_data);
    if (std::string_view(name.get()) != PEM_STRING_X509 || header.get()[0] != '\0') continue;
    const unsigned char* p = data.get();
    cert certificate(d2i_X509(nullptr, &p, len));
    if (!certificate || p != data.get() + len) continue;
    if (PEM_write_bio_X509(out.get(), certificate.get()) != 1) {
      return OpenSSLError("writing a certificate");
    }
  }
  // The loop ends on the reader's "no start line", and skipped blocks queue
  // their own reasons: none of them is a failure here.
  ClearOpenSSLErrors();
  return std::string(contents(out.get()));
}

}  // namespace korvane::crypto
