/*
 * Builds a throwaway certificate authority in memory and issues certificates signed by its P-256
 * key, handing them out as PEM text. A certificate goes through draft, then addExtensions where it
 * has extensions, then X509_sign and the PEM helpers; signing comes after every change because the
 * signature covers the whole content. The authority's key and certificate stay in h_ for later
 * calls, and failures caught by check are thrown as std::runtime_error.
 */
#include "internal/testing/ca.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <stdexcept>
#include <tuple>

namespace korvane::testing {
namespace {

// These deleters let unique_ptr own OpenSSL objects, so an exception thrown by check releases what
// was made so far.
struct pkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct x509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct bioFree {
  void operator()(BIO* p) const noexcept { BIO_free(p); }
};
using pkey = std::unique_ptr<EVP_PKEY, pkeyFree>;
using cert = std::unique_ptr<X509, x509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

pkey newKey(KeyKind kind) {
  // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the cast is required: a
  // plain int would have the wrong width. Any kind other than kRSA2048 gets a P-256 key.
  EVP_PKEY* k = kind == KeyKind::kRSA2048
                    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(k != nullptr, "key generation");
  return pkey(k);
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminating zero, so it is copied by length
  // before the caller frees the BIO.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string certPEM(X509* c) {
  std::unique_ptr<BIO, bioFree> bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && PEM_write_bio_X509(bio.get(), c) == 1, "certificate PEM");
  return drain(bio.get());
}

std::string keyPEM(EVP_PKEY* k) {
  std::unique_ptr<BIO, bioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the key is written unencrypted.
  check(bio != nullptr &&
            PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  return drain(bio.get());
}

// An unsigned certificate for subject_key named cn, issued under issuer's
// name (its own when issuer is null).
cert draft(EVP_PKEY* subject_key, const std::string& cn, X509* issuer) {
  cert c(X509_new());
  check(c != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clears the top bit, turning 0xff into 0x7f, so the serial fits in 16 bytes as a positive
  // integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Valid from an hour ago until two days from now, so a peer whose clock is slightly behind still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 2 * 24 * 3600);
  check(X509_set_pubkey(c.get(), subject_key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return c;
}

void addExtensions(X509* c, X509* issuer, const std::vector<std::pair<int, std::string>>& exts) {
  X509V3_CTX v3;
  // "hash" is computed from the subject's public key and "keyid" is taken from the issuer's
  // certificate, so both must be in place first. Without an issuer the certificate stands in as
  // its own.
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : c, c, nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext is still freed here.
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

}  // namespace

struct TestCA::handles {
  pkey key;
  cert certificate;
};

void Issued::Write(const std::string& dir, const std::string& stem) const {
  for (const auto& [name, content, mode] : {std::tuple{dir + "/" + stem + ".crt", &cert_pem, 0644},
                                            {dir + "/" + stem + ".key", &key_pem, 0600}}) {
    // The mode applies only when the file is created; an existing one is truncated and keeps its
    // mode.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    check(fd >= 0, "opening a PEM file");
    const bool ok =
        ::write(fd, content->data(), content->size()) == static_cast<ssize_t>(content->size());
    // close comes first in the condition so that it also runs after a short write, which counts as
    // a failure.
    check(::close(fd) == 0 && ok, "writing a PEM file");
  }
}

TestCA::TestCA(const std::string& common_name) : h_(std::make_unique<handles>()) {
  h_->key = newKey(KeyKind::kP256);
  h_->certificate = draft(h_->key.get(), common_name, nullptr);
  addExtensions(h_->certificate.get(), nullptr,
                {{NID_basic_constraints, "critical,CA:TRUE"},
                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                 {NID_subject_key_identifier, "hash"}});
  // X509_sign returns the signature's length, or 0 on failure.
  check(X509_sign(h_->certificate.get(), h_->key.get(), EVP_sha256()) > 0, "X509_sign");
  ca_ = Issued{certPEM(h_->certificate.get()), keyPEM(h_->key.get())};
}

// Defaulted here, where handles is complete, as unique_ptr needs to delete it. A moved-from TestCA
// has a null h_ and must not issue.
TestCA::~TestCA() = default;
TestCA::TestCA(TestCA&&) noexcept = default;
TestCA& TestCA::operator=(TestCA&&) noexcept = default;

Issued TestCA::Issue(const LeafOptions& options) const {
  pkey key = newKey(options.key);
  cert c = draft(key.get(), options.common_name, h_->certificate.get());
  std::string san;
  // The first entry gets no comma: names "a" and "b" give "DNS:a,DNS:b", and addresses are
  // appended after them.
  for (const auto& d : options.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& i : options.ips) san += (san.empty() ? "IP:" : ",IP:") + i;
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, options.client ? "clientAuth" : "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid"}};
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  addExtensions(c.get(), h_->certificate.get(), exts);
  check(X509_sign(c.get(), h_->key.get(), EVP_sha256()) > 0, "X509_sign");
  return Issued{certPEM(c.get()), keyPEM(key.get())};
}

// Needs just the public half of the key, which stays the caller's. The certificate carries no
// extensions, so no alternative names or usages.
std::string TestCA::IssueFor(EVP_PKEY* public_key, const std::string& common_name) const {
  cert c = draft(public_key, common_name, h_->certificate.get());
  check(X509_sign(c.get(), h_->key.get(), EVP_sha256()) > 0, "X509_sign");
  return certPEM(c.get());
}

}  // namespace korvane::testing
