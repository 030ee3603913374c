// Package pkcs11 owns the PKCS#11 token backend: the pkcs11: key reference,
// the binding of a vendor's module, the choice of token and key, and a
// Signer that runs each token operation in the background so a cancelled
// command returns at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/signing/backend/backend.h"

namespace korvane::signing::backend::pkcs11 {

inline constexpr std::string_view kScheme = "pkcs11";

// The registry entry: the open hook logs in (asking for the PIN unless the
// reference names a pin-source) and returns the Signer; the inspect hook does
// the same, reads the public key and closes again.
Backend NewBackend();

// One key pair on a token as korvane tokens lists it.
struct TokenKey {
  std::string label;
  std::string id;         // raw CKA_ID bytes
  std::string algorithm;  // ed25519, ecdsa-p256, or what else it is (rsa, another curve)
  // The private key's CKA_SIGN; absent when the private half is not visible
  // (not logged in) or does not say.
  std::optional<bool> can_sign;
  bool private_visible = false;
  bool public_visible = false;
  std::string reference;  // the reference that selects this key; empty when none can
  // When the public half is readable and of an algorithm hosts check.
  std::string trusted_signers_line;
};

// One slot with a token, and its key pairs.
struct TokenListing {
  uint64_t slot = 0;
  std::string label, manufacturer, model, serial;
  bool initialized = true;  // a blank token (a free slot) holds no keys
  bool pin_locked = false, pin_final_try = false, pin_count_low = false;
  bool logged_in = false;
  // Why the keys are incomplete (a refused login, a module error), if they are.
  std::string problem;
  std::vector<TokenKey> keys;
};

// Every token the module at module_path shows, and every key pair on each.
// With login, each token is logged into with the PIN that passphrase gives,
// except one whose PIN is locked or on its final try, so listing never uses
// up a token's last attempt.
errors::Result<std::vector<TokenListing>> ListTokens(const context::Context& ctx,
                                                     const std::string& module_path, bool login,
                                                     const PassphraseFunc& passphrase);

// p11-kit's proxy module where it is installed (it shows the tokens of every
// registered module), else nullopt.
std::optional<std::string> DefaultModule();

}  // namespace korvane::signing::backend::pkcs11
