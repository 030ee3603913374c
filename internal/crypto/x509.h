// The X.509 side of the crypto border: a fresh P-256 key, the PKCS#10
// request a host sends for its client certificate, the PKCS#8 form the key is
// stored in, and the check that a certificate was issued for a key.
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "internal/crypto/crypto.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"

namespace korvane::crypto {

// An ECDSA key on P-256 from the system's cryptographic random source.
errors::Result<PKey> GenerateP256Key();

// One PEM block of type CERTIFICATE REQUEST: version 1, the subject holding
// only the common name, no attributes or extensions, signed by key with
// ECDSA over SHA-256.
errors::Result<std::string> CertificateRequestPEM(const EVP_PKEY* key,
                                                  std::string_view common_name);

// One PEM block of type PRIVATE KEY holding the PKCS#8 encoding of key.
errors::Result<secret::Bytes> PrivateKeyPEM(const EVP_PKEY* key);

// Succeeds when pem holds a certificate and an unencrypted private key and
// the first certificate's public key is the private key's.
errors::Status CheckKeyPair(std::string_view pem);

// A client certificate as one PEM text holds it with its key (how Azure's
// tools write one): the first certificate's DER, the SHA-1 of that DER (the
// thumbprint an assertion names it by), and the private key, PKCS#8,
// traditional, or encrypted with password ("" when it is not), checked to
// be the certificate's.
struct ClientCertificate {
  std::string der;
  std::string sha1;
  PKey key;
};
errors::Result<ClientCertificate> ReadClientCertificate(std::string_view pem,
                                                        std::string_view password);
// The same from a PKCS#12 file (.pfx, .p12) in DER: its certificate and key,
// the file opened with password ("" for none).
errors::Result<ClientCertificate> ReadClientCertificatePKCS12(std::string_view der,
                                                              std::string_view password);

// Every CERTIFICATE block of pem that parses as a certificate, re-encoded;
// blocks of other types (a private key, say) and unparseable certificates
// are skipped. Empty when none is left.
errors::Result<std::string> CertificatesPEM(std::string_view pem);

}  // namespace korvane::crypto
