// Package-internal steps of signing shared by its source files and its tests.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "internal/signing/signing.h"

namespace korvane::signing {

// An OpenSSH public-key blob (RFC 4253 section 6.6): ssh-rsa, ssh-dss,
// ecdsa-sha2-nistp256/384/521, ssh-ed25519, ssh-ed448 and the security-key
// variants of P-256 and Ed25519. A well-formed certificate fails with
// "signing: OpenSSH key does not expose an underlying crypto key".
errors::Result<Key> parseSSHWireFormat(std::string_view blob);

// key if it is of the kind algorithm names, else the mismatch as an error.
errors::Result<Key> matchAlgorithm(std::string_view algorithm, const Key& key);

// "%w: %q" around ErrUnknownAlgorithm.
errors::Error unknownAlgorithm(std::string_view algorithm);

// The DER SubjectPublicKeyInfo of an Ed25519 or P-256 key (the caller has
// checked the kind).
std::string marshalPKIX(const Key& key);

}  // namespace korvane::signing
