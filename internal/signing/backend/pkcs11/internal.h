// Token and key selection and the signer's inner steps, shared by the
// package's sources (token.cc, key.cc, pkcs11.cc) and its tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"
#include "internal/signing/backend/backend.h"
#include "internal/signing/backend/pkcs11/ffi.h"
#include "internal/signing/backend/pkcs11/pkcs11.h"
#include "internal/signing/backend/pkcs11/uri.h"
#include "internal/signing/signer.h"
#include "internal/signing/signing.h"

namespace korvane::signing::backend::pkcs11 {

// Upper bound on a pin-source file.
inline constexpr size_t kMaxPINFileBytes = 4096;

// CKA_EC_PARAMS: the P-256 OID, and the two forms of Ed25519's (its OID,
// and the PrintableString some modules use).
inline constexpr std::string_view kP256Params("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);
inline constexpr std::string_view kEd25519OIDParams("\x06\x03\x2b\x65\x70", 5);
inline constexpr std::string_view kEd25519NameParams(
    "\x13\x0c"
    "edwards25519",
    14);

struct tokenIdentity {
  std::string label;
  std::string serial;
  std::string String() const;
};

errors::Result<ckULong> findSlot(module& mod, const uri& u);
// The PIN from the reference's pin-source (a file or a pipe, waited for no
// longer than ctx), else from the prompt.
errors::Result<secret::Bytes> readPIN(const context::Context& ctx, const PassphraseFunc& passphrase,
                                      const uri& u);
std::string describeToken(const uri& u);

struct decodedKey {
  signing::Algorithm algorithm;
  Key key;
};
// The private key and the public half the reference names on session;
// none, or more than one of either, is refused.
struct resolved {
  ckHandle private_key = 0;
  decodedKey key;
};
errors::Result<resolved> resolveKey(module& mod, ckHandle session, const uri& u);

errors::Result<decodedKey> decodeKey(ckULong key_type, std::string_view params,
                                     std::string_view point);
errors::Result<std::string> unwrapECPoint(std::string_view point);

// The token's r‖s as a DER SEQUENCE of two INTEGERs.
errors::Result<std::string> derFromRS(std::string_view rs);

// Parses, loads, logs in and finds the key; everything opened is released
// again on failure.
errors::Result<std::unique_ptr<Signer>> open(const context::Context& ctx, std::string_view rest,
                                             const PassphraseFunc& passphrase);
errors::Result<PublicKey> inspect(const context::Context& ctx, std::string_view rest,
                                  const PassphraseFunc& passphrase);

// A key pair key generate is to make: checked before the token is opened.
struct keyPlan {
  signing::Algorithm algorithm;
  ckULong mechanism = 0;
  std::string params;  // CKA_EC_PARAMS
  std::string label;   // the reference's object=, else the key id
  std::string id;      // the reference's id=, else empty: a fresh one is drawn
  std::string key_id;
};
errors::Result<keyPlan> planKey(const uri& u, const GenerateRequest& request);

// Makes the planned key pair on a logged-in writable session and reads its
// public half back; a label or id already on the token is refused with
// nothing made.
errors::Result<Generated> makeKeyPair(module& mod, ckHandle session, ckULong slot, const uri& u,
                                      const keyPlan& plan);

errors::Result<Generated> generate(const context::Context& ctx, std::string_view rest,
                                   const GenerateRequest& request,
                                   const PassphraseFunc& passphrase);

// The key pairs visible on session, for korvane tokens.
errors::Result<std::vector<TokenKey>> listKeyPairs(module& mod, ckHandle session,
                                                   const tokenFields& token,
                                                   const std::string& module_path);

// Token operations started by Sign that have not finished yet, whether or
// not their caller still waits.
int tokenOperationsInFlight();

}  // namespace korvane::signing::backend::pkcs11
