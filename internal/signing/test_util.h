// Keys, blobs and a fake signer for the signing package's tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/signing/signer.h"
#include "internal/signing/signing.h"

namespace korvane::signing::testing {

// A fresh key pair made with OpenSSL.
struct TestKey {
  crypto::PKey pkey;
  Key key;          // the public half as this package holds it
  std::string der;  // its DER SubjectPublicKeyInfo, as OpenSSL writes it

  // A signature as the system makes it: Ed25519 over the message, or ECDSA
  // over its SHA-256 digest in DER.
  std::string Sign(std::string_view message) const;
};

TestKey NewEd25519();
TestKey NewEC(const char* curve);  // "P-256", "P-384", "P-521"
TestKey NewRSA();

std::string Base64(std::string_view bytes);

// SSH wire-format pieces.
std::string SSHString(std::string_view s);
std::string SSHPublicKeyBlob(const TestKey& key);  // ssh-ed25519 or ecdsa-sha2-nistpNNN

// The raw 32 bytes of an Ed25519 key, the uncompressed point of an EC key.
std::string RawPublic(const TestKey& key);

// DER r||s conversions for ECDSA P-256 signatures.
std::string DERToP1363(std::string_view der);
std::string P1363ToDER(std::string_view raw);

class FakeSigner : public Signer {
 public:
  FakeSigner(signing::Algorithm algorithm, std::string backend, std::string key_id, Key key,
             std::function<std::string(std::string_view)> sign = nullptr)
      : algorithm_(std::move(algorithm)),
        backend_(std::move(backend)),
        key_id_(std::move(key_id)),
        key_(std::move(key)),
        sign_(std::move(sign)) {}

  signing::Algorithm Algorithm() const override { return algorithm_; }
  std::string Backend() const override { return backend_; }
  errors::Status Close() override { return errors::Ok(); }
  std::string KeyID() const override { return key_id_; }
  Key Public() const override { return key_; }
  errors::Result<std::string> Sign(const context::Context& ctx, std::string_view payload) override {
    RETURN_IF_ERROR(ctx.Err());
    return sign_(payload);
  }

 private:
  signing::Algorithm algorithm_;
  std::string backend_;
  std::string key_id_;
  Key key_;
  std::function<std::string(std::string_view)> sign_;
};

}  // namespace korvane::signing::testing
