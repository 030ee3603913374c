// Package file owns the passphrase-encrypted key file: one signing key per
// small JSON file, its private half sealed under a key that scrypt derives
// from the passphrase. It creates such files, opens them into a Signer, shows
// their public half without a passphrase, and is the registry's "file"
// backend.
#pragma once

#include <memory>
#include <string_view>

#include "internal/errors/result.h"
#include "internal/secret/secret.h"
#include "internal/signing/backend/backend.h"
#include "internal/signing/signer.h"
#include "internal/signing/signing.h"

namespace korvane::signing::backend::file {

inline constexpr std::string_view kScheme = "file";

// Creates a new key of the algorithm ("ed25519" or "ecdsa-p256"), writes its
// key file at path and returns the open signer. Refuses an empty or
// whitespace-holding key id, an empty passphrase and a path where anything
// already exists; nothing is left behind when it fails.
errors::Result<std::unique_ptr<Signer>> Generate(std::string_view path, std::string_view key_id,
                                                 std::string_view algorithm,
                                                 const secret::Bytes& passphrase);

// Reads and decrypts the key file at path. Never writes.
errors::Result<std::unique_ptr<Signer>> Open(std::string_view path,
                                             const secret::Bytes& passphrase);

// The public half stored in clear in the key file at path, with backend
// "file"; needs no passphrase. Never writes.
errors::Result<PublicKey> Inspect(std::string_view path);

// The registry entry: the open hook asks for the passphrase once with
// "Passphrase for <path>: "; the inspect hook never asks.
Backend NewBackend();

}  // namespace korvane::signing::backend::file
