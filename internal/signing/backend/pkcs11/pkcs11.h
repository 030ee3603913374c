// Package pkcs11 owns the PKCS#11 token backend: the pkcs11: key reference,
// the binding of a vendor's module, the choice of token and key, and a
// Signer that runs each token operation in the background so a cancelled
// command returns at once.
#pragma once

#include <string_view>

#include "internal/signing/backend/backend.h"

namespace korvane::signing::backend::pkcs11 {

inline constexpr std::string_view kScheme = "pkcs11";

// The registry entry: the open hook logs in (asking for the PIN unless the
// reference names a pin-source) and returns the Signer; the inspect hook does
// the same, reads the public key and closes again.
Backend NewBackend();

}  // namespace korvane::signing::backend::pkcs11
